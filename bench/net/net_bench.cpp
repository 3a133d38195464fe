// Streaming a download through the program's HTTP client against plain libcurl on the same
// local server (the peer: one easy handle, a write callback that only counts), and the two
// checks that run on every state poll or request: ipatool's ready() and the proxy choice.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ipatool/manager.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "support/local_http_server.h"

namespace kelvane {
namespace {

constexpr std::size_t kBody = 64 << 20;

LocalHttpServer& server() {
  static LocalHttpServer* s = [] {
    auto* srv = new LocalHttpServer;
    static const std::string block(1 << 20, 'k');
    srv->server.Get("/body", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBody, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 (void)offset;
                                 return sink.write(block.data(), std::min(length, block.size()));
                               });
    });
    srv->start();
    return srv;
  }();
  return *s;
}

void BM_HttpGetStream(benchmark::State& state) {
  std::string url = server().url("/body");
  std::string chunk(256 << 10, '\0');
  for (auto _ : state) {
    auto r = net::httpGet(Cancel(), url);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::size_t total = 0;
    while (auto n = (*r)->read(chunk.data(), chunk.size())) {
      if (*n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_HttpGetStream)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t countOnly(char*, size_t size, size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

void BM_PlainLibcurl(benchmark::State& state) {
  std::string url = server().url("/body");
  for (auto _ : state) {
    std::size_t total = 0;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, countOnly);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_PlainLibcurl)->Unit(benchmark::kMillisecond)->UseRealTime();

// ready() with the tool present: one file-status query per state poll.
void BM_IpatoolReady(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "kelvane-bench-ready";
  std::filesystem::create_directories(dir / "tools");
  std::ofstream(dir / "tools" / "ipatool") << "#!/bin/sh\n";
  ipatool::Ipatool tool(dir, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(tool.ready());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IpatoolReady);

// The proxy choice for a request with no proxy configured: environment reads only.
void BM_ProxyForWithoutProxy(benchmark::State& state) {
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  for (auto _ : state)
    benchmark::DoNotOptimize(net::proxyFor("https://api.github.com/repos/x/ipatool/releases/latest"));
}
BENCHMARK(BM_ProxyForWithoutProxy);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
