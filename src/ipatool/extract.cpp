/*
 * Takes one regular file out of a gzip-compressed tar with libarchive. The tar entries are read in
 * order, and the first regular file whose base name `wanted` accepts is streamed to `target`, with
 * its total size checked against `limit`. The reader is owned by a unique_ptr with ArchiveFree, so
 * every return frees it.
 */
#include "ipatool/extract.h"

#include "core/files.h"
#include "platform/platform.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kelvane::ipatool {

namespace fs = std::filesystem;

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error archiveError(archive* a) {
  const char* why = archive_error_string(a);
  return Error(std::string("archive: ") + (why ? why : "unreadable archive"));
}

// Owner may read, write and run; group and others may read and run.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

}  // namespace

Status extractTool(const fs::path& archivePath, const fs::path& target,
                   const std::function<bool(std::string_view)>& wanted, std::uint64_t limit) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
#ifdef _WIN32
  // The narrow variant would read the path in the ANSI code page.
  int opened = archive_read_open_filename_w(a.get(), archivePath.c_str(), 1 << 16);
#else
  // Reads the archive file in 64 KiB blocks.
  int opened = archive_read_open_filename(a.get(), archivePath.c_str(), 1 << 16);
#endif
  if (opened != ARCHIVE_OK) return fail(archiveError(a.get()));

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still yields a usable header; only worse codes stop the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archiveError(a.get()));
    // Directories, links and other non-regular entries are never written.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* name = archive_entry_pathname(entry);
    std::string_view path = name ? name : "";
    auto slash = path.find_last_of('/');
    // Only the part after the last '/' is matched, so "dir/bin/ipatool" is offered as "ipatool".
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!wanted(base)) continue;

    FilePtr out(platform::openFile(target, "wb"));
    if (!out) return fail("create " + platform::utf8(target) + ": cannot write file");
    std::error_code ec;
    // A failure to set permissions is ignored; the file is still written.
    fs::permissions(target, kExecutable, ec);
    std::uint64_t written = 0;
    char buf[1 << 16];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return fail(archiveError(a.get()));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // The check comes before the write, so no more than limit bytes reach the file; with limit
      // 512 MiB, limit >> 20 prints 512.
      if (written > limit)
        return fail("исполняемый файл ipatool в архиве больше " + std::to_string(limit >> 20) + " МиБ");
      if (std::fwrite(buf, 1, static_cast<std::size_t>(n), out.get()) != static_cast<std::size_t>(n))
        return fail("write " + platform::utf8(target) + ": write failed");
    }
    // release() hands the stream to fclose alone, so a flush error on close is reported and
    // FilePtr does not close it twice.
    if (std::fclose(out.release()) != 0) return fail("write " + platform::utf8(target) + ": write failed");
    return {};
  }
  return fail("в архиве не найден исполняемый файл ipatool");
}

}  // namespace kelvane::ipatool
