#include "tests/support/tar_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace morvika::testing {

namespace {

constexpr std::size_t kBlock = 512;

[[noreturn]] void fail_with(::archive* a, const char* what) {
  std::string msg = std::string("tar_builder: ") + what + ": " +
                    (archive_error_string(a) ? archive_error_string(a) : "?");
  throw std::runtime_error(msg);
}

struct Writer {
  ::archive* a = archive_write_new();
  ~Writer() { archive_write_free(a); }
};

la_ssize_t append(::archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::size_t octal(std::string_view field) {
  std::size_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

// Sets the type flag of the ustar header at offset and recomputes its checksum.
void set_type_flag(std::string& tar, std::size_t offset, char flag) {
  char* h = tar.data() + offset;
  h[156] = flag;
  std::fill(h + 148, h + 156, ' ');
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);  // six digits, NUL, and the space left in place
  h[155] = ' ';
}

}  // namespace

std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  {
    Writer w;
    archive_write_set_format_ustar(w.a);
    archive_write_add_filter_none(w.a);
    archive_write_set_bytes_per_block(w.a, kBlock);
    archive_write_set_bytes_in_last_block(w.a, 1);
    if (archive_write_open(w.a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
      fail_with(w.a, "open");
    }
    for (const auto& e : entries) {
      archive_entry* ae = archive_entry_new();
      archive_entry_set_pathname(ae, e.name.c_str());
      archive_entry_set_perm(ae, e.mode);
      archive_entry_set_mtime(ae, 1700000000, 0);
      switch (e.kind) {
        case TarEntry::Kind::file:
        case TarEntry::Kind::old_file:
          archive_entry_set_filetype(ae, AE_IFREG);
          archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
          break;
        case TarEntry::Kind::dir:
          archive_entry_set_filetype(ae, AE_IFDIR);
          break;
        case TarEntry::Kind::symlink:
          archive_entry_set_filetype(ae, AE_IFLNK);
          archive_entry_set_symlink(ae, e.link.c_str());
          break;
        case TarEntry::Kind::hardlink:
          archive_entry_set_filetype(ae, AE_IFREG);
          archive_entry_set_hardlink(ae, e.link.c_str());
          break;
      }
      if (archive_write_header(w.a, ae) != ARCHIVE_OK) {
        archive_entry_free(ae);
        fail_with(w.a, "header");
      }
      archive_entry_free(ae);
      if (!e.data.empty() && archive_write_data(w.a, e.data.data(), e.data.size()) !=
                                 static_cast<la_ssize_t>(e.data.size())) {
        fail_with(w.a, "data");
      }
    }
    if (archive_write_close(w.a) != ARCHIVE_OK) fail_with(w.a, "close");
  }

  // libarchive always writes "0" for regular files; old entries get the NUL flag, and typed
  // ones their own flag, afterwards.
  std::size_t offset = 0;
  for (const auto& e : entries) {
    if (offset + kBlock > out.size()) throw std::runtime_error("tar_builder: short archive");
    if (e.kind == TarEntry::Kind::old_file) set_type_flag(out, offset, '\0');
    if (e.flag) set_type_flag(out, offset, e.flag);
    const std::size_t size = octal(std::string_view(out).substr(offset + 124, 12));
    offset += kBlock + (size + kBlock - 1) / kBlock * kBlock;
  }
  return out;
}

std::string gzip_bytes(std::string_view bytes) {
  std::string out;
  Writer w;
  archive_write_set_format_raw(w.a);
  archive_write_add_filter_gzip(w.a);
  archive_write_set_bytes_per_block(w.a, 0);
  if (archive_write_open(w.a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    fail_with(w.a, "open");
  }
  archive_entry* ae = archive_entry_new();
  archive_entry_set_pathname(ae, "data");
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_size(ae, static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(w.a, ae) != ARCHIVE_OK) {
    archive_entry_free(ae);
    fail_with(w.a, "header");
  }
  archive_entry_free(ae);
  // Written in pieces: one call is capped below the size of a very large input.
  for (std::size_t done = 0; done < bytes.size();) {
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1 << 20);
    if (archive_write_data(w.a, bytes.data() + done, n) != static_cast<la_ssize_t>(n)) {
      fail_with(w.a, "data");
    }
    done += n;
  }
  if (archive_write_close(w.a) != ARCHIVE_OK) fail_with(w.a, "close");
  return out;
}

std::string tar_gz(const std::vector<TarEntry>& entries) {
  return gzip_bytes(tar_bytes(entries));
}

}  // namespace morvika::testing
