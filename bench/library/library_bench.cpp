// Reading an IPA's metadata from a 4 GB archive (time and bytes read, beside `unzip -p` of
// the same Info.plist), and listing 500 library files cold and warm.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "device/ipa_meta.h"
#include "library/library.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Generated archives live here and are kept between runs; bigIPA and LibraryFixture reuse what
// they find.
const fs::path kRoot = fs::temp_directory_path() / "kelvane-bench-library";

const std::string kInfo =
    R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
    "<key>CFBundleIdentifier</key><string>com.example.big</string>"
    "<key>CFBundleDisplayName</key><string>Big</string><key>CFBundleExecutable</key><string>Big</string>"
    "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>";

// A zero-filled source of `size` bytes for libzip, so a 4 GB entry needs no 4 GB buffer.
zip_int64_t zeros(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  // user points at the count of bytes still to produce for the entry.
  auto* left = static_cast<std::uint64_t*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE: return 0;
    // Each read fills up to len zero bytes and lowers the count. Once the count reaches 0, reads
    // return 0, which ends the entry. For example, a 64 KiB request with 10 bytes left returns 10,
    // and the next request returns 0.
    case ZIP_SOURCE_READ: {
      auto n = std::min<std::uint64_t>(len, *left);
      std::memset(data, 0, n);
      *left -= n;
      return static_cast<zip_int64_t>(n);
    }
    // The stat is only initialised, with no field marked valid, so it tells libzip nothing about
    // the entry's size.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    // The bitmap advertises exactly the commands handled above; any other command falls through to
    // -1.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_FREE, -1);
    default: return -1;
  }
}

void addEntry(zip_t* z, const char* name, const std::string& data) {
  zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
  zip_file_add(z, name, s, ZIP_FL_ENC_UTF_8);
}

fs::path bigIPA() {
  fs::path p = kRoot / "big.ipa";
  // An existing file larger than 4 GiB (4 << 30 = 4,294,967,296 bytes) is reused, so the
  // multi-gigabyte write happens only once.
  if (fs::exists(p) && fs::file_size(p) > (std::uint64_t{4} << 30)) return p;
  fs::create_directories(kRoot);
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip calls zeros through this pointer while zip_close writes the archive. Static storage
  // keeps the counter at one fixed address.
  static std::uint64_t left;
  left = std::uint64_t{4} << 30;
  zip_source_t* s = zip_source_function(z, zeros, &left);
  zip_int64_t idx = zip_file_add(z, "Payload/Big.app/Big", s, 0);
  // The entry is stored without compression, so the 4 GiB of zeros really occupy the file, and the
  // Info.plist added next lies beyond them.
  zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  addEntry(z, "Payload/Big.app/Info.plist", kInfo);
  addEntry(z, "iTunesMetadata.plist", "<plist><dict><key>appleId</key><string>a@b</string></dict></plist>");
  zip_close(z);
  return p;
}

// Counts the bytes the reader takes from the file.
class CountingReader : public device::RandomAccess {
 public:
  explicit CountingReader(std::unique_ptr<device::RandomAccess> in) : in_(std::move(in)) {}
  Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t off) override {
    // Only successful reads add to bytes, and they add what the inner reader reports, not the size
    // that was asked for.
    auto r = in_->readAt(buf, n, off);
    if (r) bytes += *r;
    return r;
  }
  std::uint64_t size() const override { return in_->size(); }
  std::uint64_t bytes = 0;

 private:
  std::unique_ptr<device::RandomAccess> in_;
};

void BM_IpaMeta4GB(benchmark::State& state) {
  fs::path p = bigIPA();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // A fresh reader per iteration restarts the count, so bytes_read is what one metadata read
    // took, taken from the last iteration.
    CountingReader r(std::move(*device::openFileReader(p)));
    auto meta = device::ipaMetaFrom(r);
    if (!meta) state.SkipWithError(meta.error().text().c_str());
    bytes = r.bytes;
  }
  state.counters["bytes_read"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IpaMeta4GB)->Unit(benchmark::kMicrosecond);

void BM_UnzipInfoPlist4GB(benchmark::State& state) {
  fs::path p = bigIPA();
  std::string cmd = "unzip -p '" + p.string() + "' Payload/Big.app/Info.plist > /dev/null";
  // std::system returns nonzero when unzip is missing or fails, which ends the benchmark with an
  // error.
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed (apt-get install unzip)");
}
BENCHMARK(BM_UnzipInfoPlist4GB)->Unit(benchmark::kMicrosecond);

struct LibraryFixture {
  LibraryFixture() {
    fs::path data = kRoot / "data";
    fs::create_directories(data / "library");
    fs::create_directories(kRoot / "out");
    for (int i = 0; i < 500; ++i) {
      fs::path p = data / "library" / ("App " + std::to_string(i) + "_" + std::to_string(1000 + i) + "_ab12cd34.ipa");
      // Existing archives are skipped, so both static fixtures and later runs share the same 500
      // files.
      if (fs::exists(p)) continue;
      int err = 0;
      zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
      addEntry(z, "Payload/App.app/Info.plist", kInfo);
      // Each archive holds an Info.plist and a 200,000-byte executable.
      addEntry(z, "Payload/App.app/App", std::string(200000, 'x'));
      zip_close(z);
    }
    app = std::make_unique<App>(Folders{data, kRoot / "out", data / "library"});
  }
  std::unique_ptr<App> app;
};

void BM_ListFiles500Cold(benchmark::State& state) {
  static LibraryFixture f;
  for (auto _ : state) {
    // A new Library each iteration starts with nothing kept from earlier listings.
    library::Library lib(*f.app);
    benchmark::DoNotOptimize(lib.listFiles());
  }
}
BENCHMARK(BM_ListFiles500Cold)->Unit(benchmark::kMillisecond);

void BM_ListFiles500Warm(benchmark::State& state) {
  static LibraryFixture f;
  library::Library lib(*f.app);
  // One listing runs before the loop, so the timed calls see the library after its first pass.
  lib.listFiles();
  for (auto _ : state) benchmark::DoNotOptimize(lib.listFiles());
}
BENCHMARK(BM_ListFiles500Warm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
