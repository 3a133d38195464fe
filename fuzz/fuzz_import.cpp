// Arbitrary bytes as an archive in the download folder, imported into a fresh library: no
// crash or leak, nothing written beside the library's own files, no ".part" left behind, and
// as many library files as the import says it added. Imported files are capped at 1 MiB here
// so that a small input cannot make the run write gigabytes.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/archive.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

// Each run creates and removes a small folder tree; on a disk file system that work, not the
// import, sets the pace (about 150 runs a second against 2,000 in memory), so the tree lives in
// /dev/shm where the system has it.
const fs::path& root() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("kelvane-fuzz-import-" + std::to_string(::getpid()));
  }();
  return dir;
}

// Memory is not a scratch disk: the tree goes when the run ends.
struct RemoveRootAtExit {
  // Taking the path first makes it outlive this object at exit.
  RemoveRootAtExit() { (void)root(); }
  ~RemoveRootAtExit() {
    std::error_code ec;
    fs::remove_all(root(), ec);
  }
} removeRootAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  std::error_code ec;
  fs::remove_all(root(), ec);
  const fs::path out = root() / "out";
  fs::create_directories(out);
  std::ofstream(out / "in.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  App app(Folders{root() / "data", out, root() / "data" / "library"});
  library::Library lib(app);
  library::Archives archives(
      app, lib, library::ipaMetaReader(), [] { return std::chrono::system_clock::now(); },
      // No reserve of free space: how full this machine's disk is must not
      // decide how deep the run gets.
      library::TransferLimits{.importFile = 1 << 20, .keepFree = 0});
  library::Imported imported = archives.importFolder();

  int inLibrary = 0;
  for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) continue;
    const fs::path& p = it->path();
    if (p == out / "in.zip") continue;
    // Anything else must be an imported library file directly inside the library folder.
    if (p.parent_path() != app.libDir || !library::isLibraryFileName(platform::utf8(p.filename()))) __builtin_trap();
    ++inLibrary;
  }
  const auto& r = imported.result;
  if (r.Added != inLibrary || r.Known < 0 || r.Damaged < 0 || r.Names.size() != static_cast<std::size_t>(r.Added))
    __builtin_trap();
  return 0;
}
