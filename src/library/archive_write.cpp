// Writing export archives with libzip. libzip is given its input files and its output file
// through callbacks of ours rather than by name: file names pass through the platform layer
// (UTF-8 on every system), the first failure keeps the system's own reason and the file it
// concerns, and the archive is written to exactly the file the caller named.
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "archive.h"
#include "platform/file_seek.h"
#include "platform/platform.h"

namespace kelvane::library {

namespace fs = std::filesystem;

namespace {

// Large stdio buffers: libzip moves data in 8 KiB pieces, which would otherwise each be a
// system call on both sides.
constexpr std::size_t kIOBuffer = 1 << 20;

std::string systemError(const std::string& what, const fs::path& path, int err) {
  return what + " " + platform::utf8(path) + ": " + std::strerror(err);
}

// What the writing of one archive shares between its callbacks: the first failure, told in
// the program's words, wins over libzip's shorter text.
struct WriteState {
  std::optional<Error> firstError;
  void failed(std::string text) {
    if (!firstError) firstError = Error(std::move(text));
  }
};

// One input file, opened only when libzip gets to it so that a thousand files never hold a
// thousand handles.
struct InputFile {
  fs::path path;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  WriteState* state = nullptr;
  std::FILE* f = nullptr;
  std::unique_ptr<char[]> buffer;
  zip_error_t error{};
};

zip_int64_t inputCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* in = static_cast<InputFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      in->f = platform::openFile(in->path, "rb");
      if (!in->f) {
        in->state->failed(systemError("export: open", in->path, errno));
        zip_error_set(&in->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      in->buffer = std::make_unique_for_overwrite<char[]>(kIOBuffer);
      std::setvbuf(in->f, in->buffer.get(), _IOFBF, kIOBuffer);
      return 0;
    case ZIP_SOURCE_READ: {
      std::size_t got = std::fread(data, 1, static_cast<std::size_t>(len), in->f);
      if (got < len && std::ferror(in->f)) {
        in->state->failed(systemError("export: read", in->path, errno));
        zip_error_set(&in->error, ZIP_ER_READ, errno);
        return -1;
      }
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      if (in->f) std::fclose(in->f);
      in->f = nullptr;
      in->buffer.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = in->size;
      st->mtime = in->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&in->error, data, len);
    case ZIP_SOURCE_FREE:
      if (in->f) std::fclose(in->f);
      in->f = nullptr;
      zip_error_fini(&in->error);
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default: zip_error_set(&in->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

// The archive file. libzip writes each entry's header, its data, then goes back to complete
// the header; it never reads an existing archive here (the file is reported missing, so the
// archive starts empty). Pieces of data that are all zero are skipped over instead of written,
// so a sparse input stays sparse in the archive rather than filling the disk with zeros.
struct OutputFile {
  fs::path path;
  WriteState* state = nullptr;
  std::FILE* f = nullptr;
  std::unique_ptr<char[]> buffer;
  std::uint64_t pos = 0;      // where libzip writes next
  std::uint64_t end = 0;      // the archive's length so far
  std::uint64_t written = 0;  // the file's length so far (the end of the last real write)
  bool seekPending = false;   // pos differs from the stdio position
  zip_error_t error{};

  // Notes the failure with the system's reason; -1, as libzip expects of a failed command.
  zip_int64_t fail(const char* what, int zipError) {
    int err = errno;
    state->failed(systemError(what, path, err));
    zip_error_set(&error, zipError, err);
    return -1;
  }
  bool writeAt(const void* data, std::size_t n) {
    if (seekPending && !platform::seekFile(f, static_cast<std::int64_t>(pos))) {
      fail("export: seek", ZIP_ER_SEEK);
      return false;
    }
    seekPending = false;
    if (std::fwrite(data, 1, n, f) != n) {
      fail("export: write", ZIP_ER_WRITE);
      return false;
    }
    pos += n;
    written = std::max(written, pos);
    return true;
  }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
    buffer.reset();
  }
};

bool allZero(const char* p, std::size_t n) { return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0; }

zip_int64_t outputCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* out = static_cast<OutputFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_STAT: zip_error_set(&out->error, ZIP_ER_READ, ENOENT); return -1;
    case ZIP_SOURCE_BEGIN_WRITE:
      out->f = platform::openFile(out->path, "wb");
      if (!out->f) return out->fail("export: create", ZIP_ER_OPEN);
      out->buffer = std::make_unique_for_overwrite<char[]>(kIOBuffer);
      std::setvbuf(out->f, out->buffer.get(), _IOFBF, kIOBuffer);
      out->pos = out->end = out->written = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const char*>(data);
      auto n = static_cast<std::size_t>(len);
      if (n >= 4096 && allZero(bytes, n)) {
        out->pos += n;
        out->seekPending = true;
      } else if (!out->writeAt(bytes, n)) {
        return -1;
      }
      out->end = std::max(out->end, out->pos);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t to = zip_source_seek_compute_offset(out->pos, out->end, data, len, &out->error);
      if (to < 0) return -1;
      out->pos = static_cast<std::uint64_t>(to);
      out->seekPending = true;
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(out->pos);
    case ZIP_SOURCE_COMMIT_WRITE: {
      // A skipped run at the very end would leave the file short: its last byte is written.
      if (out->written < out->end) {
        out->pos = out->end - 1;
        out->seekPending = true;
        if (!out->writeAt("", 1)) return -1;
      }
      if (std::fflush(out->f) != 0) {
        zip_int64_t failed = out->fail("export: write", ZIP_ER_WRITE);
        out->close();
        return failed;
      }
      std::FILE* f = std::exchange(out->f, nullptr);
      out->buffer.reset();
      if (std::fclose(f) != 0) return out->fail("export: write", ZIP_ER_WRITE);
      return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE: out->close(); return 0;
    case ZIP_SOURCE_REMOVE: {
      out->close();
      std::error_code ec;
      fs::remove(out->path, ec);
      return 0;
    }
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_TELL: return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&out->error, data, len);
    case ZIP_SOURCE_FREE: out->close(); return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE,
                                            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                            ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    default: zip_error_set(&out->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

std::string zipErrorText(zip_error_t* err) {
  std::string text = zip_error_strerror(err);
  zip_error_fini(err);
  return "export: " + text;
}

}  // namespace

Status writeArchive(const fs::path& path, const std::vector<fs::path>& files) {
  WriteState state;
  OutputFile out;
  out.path = path;
  out.state = &state;
  zip_error_init(&out.error);

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* dest = zip_source_function_create(outputCallback, &out, &err);
  if (!dest) return fail(zipErrorText(&err));
  zip_t* za = zip_open_from_source(dest, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(dest);
    zip_error_fini(&out.error);
    return fail(zipErrorText(&err));
  }
  zip_error_fini(&err);

  // libzip refers to the inputs until the archive is closed.
  std::vector<std::unique_ptr<InputFile>> inputs;
  auto abandon = [&](std::string text) -> Status {
    zip_discard(za);
    zip_error_fini(&out.error);
    return fail(state.firstError ? *state.firstError : Error(std::move(text)));
  };
  for (const auto& file : files) {
    auto in = std::make_unique<InputFile>();
    in->path = file;
    in->state = &state;
    zip_error_init(&in->error);
    std::error_code ec;
    in->size = fs::file_size(file, ec);
    if (!ec) {
      auto time = fs::last_write_time(file, ec);
      in->mtime = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(time));
    }
    if (ec) {
      zip_error_fini(&in->error);
      return abandon("export: open " + platform::utf8(file) + ": " + ec.message());
    }
    zip_source_t* src = zip_source_function_create(inputCallback, in.get(), nullptr);
    if (!src) {
      zip_error_fini(&in->error);
      return abandon("export: out of memory");
    }
    inputs.push_back(std::move(in));
    zip_int64_t index = zip_file_add(za, platform::utf8(file.filename()).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return abandon("export: add " + platform::utf8(file.filename()) + ": " + zip_strerror(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0)
      return abandon(std::string("export: ") + zip_strerror(za));
  }
  if (zip_close(za) != 0) return abandon(std::string("export: ") + zip_strerror(za));
  zip_error_fini(&out.error);
  return {};
}

}  // namespace kelvane::library
