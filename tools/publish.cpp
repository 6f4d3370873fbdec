/*
 * Turns checked release inputs into signed documents and release files that never change, all
 * under an output folder. PublishExt unpacks an extension zip as the updater would and checks its
 * manifest. It then builds patches from earlier kept releases, an optional entry index and a
 * retired-file list, and writes latest.json. PublishUpdater checks each platform asset and writes
 * updater.json, while Resign and SetRollout re-read a signed document, restamp releasedAt,
 * optionally set rollout, and sign it again. Every document is decoded back with the updater's
 * decoder before signing; check_unchanged refuses a release file that would change, and write_all
 * writes the document last.
 */
#include "tools/publish.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "archive/indexmake.hpp"
#include "archive/patch.hpp"
#include "archive/patchmake.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#include "base/timefmt.hpp"
#include "build_settings.hpp"
#include "extcheck/version.hpp"
#include "feed/release.hpp"
#include "feed/signed.hpp"
#include "identity/identity.hpp"
#include "stage/stage.hpp"
#include "sys/fs.hpp"
#include "tools/firstinstall.hpp"
#include "tools/reloadcheck.hpp"
#include "tools/scratch.hpp"

namespace morvika::maker {

namespace fs = std::filesystem;
using base::json::Out;

namespace {

constexpr std::int64_t kMiB = 1'048'576;

Error refused(std::string_view why) {
  return Error(fmt::format("release refused: {}", why));
}

// Returns false on an empty string, so an empty part of a version fails.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty parts are kept: "1..2" gives "1", "", "2"; "1." gives "1", ""; and "" gives a single empty
// part. valid_updater_version therefore refuses each of these through all_digits.
std::vector<std::string_view> split_dots(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Out notes_array(const std::vector<std::string>& notes) {
  Out::Array a;
  for (const auto& n : notes)
    a.emplace_back(n);
  return Out(std::move(a));
}

using Files = std::vector<std::pair<fs::path, std::string_view>>;

// What one publication writes. A release file (an archive, its index, a patch, an asset)
// never changes once published: servers and caches keep it for good under its name.
struct Publication {
  Files release;
  Files records;  // the tool's own bookkeeping, rewritten each time
  fs::path doc;   // the signed document; its signature is doc + ".sig"
  // These are views into strings the caller owns, which must stay alive until write_all returns.
  std::string_view docBytes, sigBytes;
};

// Refuses a release file already published with other bytes.
Result<void> check_unchanged(const fs::path& out, const Files& release) {
  // A missing path passes, because it will simply be written. An existing one must match byte for
  // byte, and the error quotes both SHA-256 digests. Nothing is written here, so a refusal leaves
  // the output untouched.
  for (const auto& [path, bytes] : release) {
    auto kind = sys::kind_of(path.string());
    if (!kind) return base::fail(kind.error());
    if (*kind == sys::Kind::missing) continue;
    auto had = sys::read_file(path.string());
    if (!had) return base::fail(had.error());
    if (*had != bytes) {
      return base::fail(refused(fmt::format(
          "{} is already published with other bytes (sha256 {}, now {}); updaters that have "
          "it, and caches that keep it, would never see the change: publish a new version "
          "under a file name of its own",
          path.lexically_relative(out).generic_string(), base::sha256_hex(*had),
          base::sha256_hex(bytes))));
    }
  }
  return {};
}

// Writes every file of the publication through a temporary sibling and a rename: the release
// files and records first, then the signature, then the document, so a server live while
// this runs never serves a document naming a file not yet there. Their modification times
// keep that order a whole second apart (the files two seconds back, the signature one), so
// an upload that copies the oldest first, or compares whole seconds, keeps it too. A release
// file already there with these bytes is left as it is.
Result<void> write_all(const Publication& p, Written& written) {
  // Holds the paths written here, whose times are set back once all are in place; a release file
  // skipped as identical keeps its old time and is not reported in written.
  std::vector<fs::path> before;
  auto put = [&](const fs::path& path, std::string_view bytes) -> Result<void> {
    MORVIKA_TRY(sys::make_dirs(path.parent_path().string()));
    MORVIKA_TRY(sys::replace_file(path.string(), bytes, 0644));
    written.files.push_back(path);
    return {};
  };
  for (const auto& [path, bytes] : p.release) {
    // A read that fails, as for a file not there yet, falls through to writing it.
    if (auto had = sys::read_file(path.string()); had && *had == bytes) continue;
    MORVIKA_TRY(put(path, bytes));
    before.push_back(path);
  }
  // Records are always rewritten, even when their bytes are unchanged.
  for (const auto& [path, bytes] : p.records) {
    MORVIKA_TRY(put(path, bytes));
    before.push_back(path);
  }
  // Taken after the release files and records are written, so the document written last gets a
  // time at or after this one, while the others sit one and two seconds earlier.
  const auto now = fs::file_time_type::clock::now();
  auto back = [](const fs::path& path, fs::file_time_type t) -> Result<void> {
    std::error_code ec;
    fs::last_write_time(path, t, ec);
    if (ec) return base::fail(Error(fmt::format("set the time of {}", path.string()), {}, ec));
    return {};
  };
  for (const fs::path& path : before)
    MORVIKA_TRY(back(path, now - std::chrono::seconds(2)));
  fs::path sig = p.doc;
  sig += ".sig";
  // With no release files or records, as in resign, only the signature and the document are
  // written, still in this order.
  MORVIKA_TRY(put(sig, p.sigBytes));
  MORVIKA_TRY(back(sig, now - std::chrono::seconds(1)));
  MORVIKA_TRY(put(p.doc, p.docBytes));
  return {};
}

// A parsed JSON value as a value the writer takes; numbers must be integers.
Result<Out> to_out(const base::json::Value& v) {
  using Kind = base::json::Value::Kind;
  // Object members keep the order they were parsed in, so a document rebuilt by resign keeps its
  // key order. A number that int64() cannot give fails the whole conversion.
  switch (v.kind()) {
    case Kind::null:
      return Out();
    case Kind::boolean:
      return Out(MORVIKA_TRY(v.boolean()));
    case Kind::number:
      return Out(MORVIKA_TRY(v.int64()));
    case Kind::string:
      return Out(MORVIKA_TRY(v.string()));
    case Kind::array: {
      Out::Array a;
      MORVIKA_TRY(v.elements([&](const base::json::Value& e) -> Result<void> {
        a.push_back(MORVIKA_TRY(to_out(e)));
        return {};
      }));
      return Out(std::move(a));
    }
    case Kind::object: {
      Out::Object o;
      MORVIKA_TRY(v.members([&](std::string_view k, const base::json::Value& e) -> Result<void> {
        o.emplace_back(std::string(k), MORVIKA_TRY(to_out(e)));
        return {};
      }));
      return Out(std::move(o));
    }
  }
  // Reached only for a kind outside those handled above.
  return base::fail(Error("unknown JSON value"));
}

// The size of the regular file "morvika-updater" at the top of a gzip-compressed tar
// archive, which is what the Linux updater takes out of it.
Result<std::int64_t> tar_executable_size(std::string_view bytes) {
  ::archive* a = archive_read_new();
  // Only the gzip filter and the tar format are enabled, so any other archive fails to open or to
  // read.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader; every return below goes through it.
  auto done = [&](Result<std::int64_t> r) {
    archive_read_free(a);
    return r;
  };
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return done(base::fail(
        Error(fmt::format("not a gzip-compressed tar archive ({})", archive_error_string(a)))));
  }
  // Filter 0 is the outermost filter, so an uncompressed tar opens but fails here.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return done(base::fail(Error("not gzip-compressed; the updater reads .tar.gz only")));
  }
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated; any other status ends the scan as damage.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return done(base::fail(Error(fmt::format("damaged archive ({})", archive_error_string(a)))));
    }
    const char* name = archive_entry_pathname(e);
    const std::string_view n = name ? name : "";
    // Only a top-level entry counts, with or without a leading "./", and only if it is a regular
    // file and not a hard link; a deeper "bin/morvika-updater" is passed over. The first matching
    // entry decides the result.
    if ((n == "morvika-updater" || n == "./morvika-updater") &&
        archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr) {
      // A size of zero or less is refused rather than announced.
      if (archive_entry_size(e) <= 0) return done(base::fail(Error("morvika-updater is empty")));
      return done(archive_entry_size(e));
    }
  }
  return done(base::fail(Error("no regular file \"morvika-updater\" at the top of the archive")));
}

