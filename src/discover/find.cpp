#include <simdjson.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>
#include <unordered_set>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "discover/discover.hpp"
#include "discover/prefread.hpp"
#include "sys/fs.hpp"

namespace morvika::discover {

namespace fs = std::filesystem;
namespace dom = simdjson::dom;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Buffers

void PaddedBuffer::reserve_more(std::size_t n) {
  if (capacity_ >= size_ + n + padding_) return;
  const std::size_t want = size_ + n + padding_;
  auto bigger = std::make_unique_for_overwrite<char[]>(want);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = want;
}

void PaddedBuffer::assign(const char* bytes, std::size_t n) {
  clear();
  reserve_more(n);
  if (n > 0) std::memcpy(data_.get(), bytes, n);
  size_ = n;
}

// Files are searched through a piece this large, small enough to stay in the processor's
// cache between the read that fills it and the search: copying a whole file into memory
// costs more than searching it.
constexpr std::size_t kPiece = 128 * 1024;

struct Scratch::Impl {
  dom::parser parser;
  PaddedBuffer buf{simdjson::SIMDJSON_PADDING};
  std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kPiece);
};

Scratch::Scratch() : impl_(std::make_unique<Impl>()) {}
Scratch::~Scratch() = default;

// ---------------------------------------------------------------------------
// The retry pause

namespace {

std::chrono::nanoseconds g_retryWait = 500ms;
std::function<void(std::chrono::nanoseconds)> g_retrySleep;

void pauseBeforeRetry() {
  if (g_retryWait < 0ns) return;
  if (g_retrySleep) {
    g_retrySleep(g_retryWait);
  } else {
    std::this_thread::sleep_for(g_retryWait);
  }
}

}  // namespace

#ifdef MORVIKA_TEST_HOOKS
std::chrono::nanoseconds setRetryWait(std::chrono::nanoseconds wait) {
  return std::exchange(g_retryWait, wait);
}
void setRetrySleep(std::function<void(std::chrono::nanoseconds)> sleep) {
  g_retrySleep = std::move(sleep);
}
#endif

// ---------------------------------------------------------------------------
// Preference files

namespace {

// Whether key spells word (lower-case ASCII letters) without regard to letter case. As in
// Unicode case folding, the long s "ſ" counts as an s and the Kelvin sign as a k.
bool foldEquals(std::string_view key, std::string_view word) {
  std::size_t i = 0;
  for (const char w : word) {
    if (i >= key.size()) return false;
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + ('a' - 'A'));
      if (c != static_cast<unsigned char>(w)) return false;
      ++i;
    } else if (w == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (w == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Parses len bytes at data, which must be followed by the parser's padding.
std::optional<std::string> parsePadded(dom::parser& parser, const char* data, std::size_t len,
                                       std::string_view id) {
  dom::element root;
  // The parser checks the whole document, including that nothing but white space follows
  // the first value. Invalid UTF-8 and numbers beyond its range anywhere in the file (the
  // browser's own entries included) do not make the document unreadable.
  if (parser.parse(data, len, false).get(root) != simdjson::SUCCESS) {
    const auto mended = base::json::tolerant(std::string_view(data, len));
    if (!mended || parser.parse(*mended).get(root) != simdjson::SUCCESS) return std::nullopt;
  }
  if (root.is_null()) return std::string();
  dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return std::nullopt;

  // From here on the document counts as parsed: anything missing or of the wrong type only
  // means that no path was recorded. Repeated keys: the last one wins.
  std::optional<dom::element> extensions;
  for (dom::key_value_pair kv : top) {
    if (kv.key == "extensions") extensions = kv.value;
  }
  dom::object extObj;
  if (!extensions || extensions->get_object().get(extObj) != simdjson::SUCCESS)
    return std::string();

  std::optional<dom::object> settings;
  for (dom::key_value_pair kv : extObj) {
    if (!foldEquals(kv.key, "settings")) continue;
    dom::object obj;
    if (kv.value.is_null()) {
      settings.reset();
    } else if (kv.value.get_object().get(obj) == simdjson::SUCCESS) {
      settings = obj;
    } else {
      return std::string();
    }
  }
  if (!settings) return std::string();

  std::optional<dom::element> entry;
  for (dom::key_value_pair kv : *settings) {
    if (kv.key == id) entry = kv.value;
  }
  dom::object entryObj;
  if (!entry || entry->get_object().get(entryObj) != simdjson::SUCCESS) return std::string();

  std::string_view path;
  for (dom::key_value_pair kv : entryObj) {
    if (!foldEquals(kv.key, "path") || kv.value.is_null()) continue;
    if (kv.value.get_string().get(path) != simdjson::SUCCESS) return std::string();
  }
  return std::string(path);
}

}  // namespace

std::optional<std::string> parsePath(std::string_view content, std::string_view id,
                                     Scratch& scratch) {
  Scratch::Impl& s = scratch.impl();
  s.buf.assign(content.data(), content.size());
  return parsePadded(s.parser, s.buf.data(), s.buf.size(), id);
}

namespace {

// Whether needle (two bytes or more) occurs in text. Sixteen places at a time are tested for
// the needle's first and last byte, and only those that hold both are compared in full;
// profile files are megabytes of text that mostly never name the extension.
bool mentions(std::string_view text, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n < 2 || text.size() < n) return text.find(needle) != std::string_view::npos;
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; i + n - 1 + 16 <= text.size(); i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(text.data() + at + 1, needle.data() + 1, n - 2) == 0) return true;
    }
  }
