// Zip archives built at test time with libarchive's writer, so every test shows what its
// archive holds: plain and hostile entry names, folders, symbolic links, stored and deflated
// data, large runs of zeros that cost little, and archives damaged after writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvika::testing {

// The unpack budget of one release archive (150 MiB).
inline constexpr std::int64_t kUnpackBudgetBytes = 157'286'400;

class ZipBuilder {
 public:
  // A regular file, deflated unless store is set. The name is written as given, so hostile
  // names ("../a", "C:/a", "a:b", "\\a") end up in the archive unchanged.
  ZipBuilder& file(std::string_view name, std::string_view data, bool store = false);
  // A folder entry (the writer ends its name with "/").
  ZipBuilder& folder(std::string_view name);
  // A symbolic-link entry pointing at target.
  ZipBuilder& symlink(std::string_view name, std::string_view target);
  // A deflated file of size zero bytes, streamed into the archive (1000:1 or better).
  ZipBuilder& zeros(std::string_view name, std::int64_t size);
  // A stored file of size pseudo-random bytes from seed (does not compress).
  ZipBuilder& noise(std::string_view name, std::int64_t size, std::uint32_t seed = 1);

  // The whole archive.
  std::string bytes() const;
  // Writes the archive to path (streamed; the archive is never held whole in memory).
  void write(const std::filesystem::path& path) const;

 private:
  enum class Kind { file, folder, symlink, zeros, noise };
  struct Entry {
    Kind kind;
    std::string name;
    std::string data;  // file contents or link target
    bool store = false;
    std::int64_t size = 0;
    std::uint32_t seed = 0;
  };
  std::vector<Entry> entries_;

  void emit(const std::function<void(const void*, std::size_t)>& to) const;
};

// One entry of an archive written byte by byte, for what a well-behaved writer never makes:
// local headers that disagree with the central directory, names holding NUL, methods and
// flags the reader cannot handle. Data is stored as given.
struct RawZipEntry {
  RawZipEntry(std::string name, std::string data, std::string local_name = "",
              std::uint16_t method = 0, std::uint16_t flags = 0)
      : name(std::move(name)),
        data(std::move(data)),
        local_name(std::move(local_name)),
        method(method),
        flags(flags) {}
  std::string name;  // as the central directory lists it
  std::string data;
  std::string local_name;  // the local header's name; empty: the same as name
  std::uint16_t method;
  std::uint16_t flags;
};

// Local headers and data in the order given; the central directory lists the entries in
// central_order (indices; empty: the same order).
std::string raw_zip(const std::vector<RawZipEntry>& entries,
                    const std::vector<std::size_t>& central_order = {});

// Flips every bit of one byte of the first occurrence of needle in zip (throws when needle is
// not there). On a stored entry's data this leaves a CRC-32 that no longer matches.
std::string flip_byte(std::string zip, std::string_view needle);

// A release archive whose entry name holds data that does not match its stored CRC-32.
std::string corrupt_crc_zip(std::string_view name, std::string_view data);

// size pseudo-random bytes from seed (the bytes ZipBuilder::noise stores): data that does not
// compress.
std::string noise_bytes(std::size_t size, std::uint32_t seed = 1);

// data as a gzip stream, as a server sends it with "Content-Encoding: gzip".
std::string gzip(std::string_view data);

// The sample extension's public key (examples/morvika-extension): it carries the identity
// marker and gives the built-in extension ID.
inline constexpr std::string_view kExtensionKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlg8OpuTkLydAOOPnbNOCNBKgz7L6jdAkfD6dDkMEpQSdB5/"
    "AgeQRHsXpPZ4eO04TiUe3bCQd3ChlFVtlIGN9hz2iTnYofqM3NrvibvkQtiCNsKFBC/caF1MJVWJgVb7ygRpBfcJiJQ"
    "WcqLm+hoRvvvJqg/Nud2YLlI0r9FplNatjiuGG8kMiLwr/AyVlnXmkyfG6/dkWbEZSDkV1NxjBOgkqvrxmuRvvGGSvbo"
    "9S1EW9YjIqVUE0SuQhyE8CTle0QEOzJMgWY/htFNHiScltuzMPiQM/2P7Lth35506hacr9WxT2FnDY+A+O9DfWTZIL4Iw"
    "pC5/eSJu4FsPnTEarjQIDAQAB";

// A manifest.json text that carries the extension's key (so its identity marker) and the
// given version: the least the browser loads.
std::string extension_manifest(std::string_view version);

// Writes an extension folder: manifest.json for version plus files (relative path → text).
void make_extension_folder(const std::filesystem::path& dir, std::string_view version,
                           const std::map<std::string, std::string>& files = {});

// A release archive: root/manifest.json for version plus root/<path> for each file.
std::string release_zip(std::string_view version,
                        const std::map<std::string, std::string>& files = {},
                        std::string_view root = "morvika-extension");

// A release archive of version 1.0 under "morvika-extension" whose file entries total
// exactly total bytes: the manifest plus zeros.
ZipBuilder budget_zip(std::int64_t total);

}  // namespace morvika::testing