// The macOS asset: a zip holding the app bundle with its executable, named as this build's
// updater looks for them.
Result<void> check_bundle_zip(std::string_view bytes) {
  const identity::Identity& id = identity::current();
  // Builds the path inside the zip: the bundle folder, then Contents/MacOS, then the program name,
  // both taken from this build's identity.
  const std::string exe = fmt::format("{}/Contents/MacOS/{}", id.bundle_name, id.program_name);
  ::archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  auto done = [&](Result<void> r) {
    archive_read_free(a);
    return r;
  };
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return done(base::fail(Error(fmt::format("not a zip archive ({})", archive_error_string(a)))));
  }
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return done(base::fail(Error(fmt::format("damaged archive ({})", archive_error_string(a)))));
    }
    const char* name = archive_entry_pathname(e);
    std::string_view n = name ? name : "";
    // One leading "./" is dropped, so both ways of naming entries match.
    if (n.starts_with("./")) n.remove_prefix(2);
    // Only the executable's presence as a regular file is checked, not its size.
    if (n == exe && archive_entry_filetype(e) == AE_IFREG) return done({});
  }
  return done(base::fail(Error(fmt::format("no {} in the zip", base::quote(exe)))));
}

// Checks one asset for its platform and returns the size to announce: the updater takes
// it, plus 1 MiB, as the cap of the download and, on Linux, of the unpacked executable.
Result<std::int64_t> check_asset(std::string_view platform, std::string_view bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (size == 0) return base::fail(Error("the file is empty"));
  // Windows assets need only an MZ start and the macOS zip must hold the bundle's executable.
  // Every other key, both Linux ones included, is read as a .tar.gz.
  if (platform == "windows-amd64") {
    if (!bytes.starts_with("MZ"))
      return base::fail(Error("not a Windows executable (no MZ header)"));
    return size;
  }
  if (platform == "darwin-universal") {
    MORVIKA_TRY(check_bundle_zip(bytes));
    return size;
  }
  // For a 30 MiB archive whose executable unpacks to 80 MiB, the announced size is 80 MiB. The
  // updater's cap of 81 MiB then holds both the download and the executable.
  const std::int64_t exe = MORVIKA_TRY(tar_executable_size(bytes));
  // An executable larger than the archive by more than 1 MiB would be refused as too
  // large, so the announced size covers the executable too.
  return std::max(size, exe);
}

