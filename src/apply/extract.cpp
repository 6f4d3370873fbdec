// Defensive unpacking of the release zip: names that could reach outside the destination and
// symbolic links are refused, the bytes written are capped, and the zip reader's own checks
// (CRC-32, sizes) count as failures.
#include "apply/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "apply/zipdir.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "build_settings.hpp"
#ifdef _WIN32
#include "base/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::apply {

std::int64_t unpackBudget = 157'286'400;

const std::vector<std::string> rootNames = {"morvika-extension", "tessaril-extension"};

bool badName(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  if (n.empty() || n.front() == '/') return true;
  if (n.find(':') != std::string::npos) return true;
  // A NUL would cut the name short on its way to the file system; no control character
  // belongs in a file name.
  for (const char c : n) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = n.find('/', start);
    const std::string_view piece = std::string_view(n).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

namespace {

constexpr char kSep = settings::kGOOS == "windows" ? '\\' : '/';
constexpr std::size_t kCopyBuffer = 128 * 1024;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

Error archiveError(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text && *text ? std::string(text) : std::string(fallback), Sentinel::none,
               archive_errno(a) > 0 ? std::error_code(archive_errno(a), std::generic_category())
                                    : std::error_code());
}

// Whether the cleaned target lies in the cleaned destination (or is it), as a lexical
// relative path from one to the other would show.
bool inside(const std::string& dest, const std::string& target) {
  if (target == dest) return true;
  if (dest == ".") {
    if (!target.empty() && target.front() == kSep) return false;
    return target != ".." && !target.starts_with(std::string("..") + kSep);
  }
  if (!dest.empty() && dest.back() == kSep) return target.starts_with(dest);
  return target.starts_with(dest + kSep);
}

// Streams the current entry into target, writing at most remaining + 1 bytes, and returns
// the count written. An entry that cannot be read at all (encrypted, an unknown method) is
// refused before target is created.
Result<std::int64_t> extractOne(struct archive* a, const ZipEntry& entry, const std::string& target,
                                std::int64_t remaining, std::vector<char>& buffer) {
  const std::string& name = entry.name;
  if (auto r = base::make_dirs(base::parent_of(target)); !r)
    return base::fail(base::wrapw(Sentinel::write, r.error()));
  if (auto why = entry.unreadable()) return base::fail(base::wrapw(Sentinel::verify, *why));

  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::fail(base::wrapw(Sentinel::write, Error::errno_error("open " + target)));
  }

  const std::int64_t limit =
      remaining < std::numeric_limits<std::int64_t>::max() ? remaining + 1 : remaining;
  std::int64_t n = 0;
  std::optional<Error> copyErr;
  bool writeFailed = false;
  while (n < limit) {
    const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
    if (got < 0) {
      copyErr = archiveError(a, "read failed");
      break;
    }
    if (got == 0) break;
    const std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(got, limit - n));
    std::size_t done = 0;
    while (done < take) {
      const ssize_t w = ::write(fd, buffer.data() + done, take - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = Error::errno_error("write " + target);
        writeFailed = true;
        break;
      }
      done += static_cast<std::size_t>(w);
      n += w;
    }
    if (copyErr) break;
  }

  std::optional<Error> closeErr;
  if (::close(fd) != 0) closeErr = Error::errno_error("close " + target);

  if (copyErr) {
    // A read that fails is the archive's fault (a bad CRC shows up here); a write that fails
    // is the disk's (a full disk keeps its code and is a write failure, not a bad release).
    const Error failed(fmt::format("풀기 실패 {}: {}", base::quote(name), copyErr->text()),
                       Sentinel::none, copyErr->code());
    return base::fail(base::wrapw(writeFailed ? Sentinel::write : Sentinel::verify, failed));
  }
  if (n > remaining) return base::fail(base::wrapw(Sentinel::verify, "풀린 크기가 너무 큼"));
  if (closeErr) return base::fail(base::wrapw(Sentinel::write, *closeErr));
  return n;
}

Error openError(const Error& e) {
  return base::wrapw(Sentinel::verify, fmt::format("zip 을 열지 못함: {}", e.text()));
}

// One entry of the central directory with the place it unpacks to.
struct Planned {
  const ZipEntry* entry = nullptr;
  std::string target;
  bool folder = false;  // a name ending in a backslash counts as a folder too
  bool write = false;   // a file entry not overwritten by a later one of the same target
};

}  // namespace

