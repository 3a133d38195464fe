// One export or one import, as the endpoints run them, for timing from outside:
//   bench_archive export <library folder> <download folder>   → the archive's path
//   bench_archive import <download folder> <library folder>   → added, known, damaged
#include <cstdio>
#include <filesystem>
#include <string>

#include "library/archive.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace kelvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_archive export|import <folder> <folder>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto a = std::filesystem::absolute(argv[2]);
  const auto b = std::filesystem::absolute(argv[3]);
  const bool exporting = mode == "export";
  App app(Folders{(exporting ? a : b).parent_path(), exporting ? b : a, exporting ? a : b});
  library::Library lib(app);
  library::Archives archives(app, lib);
  if (exporting) {
    auto done = archives.exportLibrary({});
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().text().c_str());
      return 1;
    }
    std::printf("%s %d\n", platform::utf8(done->file).c_str(), done->count);
    return 0;
  }
  auto done = archives.importFolder();
  std::printf("added %d known %d damaged %d\n", done.result.Added, done.result.Known, done.result.Damaged);
  return done.status ? 0 : 1;
}
