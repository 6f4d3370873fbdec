/*
 * Builds one first-install zip per platform from the published feed documents. WriteFirstInstall
 * reads latest.json and updater.json and calls writeOne for each offered platform. writeOne opens
 * a ZipOut and fills it through copyEntries from the release archive and the platform's updater
 * asset. Each zip is written under a .tmp name and renamed over the old one, so only whole zips
 * sit at the published name.
 */
#include "tools/firstinstall.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "feed/release.hpp"
#include "sys/fs.hpp"

namespace morvika::maker {

namespace fs = std::filesystem;

namespace {

// A published address ("/downloads/…") as the file under out.
fs::path published(const fs::path& out, std::string_view address) {
  // Leading slashes are stripped so the address joins under out; an absolute path on the right of
  // operator/ would replace out entirely.
  while (address.starts_with('/'))
    address.remove_prefix(1);
  return out / fs::path(std::string(address));
}

std::string archiveError(::archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The zip being written, an entry at a time with its size known.
class ZipOut {
 public:
  // A failure to open is not thrown but kept in err_, which every later put and close then
  // returns.
  explicit ZipOut(const fs::path& file) : a_(archive_write_new()), e_(archive_entry_new()) {
    archive_write_set_format_zip(a_);
    archive_write_zip_set_compression_deflate(a_);
    if (archive_write_open_filename(a_, file.c_str()) != ARCHIVE_OK)
      err_ = Error(fmt::format("create {}: {}", file.string(), archiveError(a_)));
  }
  ~ZipOut() {
    archive_entry_free(e_);
    archive_write_free(a_);
  }
  ZipOut(const ZipOut&) = delete;
  ZipOut& operator=(const ZipOut&) = delete;

  Result<void> folder(const std::string& name) { return put(name, AE_IFDIR, 0755, "", ""); }
  Result<void> file(const std::string& name, int perm, const std::string& bytes) {
    return put(name, AE_IFREG, perm, bytes, "");
  }
  Result<void> link(const std::string& name, const std::string& target) {
    return put(name, AE_IFLNK, 0755, "", target);
  }
  Result<void> close() {
    if (err_) return base::fail(*err_);
    if (archive_write_close(a_) != ARCHIVE_OK) return base::fail(Error(archiveError(a_)));
    return {};
  }

 private:
  Result<void> put(const std::string& name, unsigned type, int perm, const std::string& bytes,
                   const std::string& target) {
    if (err_) return base::fail(*err_);
    archive_entry_clear(e_);
    archive_entry_set_pathname(e_, name.c_str());
    archive_entry_set_filetype(e_, type);
    archive_entry_set_perm(e_, static_cast<mode_t>(perm));
    // Folders and links are written with size 0, since bytes is empty for them.
    archive_entry_set_size(e_, static_cast<la_int64_t>(bytes.size()));
    if (!target.empty()) archive_entry_set_symlink(e_, target.c_str());
    // A header failure, or a data write that takes fewer bytes than given, fails the entry; an
    // empty file gets a header only.
    if (archive_write_header(a_, e_) != ARCHIVE_OK ||
        (!bytes.empty() && archive_write_data(a_, bytes.data(), bytes.size()) !=
                               static_cast<la_ssize_t>(bytes.size()))) {
      return base::fail(Error(fmt::format("write {}: {}", name, archiveError(a_))));
    }
    return {};
  }

  ::archive* a_;
  archive_entry* e_;
  std::optional<Error> err_;
};

// The entries of the archive file in (a zip or a .tar.gz) that keep(name) gives a name for,
// copied into zip with their kind and permissions (a regular file with perm where it is given).
Result<void> copyEntries(const fs::path& in, ZipOut& zip,
                         const std::function<std::optional<std::string>(std::string_view)>& keep,
                         std::optional<int> perm = std::nullopt) {
  ::archive* a = archive_read_new();
  // The gzip filter together with the zip and tar formats lets one reader take both a zip and a
  // .tar.gz.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_zip(a);
  archive_read_support_format_tar(a);
  // Every return after archive_read_new goes through done, so the reader is freed on each path.
  auto done = [&](Result<void> r) {
    archive_read_free(a);
    return r;
  };
  if (archive_read_open_filename(a, in.c_str(), 64 * 1024) != ARCHIVE_OK)
    return done(base::fail(Error(fmt::format("open {}: {}", in.string(), archiveError(a)))));
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return done(base::fail(Error(fmt::format("read {}: {}", in.string(), archiveError(a)))));
    std::string_view raw = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // Strips a leading "./" so a tar's "./x" reaches keep as "x".
    if (raw.starts_with("./")) raw.remove_prefix(2);
    const std::optional<std::string> name = keep(raw);
    // An entry for which keep returns nothing or an empty name is dropped.
    if (!name || name->empty()) continue;
    const int mode = static_cast<int>(archive_entry_perm(e));
    Result<void> put;
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        // Folder entries are named with a trailing slash, which is added when the source name
        // lacks it.
        put = zip.folder(name->ends_with('/') ? *name : *name + "/");
        break;
      case AE_IFLNK:
        put = zip.link(*name, archive_entry_symlink(e) ? archive_entry_symlink(e) : "");
        break;
      case AE_IFREG: {
        std::string bytes;
        char buf[64 * 1024];
        for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) != 0;) {
          if (n < 0)
            return done(base::fail(Error(fmt::format("read {}: {}", raw, archiveError(a)))));
          bytes.append(buf, static_cast<std::size_t>(n));
        }
        // A given perm wins; otherwise the entry's own mode is used, and 0644 when that mode is 0.
        // For example, mode 0 becomes 0644 and mode 0700 stays 0700.
        put = zip.file(*name, perm.value_or(mode ? mode : 0644), bytes);
        break;
      }
      default:
        // Other kinds of entry, such as device nodes or FIFOs, are skipped without error.
        continue;
    }
    if (!put) return done(put);
  }
  return done({});
}

