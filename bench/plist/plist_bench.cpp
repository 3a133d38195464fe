// Decoding throughput of the two readers, each next to libplist on the same bytes:
//  - an installation-proxy Browse reply listing 300 apps, binary;
//  - a 2 MB XML property list.
// The inputs come from libplist's writers, so both readers see a third party's output.
#include <benchmark/benchmark.h>

#include "libplist_side.h"
#include "plist/plist.h"

namespace {

const std::string& browseInput() {
  static const std::string s = libplistBrowseReply();
  return s;
}
const std::string& xmlInput() {
  static const std::string s = libplistLargeXML();
  return s;
}

void report(benchmark::State& state, const std::string& input) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
}

void kelvane(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    auto v = kelvane::plist::decodePlist(input);
    if (!v) {
      state.SkipWithError(v.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  report(state, input);
}

void libplist(benchmark::State& state, const std::string& input, bool binary) {
  for (auto _ : state) {
    if (!libplistDecode(input, binary)) {
      state.SkipWithError("libplist could not read the input");
      return;
    }
  }
  report(state, input);
}

void BM_BrowseReply_Kelvane(benchmark::State& s) { kelvane(s, browseInput()); }
void BM_BrowseReply_libplist(benchmark::State& s) { libplist(s, browseInput(), true); }
void BM_LargeXML_Kelvane(benchmark::State& s) { kelvane(s, xmlInput()); }
void BM_LargeXML_libplist(benchmark::State& s) { libplist(s, xmlInput(), false); }

BENCHMARK(BM_BrowseReply_Kelvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrowseReply_libplist)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargeXML_Kelvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeXML_libplist)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
