// The state poll: the cost of one state document, one poll over HTTP as the page makes it
// every 1.5 s, and a burst of 50 concurrent polls (p50 and p99 latency).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/json.h"
#include "api/state.h"

namespace kelvane {
namespace {

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / "kelvane-bench-state";
    std::filesystem::create_directories(dir / "library");
    app = std::make_unique<App>(Folders{dir, dir / "out", dir / "library"});
    // A busy session: a full job list.
    for (int i = 0; i < 30; ++i) {
      auto j = app->addJob(i % 2 ? "download" : "install", "Приложение номер " + std::to_string(i));
      app->update(j, [&](Job& job) {
        job.Stage = "upload";
        job.Pct = i * 3;
        job.Bytes = 1234567 * i;
        job.Account = "ab***@mail.ru";
        job.File = (dir / "library" / ("App_" + std::to_string(i) + ".ipa")).string();
      });
    }
    server = api::makeServer(*app, token);
    port = *server->listen("0");
    server->start();
  }
  ~Fixture() {
    server->shutdown(std::chrono::milliseconds(3000));
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  std::string token = std::string(48, 'a');
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_StateDocument(benchmark::State& state) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = api::jsonText(api::stateDocument(*f.app));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateDocument);

void BM_StatePoll(benchmark::State& state) {
  auto& f = fixture();
  httplib::Client c("127.0.0.1", f.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers h{{"X-Token", f.token}};
  for (auto _ : state) {
    auto res = c.Post("/api/state", h, "", "application/json");
    if (!res || res->status != 200) state.SkipWithError("poll failed");
  }
}
BENCHMARK(BM_StatePoll)->UseRealTime();

void BM_StateBurst50(benchmark::State& state) {
  auto& f = fixture();
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<double> lat(50);
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", f.port);
        auto t0 = std::chrono::steady_clock::now();
        auto res = c.Post("/api/state", httplib::Headers{{"X-Token", f.token}}, "", "application/json");
        lat[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (!res || res->status != 200) lat[i] = -1;
      });
    }
    for (auto& t : threads) t.join();
    all.insert(all.end(), lat.begin(), lat.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty() && all.front() < 0) state.SkipWithError("a request failed");
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_StateBurst50)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