Result<void> writeOne(const fs::path& file, const fs::path& release, const std::string& platform,
                      const fs::path& program) {
  ZipOut zip(file);
  // The extension folder as the release holds it.
  MORVIKA_TRY(copyEntries(release, zip, [](std::string_view n) { return std::string(n); }));
  // For Windows, the downloaded file itself goes at the zip's top level, under the asset's file
  // name, with mode 0755.
  if (platform == "windows-amd64") {
    MORVIKA_TRY(zip.file(program.filename().string(), 0755, MORVIKA_TRY(sys::read_file(program))));
  } else if (platform == "darwin-universal") {
    // The macOS asset is itself an archive and is copied whole, keeping its entries and their
    // modes.
    MORVIKA_TRY(copyEntries(program, zip, [](std::string_view n) { return std::string(n); }));
  } else {
    // The .tar.gz holds the program and may hold more; the user runs the program.
    MORVIKA_TRY(copyEntries(
        program, zip,
        [](std::string_view n) -> std::optional<std::string> {
          if (n == "morvika-updater") return std::string(n);
          return std::nullopt;
        },
        0755));
  }
  return zip.close();
}

}  // namespace

Result<std::vector<fs::path>> WriteFirstInstall(const fs::path& out) {
  const fs::path downloads = out / "downloads";
  auto latest = sys::read_file(downloads / "latest.json");
  auto updater = sys::read_file(downloads / "updater.json");
  // A missing or unreadable document is not an error: nothing is written and an empty list is
  // returned.
  if (!latest || !updater) return std::vector<fs::path>{};
  feed::ExtRelease ext;
  feed::UpdaterRelease programs;
  MORVIKA_TRY(feed::decode(*latest, ext));
  MORVIKA_TRY(feed::decode(*updater, programs));

  const fs::path dir = out / "first-install";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(Error::os(ec, "create " + dir.string()));
  std::vector<fs::path> written;
  for (const auto& [platform, asset] : programs.Files) {
    const fs::path file = dir / (platform + ".zip");
    // Writing to file.tmp and renaming afterwards keeps a failed write from replacing the last
    // good zip; on failure, the partial temp file is removed.
    fs::path tmp = file;
    tmp += ".tmp";
    if (auto r = writeOne(tmp, published(out, ext.File), platform, published(out, asset.URL)); !r) {
      fs::remove(tmp, ec);
      return base::fail(base::wrap(fmt::format("first install for {}", platform), r.error()));
    }
    fs::rename(tmp, file, ec);
    if (ec) return base::fail(Error::os(ec, "rename " + tmp.string()));
    written.push_back(file);
  }
  // A platform no longer offered keeps no download of an old updater.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // stem drops only the last extension, so "windows-amd64.zip" is matched against the key
    // "windows-amd64". A leftover "x.zip.tmp" has extension ".tmp" and is not removed.
    const std::string platform = entry.path().stem().string();
    if (entry.path().extension() == ".zip" && !programs.Files.contains(platform))
      fs::remove(entry.path(), ec);
  }
  return written;
}

}  // namespace morvika::maker
