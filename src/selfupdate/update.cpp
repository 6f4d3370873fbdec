// The self-update: the installed copy checks the signed updater manifest and replaces itself
// with a newer release, keeping the previous copy working on every failure.
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/path.hpp"
#include "extcheck/version.hpp"
#include "feed/release.hpp"
#include "feed/signed.hpp"
#include "identity/identity.hpp"
#include "net/download.hpp"
#include "selfupdate/internal.hpp"
#include "selfupdate/selfupdate.hpp"
#include "state/state.hpp"
#include "sys/descriptor.hpp"
#include "sys/fs.hpp"

namespace morvika::selfupdate {

using namespace detail;

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::string_view kTarExe = "morvika-updater";

Error sys(std::string_view op, const std::string& path) {
  return Error::errno_error(std::string(op) + " " + path);
}

struct ArchiveReader {
  ::archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  std::string error() const {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
  }
};

// What gzip's own header check says about the first bytes of a file: magic 1f 8b and the
// deflate method, or the reason they are not there.
std::optional<std::string> gzipHeaderProblem(int fd) {
  unsigned char head[10];
  std::size_t got = 0;
  while (got < sizeof head) {
    const long long n =
        sys::read_at(fd, head + got, sizeof head - got, static_cast<long long>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::errno_error("read").text();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return "EOF";
  if (got < sizeof head) return "unexpected EOF";
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8) return "gzip: invalid header";
  return std::nullopt;
}

// The archive's executable: a regular file (libarchive reports the "0" type flag, and an old
// NUL flag on a name without a trailing "/", as such; links are not) named "morvika-updater"
// or "./morvika-updater" at the top of the archive.
bool isTarExe(archive_entry* e) {
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) return false;
  const char* name = archive_entry_pathname(e);
  if (!name) return false;
  const std::string_view n(name);
  return n == kTarExe || n == "./morvika-updater";
}

// The type flag of the tar entry whose header starts at offset pos of the uncompressed
// archive, looked up in the raw stream: libarchive reports contiguous files ("7"), sparse
// files ("S") and unknown types as regular files too. Extended headers ("x", "g") and long
// names ("L", "K") before the entry's own header are stepped over.
std::optional<char> tarTypeFlag(const std::string& archive, std::int64_t pos) {
  auto in = sys::open_for_reading(archive);
  if (!in) return std::nullopt;
  ArchiveReader r;
  if (!r.a) return std::nullopt;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_raw(r.a);
  archive_entry* entry = nullptr;
  if (archive_read_open_fd(r.a, in->get(), 1 << 16) != ARCHIVE_OK ||
      archive_read_next_header(r.a, &entry) != ARCHIVE_OK)
    return std::nullopt;

  std::int64_t at = 0;  // offset in the uncompressed stream of what read() returns next
  char buf[1 << 16];
  auto skip = [&](std::int64_t n) {
    while (n > 0) {
      const la_ssize_t got = archive_read_data(
          r.a, buf, static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof buf)));
      if (got <= 0) return false;
      n -= got;
      at += got;
    }
    return true;
  };
  auto block = [&](unsigned char(&h)[512]) {
    std::size_t got = 0;
    while (got < sizeof h) {
      const la_ssize_t n = archive_read_data(r.a, h + got, sizeof h - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    at += 512;
    return true;
  };
  if (!skip(pos)) return std::nullopt;
  for (int headers = 0; headers < 16; ++headers) {
    unsigned char h[512];
    if (!block(h)) return std::nullopt;
    const char type = static_cast<char>(h[156]);
    if (type != 'x' && type != 'g' && type != 'L' && type != 'K') return type;
    std::int64_t size = 0;
    for (int i = 124; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i) {
      if (size > (std::int64_t{1} << 50)) return std::nullopt;
      size = size * 8 + (h[i] - '0');
    }
    if (!skip((size + 511) / 512 * 512)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<bool> Self::Update(std::stop_token stop) const {
  CleanOld();
  if (Current.empty() || Current == "dev") return false;
  if (!Installed()) return false;
  const auto cur = current();
  if (!cur) return false;  // not knowing where we run from means nothing to do
  if (!samePath(world.os, *cur, InstalledExe())) return false;
  if (!HTTP) return base::fail(Error("업데이터 HTTP 클라이언트가 없음"));

  const feed::UpdaterRelease release =
      MORVIKA_TRY(feed::LoadUpdater(stop, *HTTP, [&](std::string_view releasedAt) {
        return state::CheckFresh(dataDir(), "updater.json", releasedAt,
                                 world.now ? world.now() : base::Clock::now());
      }));
  if (release.Version.empty() || extcheck::CompareVersions(release.Version, Current) <= 0) {
    return false;
  }

  const std::string key = feed::AssetKey(world.os, world.arch);
  const auto it = release.Files.find(key);
  if (it == release.Files.end() || it->second.URL.empty() || it->second.Sha256.size() != 64) {
    return base::fail(
        base::wrapw(Sentinel::verify, fmt::format("updater.json 에 {} 파일이 없음", key)));
  }
  const feed::Asset& asset = it->second;
  if (world.os == "darwin" && TeamID.empty()) {
    return base::fail(base::wrapw(Sentinel::verify, "이 판은 맥 코드서명 팀 ID 를 모른다"));
  }
  const std::string url = MORVIKA_TRY(feed::ResolveURL(asset.URL));

  const std::string work = base::join_for(world.os, {dataDir(), "self-work"});
  (void)removeTree(work);
  MORVIKA_TRY(sys::make_dirs(work));
  struct RemoveWork {
    const std::string& path;
    ~RemoveWork() { (void)removeTree(path); }
  } remove_work{work};

  const std::int64_t limit = asset.Size > 0 ? asset.Size + kMiB : 50 * kMiB;
  const std::string download = base::join_for(world.os, {work, "download"});
  // A background run's download: nobody watches its progress.
  MORVIKA_TRY(net::DownloadLimit(stop, net::Transfer{*HTTP, feed::allowed_url, {}}, url,
                                 asset.Sha256, download, limit));

  if (world.os == "darwin") {
    MORVIKA_TRY(replaceBundle(download, work));
  } else if (world.os == "windows") {
    // The running executable is moved aside to its ".old" name and the new one takes its place.
    MORVIKA_TRY(copyExe(download, InstalledExe(), world.os));
  } else {
    MORVIKA_TRY(replaceFromTar(download, work, limit));
  }
  return true;
}

Result<void> Self::replaceBundle(const std::string& archive, const std::string& work) const {
  const sys::Exec exec = world.exec ? world.exec : sys::Exec(runCmd);
  const std::string x = base::join_for(world.os, {work, "x"});
  if (auto r = exec("/usr/bin/ditto", {"-x", "-k", archive, x}); !r) {
    return base::fail(base::wrapw(Sentinel::verify, "풀기 " + r.error().text()));
  }
  const identity::Identity& id = identity::current();
  const std::string app = base::join_for(world.os, {x, id.bundle_name});
  if (!statOK(base::join_for(world.os, {app, "Contents", "MacOS", id.program_name}))) {
    return base::fail(
        base::wrapw(Sentinel::verify, fmt::format("zip 안에 {} 가 없음", id.bundle_name)));
  }
  auto checked = Verify ? Verify(app, TeamID) : verifyApp(app, TeamID);
  if (!checked) return base::fail(base::wrapw(Sentinel::verify, checked.error()));
  return swapDir(app, bundlePath());
}

Result<void> Self::replaceFromTar(const std::string& archive, const std::string& work,
                                  std::int64_t limit) const {
  const sys::Descriptor in = MORVIKA_TRY(sys::open_for_reading(archive));
  if (auto problem = gzipHeaderProblem(in.get())) {
    return base::fail(base::wrapw(Sentinel::verify, *problem));
  }

  ArchiveReader r;
  if (!r.a) return base::fail(Error("archive_read_new failed"));
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  archive_read_support_format_empty(r.a);  // a gzip stream with nothing in it holds no entry
  if (archive_read_open_fd(r.a, in.get(), 1 << 16) != ARCHIVE_OK) {
    return base::fail(base::wrapw(Sentinel::verify, r.error()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) {
      return base::fail(
          base::wrapw(Sentinel::verify, fmt::format("tar.gz 안에 {} 가 없음", kTarExe)));
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return base::fail(base::wrapw(Sentinel::verify, r.error()));
    }
    if (!isTarExe(entry)) continue;
    // Only a plain regular file counts: type "0", or the old NUL type (a trailing "/" has
    // already made that a folder above).
    const auto type = tarTypeFlag(archive, archive_read_header_position(r.a));
    if (type == '0' || type == '\0') break;
  }

  const std::string out = base::join_for(world.os, {work, kTarExe});
  sys::Descriptor o = MORVIKA_TRY(sys::open_for_writing(out, 0755));

  // At most limit + 1 bytes are taken, enough to tell an oversized entry.
  std::optional<Error> err;
  std::int64_t copied = 0;
  char buf[1 << 16];
  while (copied <= limit) {
    const std::int64_t want = std::min<std::int64_t>(sizeof buf, limit + 1 - copied);
    const la_ssize_t n = archive_read_data(r.a, buf, static_cast<std::size_t>(want));
    if (n < 0) {
      err = Error(r.error());
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const long long w = sys::write_some(o.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = sys("write", out);
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    if (err) break;
    copied += n;
  }
  if (!o.close() && !err) err = sys("close", out);
  if (err) return base::fail(std::move(*err));
  if (copied > limit) return base::fail(base::wrapw(Sentinel::verify, "실행 파일이 너무 큼"));
  return copyExe(out, InstalledExe(), world.os);
}

// On macOS the bundle is checked with codesign: "--verify --deep --strict" proves every
// nested piece is sealed and unmodified, and the requirement "anchor apple generic and
// certificate leaf[subject.OU] = <team>" demands a certificate chain issued by Apple whose
// leaf belongs to the given team, so a bundle signed by anyone else fails.
Result<void> Self::verifyApp(const std::string& app, const std::string& team) const {
  if (world.os != "darwin") return base::fail(Error("코드서명 확인은 맥에서만 한다"));
  if (team.empty()) return base::fail(Error("코드서명 팀 ID 가 비었음"));
  const sys::Exec exec = world.exec ? world.exec : sys::Exec(runCmd);
  const std::string requirement =
      fmt::format("=anchor apple generic and certificate leaf[subject.OU] = \"{}\"", team);
  return exec("/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", requirement, app});
}

}  // namespace morvika::selfupdate
