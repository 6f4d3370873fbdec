// The installed copy: where it lives, copying the running program there, removing it, and
// replacing a file or folder that may be in use.
#include <filesystem>

#include <fmt/format.h>

#include "base/path.hpp"
#include "base/trim.hpp"
#include "build_settings.hpp"
#include "identity/identity.hpp"
#include "platform/platform.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"
#include "state/state.hpp"
#include "sys/atomic_file.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"

namespace morvika::selfupdate {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

std::string dirOf(const std::string& path) {
  const std::string parent = sys::parent_of(path);
  return parent.empty() ? "." : base::clean_host(parent);
}

std::string baseOf(const std::string& path) {
  if (path.empty()) return ".";
  return sys::text_of(sys::path_of(base::clean_host(path)).filename());
}

Result<void> removeOne(const std::string& path) {
  std::error_code ec;
  fs::remove(sys::path_of(path), ec);
  if (ec) return base::fail(Error::os(ec, "remove " + path));
  return {};
}

Result<void> removeTree(const std::string& path) {
  return sys::remove_all(path);
}

bool statOK(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(sys::path_of(path), ec);
  return !ec && st.type() != fs::file_type::not_found;
}

Result<void> renamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(sys::path_of(from), sys::path_of(to), ec);
  if (ec) return base::fail(Error::os(ec, fmt::format("rename {} {}", from, to)));
  return {};
}

}  // namespace detail

namespace {

// Symbolic links resolved; the path unchanged when that fails.
std::string resolved(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(sys::path_of(path), ec);
  return ec ? path : sys::text_of(p);
}

}  // namespace

Self New(sys::World world, std::shared_ptr<net::Client> client) {
  Self s;
  s.world = std::move(world);
  s.world.exec = runCmd;
  s.HTTP = std::move(client);
  s.Current = std::string(settings::kVersion);
  s.TeamID = std::string(settings::kTeamID);
  return s;
}

Result<void> runCmd(const std::string& program, const std::vector<std::string>& args) {
  auto r = sys::run_process(program, args, sys::Capture::combined);
  if (!r) {
    return base::fail(Error(fmt::format("{}: {} ", baseOf(program), r.error().text()),
                            Sentinel::none, r.error().code()));
  }
  if (r->ok()) return {};
  return base::fail(
      Error(fmt::format("{}: {} {}", baseOf(program), r->failure, base::trim_space(r->output))));
}

bool samePath(std::string_view goos, const std::string& a, const std::string& b) {
  const std::string ca = base::clean_for(goos, resolved(a));
  const std::string cb = base::clean_for(goos, resolved(b));
  if (goos == "windows" || goos == "darwin") return equalFold(ca, cb);
  return ca == cb;
}

std::string bundleOf(const std::string& exe) {
  const std::string dir = dirOf(exe);
  const std::string contents = dirOf(dir);
  const std::string bundle = dirOf(contents);
  if (baseOf(dir) == "MacOS" && baseOf(contents) == "Contents" && bundle.ends_with(".app")) {
    return bundle;
  }
  return "";
}

Result<void> copyExe(const std::string& src, const std::string& dst, std::string_view goos) {
  MORVIKA_TRY(sys::make_dirs(dirOf(dst)));
  // A name of this writer's own: another process preparing a copy at the same moment must
  // not write into the same file.
  // It is written, flushed and given its permission before anything is renamed.
  sys::AtomicFile file =
      MORVIKA_TRY(sys::AtomicFile::open(dst, 0755, ".new", sys::AtomicFile::Perm::exact));
  MORVIKA_TRY(file.copy_from(src));
  const std::string tmp = MORVIKA_TRY(file.release());
  return replaceFile(tmp, dst, goos);
}

Result<void> replaceFile(const std::string& tmp, const std::string& dst, std::string_view goos) {
  if (goos != "windows") return renamePath(tmp, dst);

  // A running executable can be renamed on Windows but neither deleted nor overwritten, so
  // the target is moved aside first and put back when the new copy cannot take its place.
  const std::string old = dst + ".old";
  (void)removeOne(old);  // fails while an earlier copy still runs from it
  const bool existed = statOK(dst);
  if (existed) {
    if (auto r = renamePath(dst, old); !r) {
      (void)removeOne(tmp);
      return r;
    }
  }
  if (auto r = renamePath(tmp, dst); !r) {
    if (existed) (void)renamePath(old, dst);
    (void)removeOne(tmp);
    return r;
  }
  // Fails while the replaced program still runs; CleanOld removes it later.
  (void)removeOne(old);
  return {};
}

