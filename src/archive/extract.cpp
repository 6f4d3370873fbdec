// Defensive unpacking of the release zip: names that could reach outside the destination and
// symbolic links are refused, the bytes written are capped, and the zip reader's own checks
// (CRC-32, sizes) count as failures.
#include "archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/zipdir.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "build_settings.hpp"
#include "sys/fs.hpp"
#ifdef _WIN32
#include "sys/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::archive {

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

using ArchivePtr = std::unique_ptr<struct ::archive, int (*)(struct ::archive*)>;

Error archiveError(struct ::archive* a, std::string_view fallback) {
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

// The bytes the file entries of one call may write in all, shared by its workers.
class Budget {
 public:
  explicit Budget(std::int64_t total) : total_(total) {}
  // Counts n more bytes and returns the room there was before them (negative once crossed).
  std::int64_t take(std::int64_t n) {
    return total_ - used_.fetch_add(n, std::memory_order_relaxed);
  }

 private:
  const std::int64_t total_;
  std::atomic<std::int64_t> used_{0};
};

// What one worker keeps from file to file: the copy buffer, and the folder it made last
// (files of one folder mostly follow each other, and each needs its folder made only once).
struct Scratch {
  std::vector<char> buffer = std::vector<char>(kCopyBuffer);
  std::string made;
};

// Streams the current entry into target. A file that crosses the budget is written up to one
// byte past the room it had (and no further), so at most budget + 1 bytes are written in all
// however the workers interleave. An entry that cannot be read at all (encrypted, an unknown
// method) is refused before target is created.
Result<void> extractOne(struct ::archive* a, const ZipEntry& entry, const std::string& target,
                        Budget& budget, Scratch& scratch) {
  const std::string& name = entry.name;
  std::vector<char>& buffer = scratch.buffer;
  if (std::string parent = sys::parent_of(target); parent != scratch.made) {
    if (auto r = sys::make_dirs(parent); !r)
      return base::fail(base::wrapw(Sentinel::write, r.error()));
    scratch.made = std::move(parent);
  }
  if (auto why = entry.unreadable()) return base::fail(base::wrapw(Sentinel::verify, *why));

  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::fail(base::wrapw(Sentinel::write, Error::errno_error("open " + target)));
  }

  std::optional<Error> copyErr;
  bool writeFailed = false;
  bool over = false;
  while (!over) {
    const la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
    if (got < 0) {
      copyErr = archiveError(a, "read failed");
      break;
    }
    if (got == 0) break;
    const std::int64_t room = budget.take(got);
    over = got > room;
    const auto take = static_cast<std::size_t>(over ? std::max<std::int64_t>(room + 1, 0) : got);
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
  if (over) return base::fail(base::wrapw(Sentinel::verify, "풀린 크기가 너무 큼"));
  if (closeErr) return base::fail(base::wrapw(Sentinel::write, *closeErr));
  return {};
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
  unsigned worker = 0;  // which of the workers writes it
  bool first = false;   // written by the first worker: its order against another may matter
};

// Making, writing and closing a file costs about as much as writing this many bytes more.
constexpr std::uint64_t kFileCost = 16 * 1024;
// Archives with this many files to write, and this much work in them (their sizes as listed
// and kFileCost each), are written on two threads.
constexpr std::size_t kTwoThreadFiles = 64;
constexpr std::uint64_t kTwoThreadWork = 4 << 20;

// A key under which the targets of two files meet where a file system might take them for
// one file, or one for a folder on the other's path: ASCII case is folded, and dots and spaces
// (Windows drops them from the end of a name) are left out. Each run of bytes beyond ASCII
// becomes kAny, which stands for any run of ASCII, none included: under Unicode case folding
// and normalisation (APFS, HFS+, case-folding ext4) KELVIN SIGN is "k", a long s is "s", "ß"
// is "ss", and some code points are ignored altogether. It errs only towards meeting.
constexpr char kAny = '\x01';
std::string looseKey(std::string_view target) {
  std::string key;
  key.reserve(target.size());
  for (const char c : target) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (key.empty() || key.back() != kAny) key.push_back(kAny);
    } else if (c != '.' && c != ' ') {
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return key;
}

bool beyondAscii(std::string_view key) {
  return key.find(kAny) != std::string_view::npos;
}

// Whether the pattern (a key with kAny, which never stands for a separator) can stand for the
// whole of text (a key without), or, with prefix, for text followed by anything.
bool fits(std::string_view pattern, std::string_view text, bool prefix) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == kAny) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos && text[mark] != kSep) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;  // separators hold the parts in place: no earlier kAny helps either
    }
  }
  if (prefix) return true;  // the rest of the pattern may stand for what follows
  while (p < pattern.size() && pattern[p] == kAny)
    ++p;
  return p == pattern.size();
}

