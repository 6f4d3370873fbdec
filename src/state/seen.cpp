// The replay defence: "seen.json" in the data directory remembers, per signed document, the
// newest "releasedAt" among the documents that passed their signature check. A mirror that
// keeps serving an older, correctly signed document is refused instead of freezing users on
// an old release without a word. A document dated more than a day ahead of the local clock
// is refused until the clock catches up, and no remembered time lies more than a day ahead
// of it, so one document dated in the future cannot hold back every release after it.
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kSeenFile = "seen.json";
// The furthest ahead of the local clock a remembered time may lie.
constexpr long long kMostAheadSeconds = 24 * 3600;

std::string seenPath(const std::string& dataDir) {
  return base::join_host({dataDir, kSeenFile});
}

// Every document's entry, as recorded; empty when the file is missing or unreadable.
std::vector<std::pair<std::string, std::string>> readSeen(const std::string& dataDir) {
  std::vector<std::pair<std::string, std::string>> out;
  auto bytes = sys::read_file(seenPath(dataDir));
  if (!bytes) return out;
  auto r = base::json::parse(
      *bytes, base::json::Trailing::reject, [&](const base::json::Value& v) -> Result<void> {
        if (v.is_null()) return {};
        return v.members([&](std::string_view key, const base::json::Value& m) -> Result<void> {
          if (m.kind() == base::json::Value::Kind::string)
            out.emplace_back(std::string(key), MORVIKA_TRY(m.string()));
          return {};
        });
      });
  if (!r) out.clear();
  return out;
}

// Records text as doc's newest time seen, best effort: a record that cannot be written only
// weakens the next check.
void remember(const std::string& dataDir, std::string_view doc, const std::string& text) {
  base::json::Out::Object record;
  for (auto& [key, value] : readSeen(dataDir)) {
    if (key != doc) record.emplace_back(std::move(key), std::move(value));
  }
  record.emplace_back(std::string(doc), text);
  if (sys::make_dirs(dataDir)) {
    (void)sys::replace_file(seenPath(dataDir), base::json::encode_indent(base::json::Out(record)),
                            0644);
  }
}

}  // namespace

std::optional<std::string> SeenReleasedAt(const std::string& dataDir, std::string_view doc) {
  std::optional<std::string> found;
  for (auto& [key, value] : readSeen(dataDir)) {
    if (key == doc) found = std::move(value);
  }
  return found;
}

Result<void> CheckFresh(const std::string& dataDir, std::string_view doc,
                        std::string_view releasedAt, base::TimePoint now,
                        std::int64_t max_age_days) {
  auto seenText = SeenReleasedAt(dataDir, doc);
  // A plain value and a flag rather than an optional: GCC 12 at -O3 takes the optional's
  // payload for uninitialised in the comparisons below.
  base::Instant seenAt;
  bool seen = false;
  const long long nowSecs =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The latest release time believed now: a document dated further ahead, by a maker's wrong
  // clock or this computer's, is not taken until the clock gets within a day of it.
  const base::Instant latest{nowSecs + kMostAheadSeconds, 0};
  const std::string latestText = base::utc_millis(now + std::chrono::seconds(kMostAheadSeconds));
  if (seenText) {
    if (auto t = base::parse_instant(*seenText)) {
      seenAt = *t;
      seen = true;
      // Remembered before the clamp, or while this computer's clock ran ahead: from now on it
      // counts as the latest time allowed, so that releases after that pass.
      if (latest < seenAt) {
        seenAt = latest;
        seenText = latestText;
        remember(dataDir, doc, latestText);
      }
    }
  }
  const auto released = base::parse_instant(releasedAt);
  if ((seen || max_age_days > 0) && !released) {
    return base::fail(base::wrapw(Sentinel::verify, fmt::format("{} 의 releasedAt {} 을 읽지 못함",
                                                                doc, base::quote(releasedAt))));
  }
  if (!released) return {};  // nothing to compare with and nothing worth remembering
  if (latest < *released) {
    return base::fail(base::wrapw(
        Sentinel::verify,
        fmt::format("{} 의 releasedAt {} 이 이 컴퓨터 시계({})보다 하루 넘게 앞섬: 시계가 그때에 "
                    "가까워질 때까지 받지 않음",
                    doc, releasedAt, base::utc_millis(now))));
  }
  if (seen && *released < seenAt) {
    return base::fail(
        base::wrapw(Sentinel::verify,
                    fmt::format("{} 이 이미 확인한 것보다 예전 판임: releasedAt {}, 확인한 것 {}",
                                doc, releasedAt, *seenText)));
  }
  if (max_age_days > 0) {
    if (nowSecs - released->secs > max_age_days * 86400) {
      return base::fail(
          base::wrapw(Sentinel::verify, fmt::format("{} 이 너무 오래됨: releasedAt {}, 최대 {}일",
                                                    doc, releasedAt, max_age_days)));
    }
  }
  if (seen && !(seenAt < *released)) return {};
  remember(dataDir, doc, std::string(releasedAt));
  return {};
}

}  // namespace morvika::state