Result<void> swapDir(const std::string& src, const std::string& dst) {
  const std::string old = dst + ".old";
  (void)removeTree(old);
  std::error_code ec;
  const auto st = fs::symlink_status(sys::path_of(dst), ec);
  const bool existed = !ec && st.type() != fs::file_type::not_found;
  if (existed) {
    if (auto r = renamePath(dst, old); !r) {
      (void)removeTree(src);
      return r;
    }
  }
  if (auto r = renamePath(src, dst); !r) {
    if (existed) (void)renamePath(old, dst);
    (void)removeTree(src);
    return r;
  }
  (void)removeTree(old);
  return {};
}

std::string Self::dataDir() const {
  if (world.getenv) return state::DataDir(world.os, world.home, world.getenv);
  return state::DataDir(world.os, world.home, sys::Getenv(sys::process_getenv));
}

std::string Self::bundlePath() const {
  return base::join_for(world.os, {dataDir(), identity::current().bundle_name});
}

std::string Self::InstalledExe() const {
  const identity::Identity& id = identity::current();
  if (world.os == "windows") return base::join_for(world.os, {dataDir(), id.windows_program_name});
  if (world.os == "darwin") {
    return base::join_for(world.os, {bundlePath(), "Contents", "MacOS", id.program_name});
  }
  return base::join_for(world.os, {dataDir(), id.program_name});
}

bool Self::Installed() const {
  return statOK(InstalledExe());
}

Result<std::string> Self::current() const {
  const std::string path = MORVIKA_TRY(world.exe ? world.exe() : platform::executable_path());
  return resolved(path);
}

Result<std::string> Self::Install() const {
  const std::string dst = InstalledExe();
  const std::string cur = MORVIKA_TRY(current());
  if (samePath(world.os, cur, dst)) return dst;  // running as the installed copy
  if (world.os == "darwin") {
    if (const std::string bundle = bundleOf(cur); !bundle.empty()) {
      MORVIKA_TRY(installBundle(bundle));
      return dst;
    }
  }
  MORVIKA_TRY(copyExe(cur, dst, world.os));
  return dst;
}

Result<void> Self::installBundle(const std::string& src) const {
  const sys::Exec exec = world.exec ? world.exec : sys::Exec(runCmd);
  const std::string dst = bundlePath();
  const std::string tmp = sys::unique_sibling(dst, ".new");
  MORVIKA_TRY(sys::make_dirs(dirOf(dst)));
  if (auto r = exec("/usr/bin/ditto", {src, tmp}); !r) {
    (void)removeTree(tmp);
    return r;
  }
  // The copy may carry the quarantine attribute of a download; failing to drop it is harmless.
  (void)exec("/usr/bin/xattr", {"-dr", "com.apple.quarantine", tmp});
  return swapDir(tmp, dst);
}

std::string Self::unitPath() const {
  return world.os == "darwin" ? bundlePath() : InstalledExe();
}

void Self::Repair() const {
  // Elsewhere the copy is replaced by a single rename.
  if (world.os != "windows" && world.os != "darwin") return;
  const std::string p = unitPath();
  const std::string old = p + ".old";
  std::error_code ec;
  if (fs::symlink_status(sys::path_of(p), ec).type() != fs::file_type::not_found) return;
  if (!statOK(old)) return;
  // On Windows an uninstall leaves a running copy as ".old" on purpose; only a replacement
  // leaves its new copy beside it.
  if (world.os == "windows" && !hasNewCopy(p)) return;
  (void)renamePath(old, p);
}

bool Self::hasNewCopy(const std::string& p) const {
  const std::string name = baseOf(p) + ".";
  std::error_code ec;
  for (fs::directory_iterator it(sys::path_of(dirOf(p)), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = sys::text_of(it->path().filename());
    if (entry.starts_with(name) && entry.ends_with(".new")) return true;
  }
  return false;
}

void Self::CleanOld() const {
  Repair();
  const std::string p = unitPath();
  (void)removeTree(p + ".old");
  (void)removeTree(p + ".new");
  // Copies being prepared by another process right now are younger than this.
  sys::remove_stale_siblings(p, ".new");
}

Result<void> Self::Uninstall() const {
  CleanOld();
  if (world.os == "darwin") return removeTree(bundlePath());
  const std::string exe = InstalledExe();
  auto r = removeOne(exe);
  if (r) return {};
  // A running copy cannot be deleted on Windows; moving it aside is enough.
  if (world.os == "windows" && renamePath(exe, exe + ".old")) return {};
  return r;
}

}  // namespace morvika::selfupdate