// The files the earlier releases (version → unpacked root) held and files lacks, each with
// every distinct digest it had: what a folder may still hold of an older release.
Result<std::map<std::string, std::set<std::string>>> retiredFiles(
    const std::map<std::string, std::string>& earlier,
    const std::vector<archive::TreeFile>& files) {
  std::set<std::string> now;
  for (const archive::TreeFile& f : files)
    now.insert(f.path);
  std::map<std::string, std::set<std::string>> out;
  // For example, a.js with digest X in 1.0 and Y in 1.1, and absent from files, comes out as a.js
  // → {X, Y}. A path that files still holds is never listed, whatever its older digests were.
  for (const auto& [version, oldRoot] : earlier) {
    // A tree that cannot be read fails the whole call.
    for (const archive::TreeFile& f : MORVIKA_TRY(archive::readTree(oldRoot))) {
      if (!now.contains(f.path)) out[f.path].insert(f.sha256);
    }
  }
  return out;
}

}  // namespace

bool valid_extension_version(std::string_view v) {
  return extcheck::validVersion(v);
}

Error browser_refusal(std::string_view what, const extcheck::Problem& p) {
  return Error(fmt::format("the browser would not load {} (rule {}): {}", what, p.rule, p.subject));
}

// Each dot-separated part must be a non-empty run of ASCII digits: "2.10.0" passes, while
// "2.1-rc", "2..1" and "" do not.
bool valid_updater_version(std::string_view v) {
  for (auto p : split_dots(v)) {
    if (!all_digits(p)) return false;
  }
  return true;
}

