// The state poll with a library of 0, 500 and 5,000 files: the cost of one state document,
// one poll over HTTP as the page makes it every 1.5 s (p50 and p99 per poll), and a burst of
// 50 concurrent polls (p50 and p99 latency). The argument is the number of library files.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/state.h"
#include "library/library.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Listed here so a maintainer can find where each fixture's folder, app, library, token, server
// and port are set up together.
struct Fixture {
  explicit Fixture(int files) {
    // The folder name carries the file count, so the fixtures for 0, 500 and 5,000 files can exist
    // side by side. The remove_all call first clears whatever an earlier run left there.
    dir = fs::temp_directory_path() / ("kelvane-bench-state-" + std::to_string(files));
    fs::remove_all(dir);
    fs::create_directories(dir / "library" / "incoming");
    fs::create_directories(dir / "out");
    // Nine in ten downloaded by the program, the rest the user's own; small files, as the
    // listing never reads their contents once their metadata is cached. One in 25 is damaged:
    // its failed check is cached like a good file's metadata.
    for (int i = 0; i < files; ++i) {
      // For 500 files this gives 50 own files (i = 9, 19, …) and 20 damaged ones (i = 0, 25, …). A
      // multiple of 25 ends in 0 or 5, never 9, so every damaged file lands in the library folder.
      bool own = i % 10 == 9;
      std::string app = i % 25 == 0 ? "Broken " : "App ";
      fs::path p =
          own ? dir / "out" / ("Own app " + std::to_string(i) + ".ipa")
              : dir / "library" / (app + std::to_string(i) + "_" + std::to_string(100000 + i) + "_ab12cd34.ipa");
      // File sizes run from 64 to 113 bytes (64 + i % 50).
      std::ofstream(p, std::ios::binary) << std::string(64 + i % 50, 'x');
    }
    app = std::make_unique<App>(Folders{dir, dir / "out", dir / "library"});
    // The reader handed to the library fails for stems starting with "Broken". Otherwise it
    // returns fixed fields, with the bundle identifier varying only by the stem's length, so it
    // never opens the file.
    lib = std::make_unique<library::Library>(*app, [](const fs::path& p) -> Result<library::MetaEntry> {
      if (p.stem().string().starts_with("Broken")) return fail("не похоже на IPA: zip: Not a zip archive");
      return library::MetaEntry{0,
                                0,
                                "Приложение " + platform::utf8(p.stem()),
                                "someone.buyer@example.com",
                                "com.example.app" + std::to_string(p.stem().string().size()),
                                "12.4.1"};
    });
    // A busy session: a full job list.
    for (int i = 0; i < 30; ++i) {
      // Odd i make download jobs and even i make install jobs. Each job is then put in the upload
      // stage with Pct = 3·i (0 to 87) and Bytes = 1234567·i.
      auto j = app->addJob(i % 2 ? JobKind::download : JobKind::install, "Приложение номер " + std::to_string(i));
      app->update(j, [&](Job& job) {
        job.Stage = JobStage::upload;
        job.Pct = i * 3;
        job.Bytes = 1234567 * i;
        job.Account = "ab***@mail.ru";
        job.File = (dir / "library" / ("App_" + std::to_string(i) + ".ipa")).string();
      });
    }
    // services.library is filled before the server is built from services and before the warming
    // call below uses it.
    services.library = lib.get();
    server = api::makeServer(*app, token, services);
    port = *server->listen("0");
    server->start();
    api::stateText(*app, services);  // metadata cached, as after the first poll
  }
  // Shutdown waits at most 3 s. The error_code form of remove_all keeps a failed delete from
  // throwing out of the destructor.
  ~Fixture() {
    server->shutdown(std::chrono::milliseconds(3000));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<App> app;
  std::unique_ptr<library::Library> lib;
  api::Services services;
  std::string token = std::string(48, 'a');
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// There is one fixture per file count, built on first use and kept in a function-local static map
// for the rest of the process. Every benchmark with the same argument therefore shares one server
// and one folder.
Fixture& fixture(int files) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  auto& f = all[files];
  if (!f) f = std::make_unique<Fixture>(files);
  return *f;
}

// Failed requests are stored as -1, so after sorting any failure sits at the front and one check
// of us.front() finds it. The index is p·(n−1), truncated: with 1,000 samples, p99 takes index 989
// (0.99·999 = 989.01) and p50 takes index 499.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  if (us.front() < 0) state.SkipWithError("a request failed");
  auto pct = [&](double p) { return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void BM_StateDocument(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  // One StateCache is shared by all iterations of this run and passed on every call.
  api::StateCache cache;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = api::stateText(*f.app, f.services, &cache);
    // Only the last iteration's size is reported as doc_bytes.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateDocument)->Arg(0)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_StatePoll(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  // One keep-alive client is reused across iterations, so each timed poll runs over an already
  // open connection rather than opening a new one.
  httplib::Client c("127.0.0.1", f.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  httplib::Headers h{{"X-Token", f.token}};
  std::vector<double> us;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.Post("/api/state", h, "", "application/json");
    // Latency is recorded before the status check, so a failed poll is timed too and then
    // overwritten with -1.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!res || res->status != 200) {
      us.back() = -1;
    } else {
      bytes = res->body.size();
    }
  }
  percentiles(state, us);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
// UseRealTime measures wall-clock time, because the work is done by the server rather than by the
// benchmark thread.
BENCHMARK(BM_StatePoll)->Arg(0)->Arg(500)->Arg(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StateBurst50(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  std::vector<double> all;
  for (auto _ : state) {
    // lat is indexed by thread number, so the 50 threads write to separate slots without a lock.
    // The join below completes all writes before they are appended.
    std::vector<double> lat(50);
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([&, i] {
        // Each thread builds its own client, so every burst request also opens a new connection.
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
  percentiles(state, all);
}
// Twenty bursts of 50 give 1,000 latencies for the percentiles.
BENCHMARK(BM_StateBurst50)->Arg(0)->Arg(500)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
