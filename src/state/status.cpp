/*
 * Keeps a folder's status record in "morvika-updater.json". WriteStatus maps each Status field to
 * a fixed JSON key and replaces the file with the indented encoding. ReadStatus decodes the same
 * keys back into a Status, so both key lists must stay in step.
 */
#include "base/json.hpp"
#include "base/path.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kStatusFile = "morvika-updater.json";

std::string statusPath(const std::string& folder) {
  return base::join_host({folder, kStatusFile});
}

}  // namespace

Result<void> WriteStatus(const std::string& folder, const Status& status) {
  const base::json::Out record(base::json::Out::Object{
      {"schema", status.Schema},
      {"autoUpdate", status.AutoUpdate},
      {"lastCheckAt", status.LastCheckAt},
      {"lastResult", status.LastResult},
      {"updaterVersion", status.UpdaterVersion},
      {"extVersion", status.ExtVersion},
  });
  return sys::replace_file(statusPath(folder), base::json::encode_indent(record), 0644);
}

std::optional<Status> ReadStatus(const std::string& folder) {
  // Reads at most kStateFileLimit bytes, the bound this program keeps for its own state files.
  auto bytes = sys::read_file(statusPath(folder), kStateFileLimit);
  // Any read failure gives nullopt, so callers cannot tell a missing file from a damaged one.
  if (!bytes) return std::nullopt;
  Status s;
  auto decoded = base::json::decode(*bytes, base::json::Trailing::reject,
                                    {{"schema", base::json::into(s.Schema)},
                                     {"autoUpdate", base::json::into(s.AutoUpdate)},
                                     {"lastCheckAt", base::json::into(s.LastCheckAt)},
                                     {"lastResult", base::json::into(s.LastResult)},
                                     {"updaterVersion", base::json::into(s.UpdaterVersion)},
                                     {"extVersion", base::json::into(s.ExtVersion)}});
  // Trailing content counts as a failure, and the partly filled s is discarded.
  if (!decoded) return std::nullopt;
  return s;
}

}  // namespace morvika::state