Result<std::string> Extract(const std::string& archivePath, const std::string& destination) {
  const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(openError(Error::errno_error("open " + archivePath)));
  // Freed before the descriptor is closed: the reader does not own it.
  std::unique_ptr<int, void (*)(int*)> fdGuard(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // Names, kinds and order come from the central directory, as every zip lister shows them;
  // libarchive only streams the data, with its CRC-32 and size checks.
  auto listed = readCentralDirectory(fd);
  if (!listed) return base::fail(openError(listed.error()));
  const std::vector<ZipEntry>& entries = *listed;
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return base::fail(openError(archiveError(a.get(), "not a zip file")));
  }

  if (auto r = base::make_dirs(destination); !r) {
    return base::fail(base::wrapw(Sentinel::write, r.error()));
  }
  const std::string dest = base::clean_host(destination);

  // Entries are judged in the order of the directory; the first refused one ends the
  // call, and only the entries before it are unpacked.
  std::vector<Planned> plan(entries.size());
  std::optional<Error> refused;
  std::map<std::string, std::size_t> lastWriter;  // target → its last file entry
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    const std::string& name = e.name;
    if (badName(name)) {
      refused = base::wrapw(Sentinel::verify, "zip 안 경로가 위험함 " + base::quote(name));
      break;
    }
    if (e.symlink()) {
      refused = base::wrapw(Sentinel::verify, "zip 안 심볼릭 링크 " + base::quote(name));
      break;
    }
    std::string rel = name;
    for (char& c : rel) {
      if (c == '\\' || c == '/') c = kSep;
    }
    std::string target = base::join_host({dest, rel});
    if (!inside(dest, target)) {
      refused = base::wrapw(Sentinel::verify, "zip 안 경로가 폴더 밖 " + base::quote(name));
      break;
    }
    plan[i].folder = e.folder() || name.back() == '\\';
    if (!plan[i].folder) lastWriter[target] = i;
    plan[i].target = std::move(target);
    plan[i].write = !plan[i].folder;
  }
  std::size_t pending = 0;  // file entries still to write
  for (std::size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    p.entry = &entries[i];
    if (p.write) {
      p.write = lastWriter[p.target] == i;  // a later entry of the same name wins
      pending += p.write;
    } else if (p.folder) {
      if (auto m = base::make_dirs(p.target); !m) {
        return base::fail(base::wrapw(Sentinel::write, m.error()));
      }
    }
  }

  // libarchive yields the entries in the order of their local headers.
  std::vector<const Planned*> stored;
  stored.reserve(plan.size());
  for (const Planned& p : plan)
    stored.push_back(&p);
  std::sort(stored.begin(), stored.end(),
            [](const Planned* x, const Planned* y) { return x->entry->offset < y->entry->offset; });

  std::vector<char> buffer(kCopyBuffer);
  std::int64_t used = 0;
  for (std::size_t i = 0; !refused || pending > 0; ++i) {
    struct archive_entry* header = nullptr;
    const int r = archive_read_next_header(a.get(), &header);
    if (r == ARCHIVE_EOF) {
      if (i != stored.size()) {
        return base::fail(openError(Error("zip: entries missing from the archive")));
      }
      break;
    }
    if (r < ARCHIVE_WARN) {
      const Error e = archiveError(a.get(), "bad zip entry");
      return base::fail(i == 0 ? openError(e) : base::wrapw(Sentinel::verify, e));
    }
    if (i >= stored.size())
      return base::fail(openError(Error("zip: entries beyond the directory")));
    const Planned& p = *stored[i];
    if (archive_entry_filetype(header) == AE_IFLNK && !p.target.empty()) {
      return base::fail(
          base::wrapw(Sentinel::verify, "zip 안 심볼릭 링크 " + base::quote(p.entry->name)));
    }
    if (!p.write) continue;
    used += MORVIKA_TRY(extractOne(a.get(), *p.entry, p.target, unpackBudget - used, buffer));
    --pending;
  }

  if (refused) return base::fail(std::move(*refused));

  for (const std::string& root : rootNames) {
    const std::string dir = base::join_host({dest, root});
    struct stat st {};
    if (::stat(base::join_host({dir, "manifest.json"}).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return dir;
    }
  }
  return base::fail(
      base::wrapw(Sentinel::verify, "zip 안에 morvika-extension/manifest.json 이 없음"));
}

}  // namespace morvika::apply
