/*
 * Appends timestamped entries to the update log in the data folder, keeping at most kMaxLines
 * lines and kLogBytes bytes. Each call reads the whole log, splits it into lines, flattens a
 * multi-line message into one entry, drops the oldest lines until both bounds hold, and writes the
 * result back through sys::replace_file.
 */
#include "base/path.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kLogFile = "update.log";
constexpr std::size_t kMaxLines = 500;

// Only '\n' is trimmed, so a '\r' before it stays part of its line.
std::string_view trimTrailingLineEnds(std::string_view s) {
  while (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return s;
}

// Always returns at least one piece: an empty input gives one empty piece, and text after the last
// line end becomes the final piece.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  out.push_back(s);
  return out;
}

// The length of the longest prefix of s within n bytes that does not end inside a UTF-8
// sequence.
std::size_t utf8Prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s.size();
  // Backs up over continuation bytes (10xxxxxx) so the cut falls before a lead byte; for "ab한"
  // with n 4, s[4] and s[3] are continuation bytes, and the result is 2.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
    --n;
  return n;
}

}  // namespace

Result<void> AppendLog(const std::string& dataDir, std::string_view line) {
  return AppendLog(dataDir, line, base::Clock::now());
}

Result<void> AppendLog(const std::string& dataDir, std::string_view line, base::TimePoint now) {
  MORVIKA_TRY(sys::make_dirs(dataDir));
  const std::string path = base::join_host({dataDir, kLogFile});
  // A log that cannot be read counts as empty, so the new log starts afresh.
  const std::string old = sys::read_file(path, kStateFileLimit).value_or("");

  std::vector<std::string_view> lines = splitLines(trimTrailingLineEnds(old));
  // An empty log, or one of line ends only, splits into one empty piece, which must not survive as
  // a blank first line.
  if (lines.size() == 1 && lines[0].empty()) lines.clear();

  std::string entry = base::rfc3339_local(now);
  entry += ' ';
  bool first = true;
  for (std::string_view part : splitLines(trimTrailingLineEnds(line))) {
    if (!first) entry += " / ";
    entry += part;
    first = false;
  }
  // An entry that alone is over the byte bound keeps its beginning.
  if (entry.size() >= kLogBytes) entry.resize(utf8Prefix(entry, kLogBytes - 1));
  // lines holds views into old and entry, both of which outlive the write below.
  lines.push_back(entry);
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  std::size_t bytes = 0;
  for (std::string_view l : lines)
    bytes += l.size() + 1;
  std::size_t drop = 0;
  // Each line costs its length plus one for its line end; the oldest lines go until the total is
  // within kLogBytes.
  for (; bytes > kLogBytes; ++drop)
    bytes -= lines[drop].size() + 1;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));

  std::string out;
  out.reserve(bytes);
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  return sys::replace_file(path, out, 0644);
}

}  // namespace morvika::state