// Whether the name beyond ASCII (a pattern) and the ASCII one (a key) may be one file, or one
// a folder on the other's path.
bool mayMeet(std::string_view wide, std::string_view key) {
  if (fits(wide, key, false) || fits(wide, std::string(key) + kSep, true)) return true;
  for (std::size_t i = key.find(kSep); i != std::string_view::npos; i = key.find(kSep, i + 1)) {
    if (fits(wide, key.substr(0, i), false)) return true;
  }
  return false;
}

// Files with names beyond ASCII, and the ASCII ones they may meet, are all written by the
// first worker, in archive order; more than this many of them and the archive is written on
// one thread, since each is compared with every other name.
constexpr std::size_t kMostBeyondAscii = 64;

// Whether the files to write are many and large enough for two threads, and no two of them
// that could go to different threads might be one file or stand on each other's path, where
// the order of writing would matter. Marks the files only the first worker may write.
bool worthTwoThreads(std::vector<Planned>& plan, std::size_t pending) {
  if (pending < kTwoThreadFiles) return false;
  std::uint64_t work = 0;
  std::vector<std::string> keys, wide;
  std::vector<Planned*> ascii;
  keys.reserve(pending);
  for (Planned& p : plan) {
    if (!p.write) continue;
    work += p.entry->size + kFileCost;
    std::string key = looseKey(p.target);
    if (beyondAscii(key)) {
      p.first = true;
      wide.push_back(std::move(key));
    } else {
      ascii.push_back(&p);
      keys.push_back(std::move(key));
    }
  }
  if (work < kTwoThreadWork || wide.size() > kMostBeyondAscii) return false;
  // A name beyond ASCII that may be an ASCII name, a folder on its path, or below it.
  for (std::size_t i = 0; i < keys.size() && !wide.empty(); ++i) {
    ascii[i]->first = std::any_of(wide.begin(), wide.end(),
                                  [&](const std::string& w) { return mayMeet(w, keys[i]); });
  }
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && keys[i] == keys[i + 1]) return false;
    const std::string under = keys[i] + kSep;
    const auto next =
        std::lower_bound(keys.begin() + static_cast<std::ptrdiff_t>(i) + 1, keys.end(), under);
    if (next != keys.end() && next->starts_with(under)) return false;
  }
  return true;
}

// Splits the files to write between two workers, largest first onto the one with less to do,
// and returns how many each got.
std::array<std::size_t, 2> share(std::vector<Planned>& plan) {
  std::vector<Planned*> files;
  std::array<std::uint64_t, 2> load{};
  std::array<std::size_t, 2> count{};
  for (Planned& p : plan) {
    if (!p.write) continue;
    if (p.first) {
      p.worker = 0;
      load[0] += p.entry->size + kFileCost;
      ++count[0];
    } else {
      files.push_back(&p);
    }
  }
  std::sort(files.begin(), files.end(), [](const Planned* x, const Planned* y) {
    const ZipEntry &ex = *x->entry, &ey = *y->entry;
    return ex.size != ey.size ? ex.size > ey.size : ex.offset < ey.offset;
  });
  for (Planned* p : files) {
    p->worker = load[1] < load[0] ? 1 : 0;
    load[p->worker] += p->entry->size + kFileCost;
    ++count[p->worker];
  }
  return count;
}

// A descriptor on the archive and a libarchive reader of its own over it: one for each
// worker.
struct Reader {
  int fd = -1;
  ArchivePtr a{nullptr, archive_read_free};
  ~Reader() {
    a.reset();  // the reader does not own the descriptor
    if (fd >= 0) ::close(fd);
  }
  // Opens the file; false with errno set.
  bool openFile(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  }
  // Starts the zip reader on the open file.
  bool openZip() {
    a.reset(archive_read_new());
    if (!a) return false;
    archive_read_support_format_zip_seekable(a.get());
    return archive_read_open_fd(a.get(), fd, 64 * 1024) == ARCHIVE_OK;
  }
};

#ifdef MORVIKA_TEST_HOOKS
std::vector<std::string> g_second;  // the names the second worker wrote in the latest call
#endif

// A worker's first failure and its place in local-header order.
struct Failure {
  std::size_t at = 0;
  Error error;
};

// What the workers of one call share.
struct Walk {
  const std::vector<const Planned*>& stored;  // every listed entry, in local-header order
  bool refused = false;  // an entry was refused: stop after the last file to write
  Budget budget;
  std::atomic<std::size_t> earliest{std::numeric_limits<std::size_t>::max()};  // failure

