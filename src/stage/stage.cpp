// Staging of the release: a patch applied to a copy of a folder's files, the files the folders
// hold with the zip entries they lack fetched by ranges, or one download of the whole zip
// unpacked, under dataDir/"work" (either download resumed from
// dataDir/"download" when an earlier run was cut short), and the check that the staged
// extension is ours, carries the announced version and would load in the browser.
#include "stage/stage.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "archive/extract.hpp"
#include "archive/patch.hpp"
#include "base/path.hpp"
#include "build_settings.hpp"
#include "extcheck/extcheck.hpp"
#include "extcheck/version.hpp"
#include "feed/signed.hpp"
#include "net/download.hpp"
#include "net/ranges.hpp"
#include "stage/byranges.hpp"
#include "sys/fs.hpp"

namespace morvika::stage {

namespace {

// The staged extension must be ours and carry the announced version.
Result<void> checkStaged(const std::string& root, const feed::ExtRelease& release,
                         extcheck::Facts& facts) {
  // A release without the extension's marker is named as such before the browser's rules
  // speak: those would only say that its key is missing or another's.
  auto unpacked = extcheck::ReadVersion(root);
  if (!unpacked || !unpacked->found) {
    return base::fail(base::wrapw(Sentinel::verify, "새 판 manifest.json 에 Morvika 키가 없음"));
  }

  // What the browser would refuse never reaches a folder.
  extcheck::Checked checked = extcheck::Check(root, settings::kExtensionID);
  if (const auto* p = std::get_if<extcheck::Problem>(&checked)) {
    return base::fail(base::wrapw(Sentinel::verify, LoadRefusal(*p)));
  }
  facts = std::get<extcheck::Facts>(checked);

  if (unpacked->version != release.Version) {
    return base::fail(
        base::wrapw(Sentinel::verify, fmt::format("새 판 버전 {} 가 latest.json {} 와 다름",
                                                  unpacked->version, release.Version)));
  }
  return {};
}

// Stages the release from a patch against one of the folders about to be updated. A failure
// on the way to the server (the next run continues the download) is a network error; any
// other failure only says why the whole zip must serve. from is the folder the patch starts
// from.
Result<std::string> viaPatch(std::stop_token stop, const net::Transfer& transfer,
                             const feed::ExtRelease& release, const std::vector<Source>& sources,
                             const Resolve& resolve, const std::string& staging,
                             const std::string& partial, std::string& from, extcheck::Facts& facts,
                             transaction::Removed& removed) {
  if (release.Tree.size() != 64) return base::fail(Error("the release names no tree digest"));
  const feed::Patch* patch = nullptr;
  const Source* source = nullptr;
  for (const Source& s : sources) {
    for (const feed::Patch& p : release.Patches) {
      if (!patch && !s.version.empty() && p.From == s.version) patch = &p, source = &s;
    }
  }
  if (!patch) return base::fail(Error("no patch starts from a version these folders hold"));
  from = patch->From;
  if (patch->Size <= 0 || patch->Size > kReleaseDownloadLimit || patch->Sha256.size() != 64) {
    return base::fail(Error(fmt::format("the patch from {} is described badly", patch->From)));
  }
  const std::string address = MORVIKA_TRY(resolve(patch->File));
  const std::string file = base::join_host({staging, "ext.patch"});
  if (auto got =
          net::DownloadLimit(stop, transfer, address, patch->Sha256, file, patch->Size, partial);
      !got) {
    // A patch not on the server yet leaves the other ways.
    if (net::NotYetAvailable(got.error())) return base::fail(Error(got.error().text()));
    if (base::is(got.error(), Sentinel::network) || stop.stop_requested()) {
      return base::fail(base::wrapw(Sentinel::network, got.error()));
    }
    return base::fail(std::move(got).error());
  }
  std::vector<std::string> gone;
  auto root = archive::applyPatch(file, source->folder, base::join_host({staging, "x"}),
                                  release.Tree, archive::kUnpackBudget, &gone);
  (void)sys::remove_file(file);
  if (!root) return root;
  MORVIKA_TRY(checkStaged(*root, release, facts));
  removed = transaction::Removed{patch->From, std::move(gone), {}};
  return root;
}

// Stages the release from the files the folders hold and the zip entries they lack, fetched
// by ranges; failures as viaPatch's.
Result<std::string> viaRanges(std::stop_token stop, const net::Transfer& transfer,
                              const feed::ExtRelease& release, const std::vector<Source>& sources,
                              const Resolve& resolve, const std::string& staging,
                              const std::string& entries, RangeStaged& ranged,
                              extcheck::Facts& facts) {
  // Folders at one version hold the same files but for a person's own edits: the first of
  // each version is read for copies, not every one.
  std::vector<std::string> folders;
  std::set<std::string_view> versions;
  for (const Source& s : sources) {
    if (versions.insert(s.version).second) folders.push_back(s.folder);
  }
  ranged = MORVIKA_TRY(stageByRanges(stop, transfer, release, folders, staging, entries, resolve));
  MORVIKA_TRY(checkStaged(ranged.root, release, facts));
  return ranged.root;
}

}  // namespace

std::string LoadRefusal(const extcheck::Problem& p) {
  return fmt::format("브라우저가 읽지 않을 새 판 (규칙 {}): {}", p.rule, p.subject);
}

Result<std::string> fetch(std::stop_token stop, const net::Transfer& transfer,
                          const feed::ExtRelease& release, const std::string& dataDir,
                          std::function<void()>& cleanup, Staged& staged,
                          const std::vector<Source>& sources, const Noted& noted,
                          const Resolve& resolve) {
  staged = {};
  const auto note = [&](std::string text) {
    staged.note = std::move(text);
    if (noted) noted(staged);
  };
  const std::string staging = base::join_host({dataDir, "work"});
  cleanup = [staging] {
    // Best effort: a staging folder left behind is deleted before the next use.
    (void)sys::remove_all(staging);
  };

  (void)sys::remove_all(staging);  // a failure here shows up when the folder is made
  if (auto made = sys::make_dirs(staging); !made) {
    return base::fail(base::wrapw(Sentinel::write, made.error()));
  }

  // A download cut short waits outside the staging folder for the next run to resume it.
  const std::string kept = base::join_host({dataDir, "download"});
  const bool keep = static_cast<bool>(sys::make_dirs(kept));
  const auto partialFor = [&](std::string_view name) {
    return keep ? base::join_host({kept, std::string(name)}) : std::string();
  };
  const auto settled = [&] {
    // Nothing is left to resume: the folder goes when it is empty.
    std::error_code ec;
    std::filesystem::remove(sys::path_of(kept), ec);
  };

  // A release that offers a patch or an index says in the log which way it came, and why.
  const bool offersIndex = !release.Index.File.empty();
  std::string why;  // why the ways tried so far did not serve
  if (!release.Patches.empty()) {
    staged.way = Way::kPatch;
    std::string from;
    auto root = viaPatch(stop, transfer, release, sources, resolve, staging,
                         partialFor("patch.part"), from, staged.facts, staged.removed);
    if (root) {
      settled();
      note(fmt::format("release {}: patch from {}", release.Version, from));
      return root;
    }
    if (base::is(root.error(), Sentinel::network)) {
      // The next run continues the patch.
      note(fmt::format("release {}: patch from {} cut short: {}", release.Version, from,
                       root.error().text()));
      return root;
    }
    why = root.error().text();
    (void)sys::remove_all(base::join_host({staging, "x"}));
  } else if (offersIndex) {
    why = "the release offers no patch";
  }

  // Entries fetched by ranges in a run cut short wait here for the next one.
  const std::string entries =
      keep ? base::join_host({kept, "ranges"}) : base::join_host({staging, "ranges"});
  if (offersIndex) {
    staged.way = Way::kRanges;
    RangeStaged ranged;
    auto root = viaRanges(stop, transfer, release, sources, resolve, staging, entries, ranged,
                          staged.facts);
    if (root) {
      (void)sys::remove_all(entries);
      settled();
      note(fmt::format("release {}: ranges, {} of {} files fetched, {} bytes in {} {}{}: {}",
                       release.Version, ranged.fetched, ranged.files, ranged.wire.bytes,
                       ranged.wire.requests, ranged.wire.requests == 1 ? "request" : "requests",
                       net::refusalNote(ranged.wire), why));
      return root;
    }
    if (base::is(root.error(), Sentinel::network)) {
      note(fmt::format("release {}: ranges cut short: {}", release.Version, root.error().text()));
      return root;
    }
    why = fmt::format("{}; {}", why, root.error().text());
    (void)sys::remove_all(base::join_host({staging, "x"}));
  }
  (void)sys::remove_all(entries);  // the whole zip needs none
  staged.way = Way::kWholeZip;
  if (!why.empty()) note(fmt::format("release {}: whole zip: {}", release.Version, why));

  const std::string address = MORVIKA_TRY(resolve(release.File));
  const std::string archive = base::join_host({staging, "ext.zip"});
  const std::string partial = partialFor("ext.zip.part");
  MORVIKA_TRY(net::DownloadLimit(stop, transfer, address, release.Sha256, archive,
                                 kReleaseDownloadLimit, partial));
  settled();

  const std::string root = MORVIKA_TRY(archive::Extract(archive, base::join_host({staging, "x"})));
  // Unpacked, the archive is needed no more; gone before the folders are flushed, its bytes
  // need never reach the disk.
  (void)sys::remove_file(archive);

  MORVIKA_TRY(checkStaged(root, release, staged.facts));
  return root;
}

}  // namespace morvika::stage