// Only letters, digits and . _ - + are allowed, and never "." or ".." alone, so a name can hold no
// slash and cannot climb out of its folder.
bool safe_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
}

bool known_platform(std::string_view key) {
  return key == "windows-amd64" || key == "darwin-universal" || key == "linux-amd64" ||
         key == "linux-arm64";
}

// Signs the file's bytes as read and writes the signature beside it as doc.sig with mode 0644,
// returning that path.
Result<fs::path> SignFile(const SigningKey& key, const fs::path& doc) {
  const std::string bytes = MORVIKA_TRY(sys::read_file(doc));
  const std::string sig = MORVIKA_TRY(key.sign(bytes));
  fs::path out = doc;
  out += ".sig";
  MORVIKA_TRY(sys::replace_file(out, sig, 0644));
  return out;
}

Result<Written> PublishExt(const SigningKey& key, const ExtRelease& r, const fs::path& out) {
  const std::string name = r.zip.filename().string();
  const std::string zip = MORVIKA_TRY(sys::read_file(r.zip));
  const auto size = static_cast<std::int64_t>(zip.size());
  // Refused before any unpacking, so an archive the updater would not download is checked no
  // further.
  if (size > stage::kReleaseDownloadLimit) {
    return base::fail(refused(fmt::format("{} is {} bytes; the updater downloads at most {} bytes",
                                          name, size, stage::kReleaseDownloadLimit)));
  }

  // Unpack a copy of exactly these bytes the way the updater does.
  auto scratch = MORVIKA_TRY(ScratchDir::make("morvika-release-"));
  const fs::path staged = scratch.path() / "ext.zip";
  // The exact bytes go to scratch, so Extract sees what a download would deliver.
  MORVIKA_TRY(sys::write_file(staged, zip));
  auto root = archive::Extract(staged.string(), (scratch.path() / "x").string());
  if (!root) {
    return base::fail(
        refused(fmt::format("the updater would not unpack {}: {}", name, root.error().text())));
  }
  // Used only in messages, as "<root folder>/manifest.json".
  const std::string rel = fs::path(*root).filename().string() + "/manifest.json";
  // Check yields a variant; only a Problem in it refuses the release.
  if (const auto checked = extcheck::Check(*root, settings::kExtensionID);
      const auto* p = std::get_if<extcheck::Problem>(&checked)) {
    return base::fail(refused(browser_refusal(name, *p).text()));
  }
  auto found = extcheck::ReadVersion(*root);
  if (!found) {
    return base::fail(refused(fmt::format("cannot read {}: {}", rel, found.error().text())));
  }
  // found is false when the manifest lacks the extension's key marker.
  if (!found->found) {
    return base::fail(refused(fmt::format(
        "{} does not carry the extension's key (marker {}); the updater would not recognise "
        "the release as its extension",
        rel, settings::kExtensionMarker)));
  }
  // The versions are compared as text, so "1.0" in the manifest and "1.0.0" as announced differ.
  if (found->version != r.version) {
    return base::fail(refused(fmt::format(
        "{} says version {} but the release is announced as {}; the updater accepts only the "
        "exact announced text",
        rel, base::quote(found->version), base::quote(r.version))));
  }
  // Computed from the unpacked root; it never refuses and is only carried into the result.
  const std::string reload = reload_warning(*root);

  // Patches from the latest releases published here before, newest first.
  const fs::path releases = out / "releases";
  const std::string rootName = fs::path(*root).filename().string();
  const std::vector<archive::TreeFile> files = MORVIKA_TRY(archive::readTree(*root));
  const std::string tree = archive::treeDigest(files);
  // The index that lets updaters fetch single entries; a zip whose files are not all plain
  // entries of their own gets none and is taken whole.
  const auto index = archive::MakeIndex(staged.string(), zip, rootName, files);
  std::vector<std::string> order;
  // order.txt lists one version per line, oldest first. Blank lines and this version are dropped
  // here, and this version is appended at the end below, so republishing makes it the newest. With
  // no order.txt, order stays empty and no patches are made.
  if (auto kept = sys::read_file((releases / "order.txt").string())) {
    for (std::string_view rest = *kept; !rest.empty();) {
      const auto eol = rest.find('\n');
      const std::string line(rest.substr(0, eol));
      if (!line.empty() && line != r.version) order.push_back(line);
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    }
  }
  // Every earlier release as the updater unpacks it; one no updater could take is left out.
  std::map<std::string, std::string> earlier;
  // A version whose kept zip is gone or no longer unpacks is left out of earlier, so it gets no
  // patch and adds no retired files.
  for (const std::string& v : order) {
    const fs::path oldZip = releases / (v + ".zip");
    if (!fs::exists(oldZip)) continue;
    if (auto oldRoot = archive::Extract(oldZip.string(), (scratch.path() / ("from-" + v)).string()))
      earlier.emplace(v, *oldRoot);
  }
  // Uses every earlier release, not only those patched from, so a file removed several versions
  // back stays listed.
  const auto retired = MORVIKA_TRY(retiredFiles(earlier, files));
  struct Made {
    std::string from, name, bytes;
  };
  std::vector<Made> patches;
  // Walks newest first from the end of order. A negative r.patches means none, and a skipped
  // version does not count toward the limit.
  for (auto it = order.rbegin();
       it != order.rend() && patches.size() < static_cast<std::size_t>(std::max(r.patches, 0));
       ++it) {
    const auto oldRoot = earlier.find(*it);
    if (oldRoot == earlier.end()) continue;  // an earlier release no updater could take
    std::string patch =
        MORVIKA_TRY(archive::MakePatch(oldRoot->second, *root, *it, r.version, rootName));
    // A patch of half the zip's size or more is dropped: for a 1,000,000-byte zip, a 500,000-byte
    // patch is dropped and a 499,999-byte one kept.
    if (patch.size() * 2 >= zip.size()) continue;  // the zip serves as well
    // Each patch file is named <from>-to-<version>.patch.
    patches.push_back({*it, fmt::format("{}-to-{}.patch", *it, r.version), std::move(patch)});
  }
  order.push_back(r.version);
  std::string orderText;
  for (const std::string& v : order)
    orderText += v + "\n";

  const std::string file = "/downloads/" + name;
  const std::string sha = base::sha256_hex(zip);
  Out::Array offered;
  for (const Made& p : patches) {
    offered.emplace_back(Out::Object{{"from", p.from},
                                     {"file", "/downloads/patches/" + p.name},
                                     {"sha256", base::sha256_hex(p.bytes)},
                                     {"size", static_cast<std::int64_t>(p.bytes.size())}});
  }
  // Members are written in this order; "index" and "retired" are added only when present, and
  // "rollout" always comes last.
  Out::Object record({
      {"version", r.version},
      {"minVersion", r.min_version},
      {"file", file},
      {"sha256", sha},
      {"size", size},
      {"releasedAt", r.released_at},
      {"notes", notes_array(r.notes)},
      {"tree", tree},
      {"patches", Out(std::move(offered))},
  });
  const std::string indexName = name + ".index";
  if (index) {
    record.emplace_back("index", Out::Object{{"file", "/downloads/" + indexName},
                                             {"sha256", base::sha256_hex(*index)},
                                             {"size", static_cast<std::int64_t>(index->size())}});
  }
  if (!retired.empty()) {
    Out::Object list;
    // Paths come sorted from the map and each path's digests sorted from its set, so the same
    // inputs always encode to the same bytes.
    for (const auto& [path, sums] : retired) {
      Out::Array a;
      for (const std::string& sum : sums)
        a.emplace_back(sum);
      list.emplace_back(path, Out(std::move(a)));
    }
    record.emplace_back("retired", Out(std::move(list)));
  }
  record.emplace_back("rollout", r.rollout);
  const std::string doc = base::json::encode_indent(Out(std::move(record)));
  // The check comes before signing. The message gives the retired count because that list grows
  // with the files earlier releases held.
  if (static_cast<std::int64_t>(doc.size()) > feed::kDocumentMax) {
    return base::fail(refused(fmt::format(
        "latest.json would be {} bytes; updaters read at most {} (its \"retired\" list names "
        "{} files earlier releases had)",
        doc.size(), feed::kDocumentMax, retired.size())));
  }

  // Read the document back with the updater's own decoder and checks.
  feed::ExtRelease back;
  // Decoding with the updater's own code catches a record it could not read; the required fields
  // and the file address are then checked on what it decoded.
  if (auto d = feed::decode(doc, back); !d) return base::fail(refused(d.error().text()));
  if (back.Version.empty() || back.File.empty() || back.Sha256.size() != 64) {
    return base::fail(refused("latest.json lacks version, file or a 64-digit sha256"));
  }
  if (auto u = feed::ResolveURL(back.File); !u) {
    return base::fail(refused(fmt::format("file address {}: {}", back.File, u.error().text())));
  }

  const fs::path downloads = out / "downloads";
  Publication pub;
  const fs::path kept = releases / (r.version + ".zip");
  // The kept copy first: a version published before is named as such.
  pub.release = {{kept, zip}, {downloads / name, zip}};
  if (index) pub.release.emplace_back(downloads / indexName, *index);
  for (const Made& p : patches)
    pub.release.emplace_back(downloads / "patches" / p.name, p.bytes);
  // Runs before anything is written, so a refusal leaves the output as it was.
  MORVIKA_TRY(check_unchanged(out, pub.release));
  Written w;
  w.reload_warning = reload;
  // The kept copy exists and, since check_unchanged passed, holds these same bytes.
  if (sys::read_file(kept.string()).has_value()) {
    // Published before with these very bytes: nothing to do when the document announces
    // them, and never a document taking updaters back to an older release.
    feed::ExtRelease current;
    // When latest.json cannot be read or decoded, both checks are skipped and the release is
    // published again.
    if (auto had = sys::read_file((downloads / "latest.json").string());
        had && feed::decode(*had, current)) {
      // With the same version and digest, nothing is written, WriteFirstInstall included, and the
      // present document is returned.
      if (current.Version == r.version && current.Sha256 == sha) {
        w.unchanged = true;
        w.document = *had;
        return w;
      }
      // Only a higher announced version refuses; the same version with another digest falls
      // through and is announced again.
      if (extcheck::CompareVersions(current.Version, r.version) > 0) {
        return base::fail(refused(fmt::format(
            "{} was published before and latest.json now announces {}; updaters never go back "
            "to a lower version",
            r.version, current.Version)));
      }
    }
  }
  // Signs the exact bytes that will be written as latest.json.
  const std::string sig = MORVIKA_TRY(key.sign(doc));
  // order.txt is rewritten by every publication that gets this far.
  pub.records = {{releases / "order.txt", orderText}};
  pub.doc = downloads / "latest.json";
  pub.docBytes = doc;
  pub.sigBytes = sig;
  w.document = doc;
  MORVIKA_TRY(write_all(pub, w));
  for (fs::path& f : MORVIKA_TRY(WriteFirstInstall(out)))
    w.files.push_back(std::move(f));
  return w;
}