#endif
  return text.substr(i).find(needle) != std::string_view::npos;
}

struct Glance {
  bool named = false;  // the file holds the needle
  // It ends as a whole JSON object does (known only when not named), so a file without the
  // needle could not be a read that met the browser halfway through writing it.
  bool whole = false;
};

// Reads the file once from start to end, piece by piece, looking for needle (not empty) and
// at how the file ends; stops where the needle is first found.
Result<Glance> glance(const std::string& file, std::string_view needle, std::span<char> piece) {
  Glance g;
  const std::size_t keep = needle.size() - 1;
  std::string carry;  // the last keep bytes read, for a needle across two pieces
  char last = 0;      // the last byte read that is not white space
  auto read = readPieces(file, piece, [&](std::string_view text) {
    if (!carry.empty()) {
      std::string across = carry;
      across.append(text.substr(0, keep));
      g.named = across.find(needle) != std::string::npos;
    }
    if (!g.named) g.named = mentions(text, needle);
    if (g.named) return false;
    carry.append(text.substr(text.size() - std::min(text.size(), keep)));
    if (carry.size() > keep) carry.erase(0, carry.size() - keep);
    if (const std::size_t end = text.find_last_not_of(" \t\r\n"); end != std::string::npos)
      last = text[end];
    return true;
  });
  if (!read) return base::fail(read.error());
  g.whole = last == '}';
  return g;
}

}  // namespace

PrefPath extPath(const std::string& file, std::string_view id, Scratch& scratch) {
  Scratch::Impl& s = scratch.impl();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) pauseBeforeRetry();
    // The browser writes an extension's ID (letters a to p) as it is, never escaped: a whole
    // file without it cannot name the extension's folder and need not be parsed. Most files
    // are of that kind, and are read only through the small piece.
    if (!id.empty()) {
      auto g = glance(file, id, std::span(s.piece.get(), kPiece));
      if (!g) return {.path = {}, .denied = base::is_permission(g.error())};
      if (!g->named && g->whole) return {};
    }
    if (auto r = readWhole(file, s.buf); !r)
      return {.path = {}, .denied = base::is_permission(r.error())};
    if (auto path = parsePadded(s.parser, s.buf.data(), s.buf.size(), id))
      return {.path = std::move(*path)};
  }
  return {};
}

// ---------------------------------------------------------------------------
// Paths

bool isAbs(std::string_view path, std::string_view goos) {
  if (goos == "windows") {
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return true;
    return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
  }
  return !path.empty() && path.front() == '/';
}

std::string Key(std::string_view path, std::string_view goos) {
  std::string cleaned = base::clean_for(goos, path);
  if (goos == "windows" || goos == "darwin") return base::to_lower(cleaned);
  return cleaned;
}

// ---------------------------------------------------------------------------
// The scan

namespace {

constexpr std::string_view kPrefFiles[] = {"Secure Preferences", "Preferences"};

// Names of the sub-folders of dir (links not followed), in byte order. A refused listing sets
// denied; any failure gives no names. A name without a UTF-8 form is left out: no path could
// be built from it.
std::vector<std::string> subfolders(const std::string& dir, bool& denied) {
  denied = false;
  std::error_code ec;
  fs::directory_iterator it(sys::path_of(dir), ec);
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    if (it->symlink_status(typeErr).type() != fs::file_type::directory) continue;
    if (auto name = sys::convertible_text_of(it->path().filename())) {
      names.push_back(std::move(*name));
    }
  }
  if (ec) {
    denied = base::is_permission(ec);
    return {};
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

ScanResult Scan(const std::vector<Root>& roots, std::string_view id, std::string_view goos) {
  ScanResult out;
  Scratch scratch;
  std::unordered_set<std::string> seen;
  for (const Root& root : roots) {
    bool denied = false;
    const std::vector<std::string> profiles = subfolders(root.Dir, denied);
    if (denied) out.deniedData.push_back(root.Dir);
    for (const std::string& profile : profiles) {
      for (std::string_view name : kPrefFiles) {
        std::string file = base::join_host({root.Dir, profile, name});
        PrefPath found = extPath(file, id, scratch);
        if (found.denied) {
          out.deniedData.push_back(std::move(file));
          continue;
        }
        if (!isAbs(found.path, goos)) continue;
        std::string dir = base::clean_for(goos, found.path);
        std::error_code ec;
        const fs::file_status st = fs::status(sys::path_of(dir), ec);
        if (ec) {
          if (base::is_permission(ec)) out.deniedFolders.push_back(std::move(dir));
          continue;
        }
        if (st.type() != fs::file_type::directory) continue;
        if (!seen.insert(Key(dir, goos)).second) continue;
        out.targets.push_back({.Browser = root.Browser, .Profile = profile, .Dir = std::move(dir)});
      }
    }
  }
  std::stable_sort(out.targets.begin(), out.targets.end(),
                   [](const Target& a, const Target& b) { return a.Dir < b.Dir; });
  return out;
}

}  // namespace morvika::discover
