// One installation through the device link, timed: installIPA on the given package against
// the phone that USBMUXD_SOCKET_ADDRESS leads to. Prints one JSON line with the seconds it
// took and the process's peak resident memory, so that run_install_bench.py can set it next
// to ideviceinstaller on the same phone.
#include <chrono>
#include <cstdio>

#include "device/installer.h"
#include "device/random_access.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_install PACKAGE.ipa\n");
    return 2;
  }
  using namespace kelvane;
  auto start = std::chrono::steady_clock::now();
  double uploaded = 0;
  auto reader = device::openFileReader(argv[1]);
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().text().c_str());
    return 1;
  }
  const std::uint64_t size = (*reader)->size();
  Cancel never;
  auto st = device::installIPA(
      **reader,
      [&](JobStage stage, std::int64_t) {
        if (stage == JobStage::install && uploaded == 0)
          uploaded = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      never);
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  // VmHWM, not getrusage: the latter keeps the peak of the process image before exec.
  long hwm = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld kB", &hwm) == 1) break;
    std::fclose(f);
  }
  std::printf("{\"bytes\": %llu, \"upload_s\": %.3f, \"total_s\": %.3f, \"peak_rss_kib\": %ld}\n",
              static_cast<unsigned long long>(size), uploaded, total, hwm);
  return 0;
}
