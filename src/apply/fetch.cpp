// Staging of the release: one download into dataDir/"work" (resumed from dataDir/"download"
// when an earlier run was cut short), one unpacked copy beside it, and the check that the
// unpacked extension is ours and carries the announced version.
#include <fmt/format.h>

#include <filesystem>

#include "apply/download.hpp"
#include "apply/extract.hpp"
#include "apply/version.hpp"
#include "base/path.hpp"
#include "manifest/manifest.hpp"
#include "sys/fs.hpp"

namespace morvika::apply {

std::function<Result<std::string>(std::string_view)> resolveURL = [](std::string_view file) {
  return manifest::ResolveURL(file);
};

Result<std::string> fetch(std::stop_token stop, net::Client& client,
                          const manifest::ExtRelease& release, const std::string& dataDir,
                          std::function<void()>& cleanup) {
  const std::string staging = base::join_host({dataDir, "work"});
  cleanup = [staging] {
    // Best effort: a staging folder left behind is deleted before the next use.
    (void)sys::remove_all(staging);
  };

  (void)sys::remove_all(staging);  // a failure here shows up when the folder is made
  if (auto made = sys::make_dirs(staging); !made) {
    return base::fail(base::wrapw(Sentinel::write, made.error()));
  }

  const std::string address = MORVIKA_TRY(resolveURL(release.File));
  const std::string archive = base::join_host({staging, "ext.zip"});
  // A download cut short waits outside the staging folder for the next run to resume it.
  const std::string kept = base::join_host({dataDir, "download"});
  const std::string partial =
      sys::make_dirs(kept) ? base::join_host({kept, "ext.zip.part"}) : std::string();
  MORVIKA_TRY(DownloadLimit(stop, client, address, release.Sha256, archive, kReleaseDownloadLimit,
                            partial));
  {
    // Nothing is left to resume: the folder goes when it is empty.
    std::error_code ec;
    std::filesystem::remove(sys::path_of(kept), ec);
  }

  const std::string root = MORVIKA_TRY(Extract(archive, base::join_host({staging, "x"})));
  // Unpacked, the archive is needed no more; gone before the folders are flushed, its bytes
  // need never reach the disk.
  (void)sys::remove_file(archive);

  auto unpacked = ReadVersion(root);
  if (!unpacked || !unpacked->found) {
    return base::fail(base::wrapw(Sentinel::verify, "새 판 manifest.json 에 Morvika 키가 없음"));
  }
  if (unpacked->version != release.Version) {
    return base::fail(
        base::wrapw(Sentinel::verify, fmt::format("새 판 버전 {} 가 latest.json {} 와 다름",
                                                  unpacked->version, release.Version)));
  }
  return root;
}

}  // namespace morvika::apply
