/*
 * Packs an unpacked extension folder into a release zip. PackExt first runs the extension check
 * and reads the manifest's version. It then takes the sorted item list from list_tree and writes
 * each item under morvika-extension/ into a .tmp zip. That zip is renamed over the target only
 * once the archive has been closed. The returned Packed carries the version, the number of files
 * written and reload_warning's result.
 */
#include "tools/pack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "extcheck/version.hpp"
#include "sys/fs.hpp"
#include "tools/publish.hpp"
#include "tools/reloadcheck.hpp"

namespace morvika::maker {

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string rel;  // generic form, "/" separated
  bool folder;
};

// Walks dir recursively without following links. Any symbolic link or special file stops the walk
// with an error, and only a root-level morvika-updater.json is left out.
Result<std::vector<Item>> list_tree(const fs::path& dir) {
  std::vector<Item> items;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return base::fail(Error::os(ec, "read " + dir.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(Error::os(ec, "read " + dir.string()));
    const auto& entry = *it;
    const std::string rel = entry.path().lexically_relative(dir).generic_string();
    const auto status = entry.symlink_status(ec);
    if (ec) return base::fail(Error::os(ec, "stat " + entry.path().string()));
    if (fs::is_symlink(status)) {
      return base::fail(
          Error(fmt::format("{} is a symbolic link; the updater refuses links in a release", rel)));
    }
    if (fs::is_directory(status)) {
      items.push_back({rel, true});
    } else if (fs::is_regular_file(status)) {
      if (rel == "morvika-updater.json") continue;
      items.push_back({rel, false});
    } else {
      return base::fail(Error(fmt::format("{} is neither a file nor a folder", rel)));
    }
  }
  // Sorting by relative path puts a folder before what it holds, since "a" sorts before "a/b", and
  // gives the zip the same order on every run.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });
  return items;
}

}  // namespace

Result<Packed> PackExt(const fs::path& dir, const fs::path& zip) {
  if (const auto checked = extcheck::Check(dir.string(), settings::kExtensionID);
      const auto* p = std::get_if<extcheck::Problem>(&checked)) {
    return base::fail(browser_refusal(dir.string(), *p));
  }
  auto v = extcheck::ReadVersion(dir.string());
  if (!v) return base::fail(v.error());
  // When ReadVersion reports found as false, packing stops before any zip is written.
  if (!v->found) {
    return base::fail(
        Error(fmt::format("{}/manifest.json does not carry the extension's key", dir.string())));
  }
  const auto items = MORVIKA_TRY(list_tree(dir));

  fs::path tmp = zip;
  tmp += ".tmp";
  ::archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  // Every failure after the writer exists frees it and removes the .tmp file, so no partial zip is
  // left behind.
  auto fail_with = [&](std::string what) {
    Error e(fmt::format("{}: {}", what, archive_error_string(a) ? archive_error_string(a) : ""));
    archive_write_free(a);
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::fail(std::move(e));
  };
  if (archive_write_open_filename(a, tmp.c_str()) != ARCHIVE_OK)
    return fail_with("create " + tmp.string());

  // files starts at 0 and counts only regular files, not folders.
  Packed packed{v->version, 0, reload_warning(dir)};
  archive_entry* e = archive_entry_new();
  for (const auto& item : items) {
    archive_entry_clear(e);
    std::string name = "morvika-extension/" + item.rel;
    std::string bytes;
    // Folders get a trailing slash, mode 0755 and no size; files are read whole and given mode
    // 0644.
    if (item.folder) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      name += "/";
    } else {
      auto r = sys::read_file(dir / item.rel);
      if (!r) {
        archive_entry_free(e);
        archive_write_free(a);
        std::error_code ec;
        fs::remove(tmp, ec);
        return base::fail(r.error());
      }
      bytes = std::move(*r);
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
      ++packed.files;
    }
    archive_entry_set_pathname(e, name.c_str());
    std::error_code ec;
    // Each entry keeps its source's modification time in whole seconds; when that time cannot be
    // read, the entry's time is left unset after the clear.
    const auto mtime = fs::last_write_time(dir / item.rel, ec);
    if (!ec) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::file_clock::to_sys(mtime).time_since_epoch());
      archive_entry_set_mtime(e, secs.count(), 0);
    }
    if (archive_write_header(a, e) != ARCHIVE_OK ||
        (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) !=
                               static_cast<la_ssize_t>(bytes.size()))) {
      archive_entry_free(e);
      return fail_with("write " + name);
    }
  }
  archive_entry_free(e);
  if (archive_write_close(a) != ARCHIVE_OK) return fail_with("finish " + tmp.string());
  archive_write_free(a);

  std::error_code ec;
  // The rename runs only after archive_write_close has succeeded, so an existing zip is replaced
  // by a complete one or not at all.
  fs::rename(tmp, zip, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return base::fail(Error::os(ec, "rename " + tmp.string()));
  }
  return packed;
}

}  // namespace morvika::maker
