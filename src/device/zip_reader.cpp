/*
 * Opens a ZIP archive read-only through libzip, where the bytes come from a RandomAccess source
 * and not from a file name. open() builds the object on the heap, wraps its SourceState in a
 * libzip function source served by sourceCallback, and hands that source to zip_open_from_source.
 * The callback keeps its own read offset and last error in state_, so libzip can open, seek, tell,
 * read and stat the source. entries(), name() and declaredSize() query the resulting handle, and
 * the destructor discards it.
 */
#include "zip_reader.h"

#include <cerrno>

namespace kelvane::device {

// libzip reads the archive through this callback, so any RandomAccess source works.
zip_int64_t ZipReader::sourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(user);
  switch (cmd) {
    // Each open restarts at byte 0, whatever an earlier session left in offset.
    case ZIP_SOURCE_OPEN: s->offset = 0; return 0;
    case ZIP_SOURCE_READ: {
      // The offset advances by the count actually read, so a short read leaves the next read
      // exactly where this one stopped.
      auto got = s->reader->readAt(data, static_cast<std::size_t>(len), s->offset);
      if (!got) {
        // The failure is kept in state so that a later ZIP_SOURCE_ERROR command can hand it to
        // libzip.
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->offset += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->reader->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
      // The helper applies the whence and offset that libzip packed into data; a target before 0
      // or past size() fails with s->error set, leaving offset unchanged.
      zip_int64_t to = zip_source_seek_compute_offset(s->offset, s->reader->size(), data, len, &s->error);
      if (to < 0) return -1;
      s->offset = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_SUPPORTS:
      // SEEK and TELL are announced here, so libzip treats the source as seekable.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

ZipReader::ZipReader(RandomAccess& reader) {
  state_.reader = &reader;
  zip_error_init(&state_.error);
}

ZipReader::~ZipReader() {
  if (zip_) zip_discard(zip_);
  zip_error_fini(&state_.error);
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(RandomAccess& reader) {
  // Plain new because the constructor is private; the heap keeps state_ at the address passed to
  // libzip below.
  auto a = std::unique_ptr<ZipReader>(new ZipReader(reader));
  zip_error_t err;
  zip_error_init(&err);
  // Turns err into the returned failure and finalizes it, so no path leaks it.
  auto failed = [&err]() {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(text);
  };
  if (reader.size() == 0) {
    // libzip opens an empty source as an empty archive (one it could write to); an empty
    // file is no archive.
    zip_error_set(&err, ZIP_ER_NOZIP, 0);
    return failed();
  }
  zip_source_t* src = zip_source_function_create(sourceCallback, &a->state_, &err);
  if (!src) return failed();
  a->zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!a->zip_) {
    // On failure the source still belongs to this function; on success the archive owns it and
    // zip_discard frees it.
    zip_source_free(src);
    return failed();
  }
  zip_error_fini(&err);
  return a;
}

std::uint64_t ZipReader::entries() const {
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  // A negative count (an error) reads as an empty archive.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::string ZipReader::name(std::uint64_t i) const {
  const char* n = zip_get_name(zip_, i, 0);
  return n ? n : "";
}

std::optional<std::uint64_t> ZipReader::declaredSize(std::uint64_t i) const {
  zip_stat_t st;
  // Fails for an index out of range or an entry whose size is not marked valid.
  if (zip_stat_index(zip_, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  return st.size;
}

}  // namespace kelvane::device