Result<Written> PublishUpdater(const SigningKey& key, const UpdaterRelease& r,
                               const fs::path& out) {
  struct Checked {
    std::string platform;
    std::string name;
    std::string bytes;
    std::int64_t size;
  };
  std::vector<Checked> assets;
  std::set<std::string> names;
  for (const auto& [platform, path] : r.assets) {
    const std::string name = path.filename().string();
    // Names must differ because every asset lands in the same downloads/updater/<version>/ folder.
    if (!names.insert(name).second) {
      return base::fail(refused(fmt::format("two assets are named {}", base::quote(name))));
    }
    std::string bytes = MORVIKA_TRY(sys::read_file(path));
    auto size = check_asset(platform, bytes);
    if (!size) {
      return base::fail(
          refused(fmt::format("{} asset {}: {}", platform, path.string(), size.error().text())));
    }
    assets.push_back({platform, name, std::move(bytes), *size});
  }

  const std::string dir = "/downloads/updater/" + r.version + "/";
  // The map sorts entries by platform key, so the document lists the files in that order.
  std::map<std::string, Out> files;  // sorted by platform key
  for (const auto& a : assets) {
    files.emplace(a.platform, Out(Out::Object{{"url", dir + a.name},
                                              {"sha256", base::sha256_hex(a.bytes)},
                                              {"size", a.size}}));
  }
  Out::Object files_obj(files.begin(), files.end());
  const std::string doc = base::json::encode_indent(Out(Out::Object{
      {"version", r.version},
      {"releasedAt", r.released_at},
      {"notes", notes_array(r.notes)},
      {"files", Out(std::move(files_obj))},
  }));

  feed::UpdaterRelease back;
  // The document is decoded back with the updater's decoder. Each asset must then have an entry
  // with a URL, a 64-digit digest and an address that ResolveURL accepts.
  if (auto d = feed::decode(doc, back); !d) return base::fail(refused(d.error().text()));
  for (const auto& a : assets) {
    auto it = back.Files.find(a.platform);
    if (it == back.Files.end() || it->second.URL.empty() || it->second.Sha256.size() != 64) {
      return base::fail(refused(fmt::format("updater.json lacks a usable {} entry", a.platform)));
    }
    if (auto u = feed::ResolveURL(it->second.URL); !u) {
      return base::fail(refused(fmt::format("address {}: {}", it->second.URL, u.error().text())));
    }
  }

  const std::string sig = MORVIKA_TRY(key.sign(doc));
  const fs::path downloads = out / "downloads";
  Publication pub;
  // Only the assets and the document with its signature are written; there are no records and no
  // kept copy.
  for (const auto& a : assets) {
    pub.release.emplace_back(downloads / "updater" / r.version / a.name, a.bytes);
  }
  MORVIKA_TRY(check_unchanged(out, pub.release));
  pub.doc = downloads / "updater.json";
  pub.docBytes = doc;
  pub.sigBytes = sig;
  Written w;
  w.document = doc;
  MORVIKA_TRY(write_all(pub, w));
  for (fs::path& f : MORVIKA_TRY(WriteFirstInstall(out)))
    w.files.push_back(std::move(f));
  return w;
}

