#include "tests/support/zip_builder.hpp"

#include <zlib.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "build_settings.hpp"
#include "tests/support/tempdir.hpp"

namespace morvika::testing {

namespace {

using Sink = std::function<void(const void*, std::size_t)>;

la_ssize_t on_write(struct ::archive*, void* data, const void* buf, std::size_t n) {
  (*static_cast<Sink*>(data))(buf, n);
  return static_cast<la_ssize_t>(n);
}

void check(struct ::archive* a, int r, const char* what) {
  if (r < ARCHIVE_OK) {
    throw std::runtime_error(std::string(what) + ": " +
                             (archive_error_string(a) ? archive_error_string(a) : "?"));
  }
}

void put(struct ::archive* a, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const la_ssize_t w = archive_write_data(a, p, n);
    if (w < 0) check(a, static_cast<int>(w), "write data");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

ZipBuilder& ZipBuilder::file(std::string_view name, std::string_view data, bool store) {
  entries_.push_back({Kind::file, std::string(name), std::string(data), store, 0, 0});
  return *this;
}

ZipBuilder& ZipBuilder::folder(std::string_view name) {
  entries_.push_back({Kind::folder, std::string(name), "", true, 0, 0});
  return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string_view name, std::string_view target) {
  entries_.push_back({Kind::symlink, std::string(name), std::string(target), true, 0, 0});
  return *this;
}

ZipBuilder& ZipBuilder::zeros(std::string_view name, std::int64_t size) {
  entries_.push_back({Kind::zeros, std::string(name), "", false, size, 0});
  return *this;
}

ZipBuilder& ZipBuilder::noise(std::string_view name, std::int64_t size, std::uint32_t seed) {
  entries_.push_back({Kind::noise, std::string(name), "", true, size, seed});
  return *this;
}

void ZipBuilder::emit(const std::function<void(const void*, std::size_t)>& to) const {
  Sink sink = to;
  struct ::archive* a = archive_write_new();
  std::unique_ptr<struct ::archive, int (*)(struct ::archive*)> guard(a, archive_write_free);
  check(a, archive_write_set_format_zip(a), "format");
  check(a, archive_write_set_bytes_in_last_block(a, 1), "last block");
  check(a, archive_write_open2(a, &sink, nullptr, on_write, nullptr, nullptr), "open");

  std::string chunk(1 << 20, '\0');
  for (const Entry& e : entries_) {
    struct archive_entry* en = archive_entry_new();
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> eg(en,
                                                                              archive_entry_free);
    archive_entry_set_pathname_utf8(en, e.name.c_str());
    archive_entry_set_mtime(en, 1'700'000'000, 0);
    switch (e.kind) {
      case Kind::folder:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Kind::symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_perm(en, 0777);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case Kind::file:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
        break;
      case Kind::zeros:
      case Kind::noise:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, e.size);
        break;
    }
    if (e.store) {
      check(a, archive_write_zip_set_compression_store(a), "store");
    } else {
      check(a, archive_write_zip_set_compression_deflate(a), "deflate");
    }
    check(a, archive_write_header(a, en), "header");
    if (e.kind == Kind::file) {
      put(a, e.data.data(), e.data.size());
    } else if (e.kind == Kind::zeros || e.kind == Kind::noise) {
      std::uint32_t x = e.seed * 2654435761u + 1;
      for (std::int64_t left = e.size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
        if (e.kind == Kind::noise) {
          for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            chunk[i] = static_cast<char>(x);
          }
        }
        put(a, chunk.data(), n);
        left -= static_cast<std::int64_t>(n);
      }
      if (e.kind == Kind::noise) std::fill(chunk.begin(), chunk.end(), '\0');
    }
    check(a, archive_write_finish_entry(a), "finish entry");
  }
  check(a, archive_write_close(a), "close");
}

std::string ZipBuilder::bytes() const {
  std::string out;
  emit([&out](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); });
  return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  emit([&out](const void* p, std::size_t n) {
    out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
  });
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string flip_byte(std::string zip, std::string_view needle) {
  const std::size_t at = zip.find(needle);
  if (at == std::string::npos || needle.empty()) throw std::runtime_error("needle not in zip");
  zip[at] = static_cast<char>(~static_cast<unsigned char>(zip[at]));
  return zip;
}

namespace {

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xffffffffu;
  for (const char ch : data) {
    c ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string raw_zip(const std::vector<RawZipEntry>& entries,
                    const std::vector<std::size_t>& central_order) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const RawZipEntry& e : entries) {
    const std::string& local = e.local_name.empty() ? e.name : e.local_name;
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    le(out, 0x04034b50, 4);
    le(out, 20, 2);  // version needed
    le(out, e.flags, 2);
    le(out, e.method, 2);
    le(out, 0, 4);  // time and date
    le(out, crc32(e.data), 4);
    le(out, static_cast<std::uint32_t>(e.data.size()), 4);
    le(out, static_cast<std::uint32_t>(e.data.size()), 4);
    le(out, static_cast<std::uint32_t>(local.size()), 2);
    le(out, 0, 2);  // extra
    out += local;
    out += e.data;
  }
  std::vector<std::size_t> order = central_order;
  if (order.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      order.push_back(i);
  }
  const auto cd = static_cast<std::uint32_t>(out.size());
  for (const std::size_t i : order) {
    const RawZipEntry& e = entries[i];
    le(out, 0x02014b50, 4);
    le(out, 0x0314, 2);  // made by Unix, 2.0
    le(out, 20, 2);
    le(out, e.flags, 2);
    le(out, e.method, 2);
    le(out, 0, 4);
    le(out, crc32(e.data), 4);
    le(out, static_cast<std::uint32_t>(e.data.size()), 4);
    le(out, static_cast<std::uint32_t>(e.data.size()), 4);
    le(out, static_cast<std::uint32_t>(e.name.size()), 2);
    le(out, 0, 2);  // extra
    le(out, 0, 2);  // comment
    le(out, 0, 2);  // disk
    le(out, 0, 2);  // internal attributes
    const bool folder = !e.name.empty() && e.name.back() == '/';
    le(out, (folder ? 0040755u : 0100644u) << 16, 4);
    le(out, offsets[i], 4);
    out += e.name;
  }
  const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);  // disks
  le(out, static_cast<std::uint32_t>(order.size()), 2);
  le(out, static_cast<std::uint32_t>(order.size()), 2);
  le(out, cd_size, 4);
  le(out, cd, 4);
  le(out, 0, 2);  // comment
  return out;
}

std::string noise_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string corrupt_crc_zip(std::string_view name, std::string_view data) {
  return flip_byte(ZipBuilder().file(name, data, /*store=*/true).bytes(), data);
}

std::string extension_manifest(std::string_view version) {
  return "{\n  \"manifest_version\": 3,\n  \"name\": \"Morvika\",\n  \"version\": \"" +
         std::string(version) + "\",\n  \"key\": \"" + std::string(kExtensionKey) + "\"\n}\n";
}

void make_extension_folder(const std::filesystem::path& dir, std::string_view version,
                           const std::map<std::string, std::string>& files) {
  std::filesystem::create_directories(dir);
  write_text(dir / "manifest.json", extension_manifest(version));
  for (const auto& [rel, text] : files)
    write_text(dir / rel, text);
}

std::string release_zip(std::string_view version, const std::map<std::string, std::string>& files,
                        std::string_view root) {
  ZipBuilder z;
  const std::string prefix = std::string(root) + "/";
  z.folder(prefix);
  for (const auto& [rel, text] : files)
    z.file(prefix + rel, text);
  z.file(prefix + "manifest.json", extension_manifest(version));
  return z.bytes();
}

ZipBuilder budget_zip(std::int64_t total) {
  const std::string manifest = extension_manifest("1.0");
  const std::int64_t rest = total - static_cast<std::int64_t>(manifest.size());
  ZipBuilder z;
  z.file("morvika-extension/manifest.json", manifest);
  z.zeros("morvika-extension/a.bin", rest / 2);
  z.zeros("morvika-extension/b.bin", rest - rest / 2);
  return z;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace morvika::testing
