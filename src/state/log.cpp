#include "base/fs.hpp"
#include "base/path.hpp"
#include "state/state.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kLogFile = "update.log";
constexpr std::size_t kMaxLines = 500;

std::string_view trimTrailingLineEnds(std::string_view s) {
  while (!s.empty() && s.back() == '\n')
    s.remove_suffix(1);
  return s;
}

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

}  // namespace

Result<void> AppendLog(const std::string& dataDir, std::string_view line) {
  return AppendLog(dataDir, line, base::Clock::now());
}

Result<void> AppendLog(const std::string& dataDir, std::string_view line, base::TimePoint now) {
  MORVIKA_TRY(base::make_dirs(dataDir));
  const std::string path = base::join_host({dataDir, kLogFile});
  const std::string old = base::read_file(path).value_or("");

  std::vector<std::string_view> lines = splitLines(trimTrailingLineEnds(old));
  if (lines.size() == 1 && lines[0].empty()) lines.clear();

  std::string entry = base::rfc3339_local(now);
  entry += ' ';
  bool first = true;
  for (std::string_view part : splitLines(trimTrailingLineEnds(line))) {
    if (!first) entry += " / ";
    entry += part;
    first = false;
  }
  lines.push_back(entry);
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);

  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += '\n';
  }
  return base::replace_file(path, out, 0644);
}

}  // namespace morvika::state