namespace {

Result<Written> resign(const SigningKey& key, const fs::path& out, std::string_view doc,
                       std::string_view released_at, std::optional<int> rollout,
                       std::chrono::system_clock::time_point now) {
  // Only these two names are accepted, so doc cannot point at any other file.
  if (doc != "latest.json" && doc != "updater.json") {
    return base::fail(refused(fmt::format("{} is not latest.json or updater.json", doc)));
  }
  const fs::path path = out / "downloads" / std::string(doc);
  const std::string bytes = MORVIKA_TRY(sys::read_file(path));
  fs::path sig_path = path;
  sig_path += ".sig";
  // Both the document and its signature must be readable; if either is missing, the call fails
  // here.
  const std::string old_sig = MORVIKA_TRY(sys::read_file(sig_path));
  const std::string own[] = {key.public_key()};
  // Verified against this key alone, so a document signed by another key, or changed since
  // signing, is refused before anything is rewritten.
  if (auto v = feed::Verify(bytes, old_sig, own); !v) {
    return base::fail(
        refused(fmt::format("{} is not signed by this key: {}", path.string(), v.error().text())));
  }

  Out::Object record;
  std::string previous;
  // Members are copied one by one in their order, and trailing text is refused. previous keeps
  // releasedAt only when it is a string and otherwise stays empty; rollout is replaced only when a
  // share was given.
  MORVIKA_TRY(base::json::parse(
      bytes, base::json::Trailing::reject, [&](const base::json::Value& v) -> Result<void> {
        return v.members([&](std::string_view k, const base::json::Value& e) -> Result<void> {
          Out value = MORVIKA_TRY(to_out(e));
          if (k == "releasedAt") {
            previous = e.kind() == base::json::Value::Kind::string ? MORVIKA_TRY(e.string()) : "";
          }
          if (k == "rollout" && rollout) value = Out(*rollout);
          record.emplace_back(std::string(k), std::move(value));
          return {};
        });
      }));
  const auto before = base::parse_instant(previous);
  std::string stamp(released_at);
  if (stamp.empty()) {
    // Now, or a second after the document's own time when the clock is not past it yet (a
    // change made within the second of the last), as far as kMostAheadOfClock: a document
    // dated further ahead was dated wrongly and takes the clock's time.
    auto at = std::chrono::floor<std::chrono::seconds>(now);  // the stamp's own precision
    // For example, a previous stamp of 12:00:05 with now at 12:00:05.4 floors to 12:00:05, which
    // is not past it. The stamp then becomes 12:00:06 if that lies within now plus
    // kMostAheadOfClock, and otherwise stays 12:00:05.
    if (const auto was = base::parse_rfc3339(previous); was && at <= *was) {
      const auto next = std::chrono::floor<std::chrono::seconds>(*was) + std::chrono::seconds(1);
      if (next <= now + kMostAheadOfClock) at = next;
    }
    stamp = base::rfc3339_local(at);
  }
  // released_at now views stamp, which lives until the function returns.
  released_at = stamp;
  // Every releasedAt member takes the new stamp.
  for (auto& [k, value] : record) {
    if (k == "releasedAt") value = Out(stamp);
  }
  const auto after = base::parse_instant(released_at);
  if (!after) return base::fail(refused(fmt::format("{} is not an RFC 3339 time", released_at)));
  // Whole seconds since the epoch of now plus kMostAheadOfClock; an old stamp at or past this
  // counts as dated ahead.
  const long long aheadOfNow =
      std::chrono::floor<std::chrono::seconds>(now + kMostAheadOfClock).time_since_epoch().count();
  const bool datedAhead = before && before->secs >= aheadOfNow;
  // Unless the old stamp was dated ahead, the new one must be strictly later, so the same stamp
  // twice is refused. An old stamp that does not parse imposes no order.
  if (before && !(*before < *after) && !datedAhead) {
    return base::fail(refused(fmt::format(
        "the new releasedAt {} must be later than the document's {}", released_at, previous)));
  }
  if (!before) record.emplace_back("releasedAt", std::string(released_at));
  // A rollout share is added at the end when the document had none.
  if (rollout && std::none_of(record.begin(), record.end(),
                              [](const auto& m) { return m.first == "rollout"; })) {
    record.emplace_back("rollout", *rollout);
  }

  // The document is rebuilt with encode_indent, signed, and written with its signature; release
  // files are not touched.
  const std::string signed_doc = base::json::encode_indent(Out(std::move(record)));
  const std::string sig = MORVIKA_TRY(key.sign(signed_doc));
  Written w;
  w.document = signed_doc;
  w.released_at = stamp;
  Publication pub;
  pub.doc = path;
  pub.docBytes = signed_doc;
  pub.sigBytes = sig;
  MORVIKA_TRY(write_all(pub, w));
  return w;
}

}  // namespace

Result<Written> Resign(const SigningKey& key, const fs::path& out, std::string_view doc,
                       std::string_view released_at, std::chrono::system_clock::time_point now) {
  // Resigning leaves rollout as it was.
  return resign(key, out, doc, released_at, std::nullopt, now);
}

Result<Written> SetRollout(const SigningKey& key, const fs::path& out, int share,
                           std::string_view released_at) {
  // Shares outside 0 to 100 are refused before any file is read.
  if (share < 0 || share > 100) {
    return base::fail(refused(fmt::format("rollout {} is not a share from 0 to 100", share)));
  }
  // Always works on latest.json, using the system clock's current time.
  return resign(key, out, "latest.json", released_at, share, std::chrono::system_clock::now());
}

}  // namespace morvika::maker