  Failure fail(std::size_t at, Error e) {
    std::size_t seen = earliest.load(std::memory_order_relaxed);
    while (at < seen && !earliest.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
    return {at, std::move(e)};
  }
};

// Whether the name libarchive streams (converted to the locale's text, none when it cannot
// be, backslashes turned into slashes) is the directory's name. Only ASCII names come
// through every conversion unchanged, so only they are compared.
bool sameName(const char* streamed, std::string_view listed) {
  if (std::any_of(listed.begin(), listed.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return true;
  }
  if (streamed == nullptr) return false;
  const std::string_view got(streamed);
  return got.size() == listed.size() &&
         std::equal(got.begin(), got.end(), listed.begin(),
                    [](char g, char l) { return g == l || (g == '/' && l == '\\'); });
}

// One worker: reads the headers of the archive open in a, in local-header order, checks each
// and writes the pending files given to worker self; the others' data is skipped. Ends at
// the end of the archive (after its last file when an entry was refused), at its first
// failure, or past an earlier failure of the other worker, which is then the one reported.
std::optional<Failure> unpack(struct ::archive* a, Walk& w, unsigned self, std::size_t pending) {
  Scratch scratch;
  for (std::size_t i = 0; !w.refused || pending > 0; ++i) {
    if (i > w.earliest.load(std::memory_order_relaxed)) break;
    struct archive_entry* header = nullptr;
    const int r = archive_read_next_header(a, &header);
    if (r == ARCHIVE_EOF) {
      if (i != w.stored.size()) {
        return w.fail(i, openError(Error("zip: entries missing from the archive")));
      }
      break;
    }
    if (r < ARCHIVE_WARN) {
      const Error e = archiveError(a, "bad zip entry");
      return w.fail(i, i == 0 ? openError(e) : base::wrapw(Sentinel::verify, e));
    }
    if (i >= w.stored.size()) {
      return w.fail(i, openError(Error("zip: entries beyond the directory")));
    }
    const Planned& p = *w.stored[i];
    if (!sameName(archive_entry_pathname(header), p.entry->name)) {
      return w.fail(
          i, openError(Error(fmt::format(
                 "zip: the archive streams {} where the "
                 "directory lists {}",
                 base::quote(archive_entry_pathname(header) ? archive_entry_pathname(header) : ""),
                 base::quote(p.entry->name)))));
    }
    if (archive_entry_filetype(header) == AE_IFLNK && !p.target.empty()) {
      return w.fail(
          i, base::wrapw(Sentinel::verify, "zip 안 심볼릭 링크 " + base::quote(p.entry->name)));
    }
    if (!p.write || p.worker != self) continue;
#ifdef MORVIKA_TEST_HOOKS
    if (self == 1) g_second.push_back(p.entry->name);
#endif
    if (auto done = extractOne(a, *p.entry, p.target, w.budget, scratch); !done) {
      return w.fail(i, std::move(done).error());
    }
    --pending;
  }
  return std::nullopt;
}

#ifdef MORVIKA_TEST_HOOKS
std::atomic<int> g_threads{0};  // that wrote the files of the latest call
#endif

}  // namespace

#ifdef MORVIKA_TEST_HOOKS
int extractThreads() {
  return g_threads;
}
std::vector<std::string> extractedBySecondThread() {
  return g_second;
}
#endif

Result<std::string> Extract(const std::string& archivePath, const std::string& destination,
                            std::int64_t budget) {
  Reader reader;
  if (!reader.openFile(archivePath)) {
    return base::fail(openError(Error::errno_error("open " + archivePath)));
  }
  // Names, kinds and order come from the central directory, as every zip lister shows them;
  // libarchive only streams the data, with its CRC-32 and size checks.
  auto listed = readCentralDirectory(reader.fd);
  if (!listed) return base::fail(openError(listed.error()));
  const std::vector<ZipEntry>& entries = *listed;
  if (!reader.openZip()) {
    return base::fail(openError(reader.a ? archiveError(reader.a.get(), "not a zip file")
                                         : Error("not a zip file")));
  }

  if (auto r = sys::make_dirs(destination); !r) {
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
      if (auto m = sys::make_dirs(p.target); !m) {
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

  // Many files are written on two threads, each reading the archive on its own.
  Reader second;
  std::array<std::size_t, 2> count{pending, 0};
  if (worthTwoThreads(plan, pending) && second.openFile(archivePath) && second.openZip()) {
    count = share(plan);
  }
  Walk walk{stored, refused.has_value(), Budget(budget)};
#ifdef MORVIKA_TEST_HOOKS
  g_second.clear();
#endif
  std::array<std::optional<Failure>, 2> failed;
  {
    const auto run = [&](unsigned w) {
      failed[w] = unpack(w == 0 ? reader.a.get() : second.a.get(), walk, w, count[w]);
    };
    std::jthread helper;
    if (count[1] > 0) {
      try {
        helper = std::jthread(run, 1);
      } catch (const std::system_error&) {
        // No thread to be had: the second share is written after the first, below.
      }
    }
#ifdef MORVIKA_TEST_HOOKS
    g_threads = helper.joinable() ? 2 : 1;
#endif
    run(0);
    if (count[1] > 0 && !helper.joinable()) run(1);
  }
  // Each worker checked every header and tried every file of its own before its failure, so
  // the earliest failure is the one a single pass in local-header order meets first. Only
  // which file crosses the budget depends on how the two interleave.
  std::optional<Failure>& first =
      failed[1] && (!failed[0] || failed[1]->at < failed[0]->at) ? failed[1] : failed[0];
  if (first) return base::fail(std::move(first->error));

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

}  // namespace morvika::archive
