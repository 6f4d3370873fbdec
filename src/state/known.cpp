#include "base/json.hpp"
#include "base/path.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

constexpr std::string_view kKnownFile = "targets.json";

std::string knownPath(const std::string& dataDir) {
  return base::join_host({dataDir, kKnownFile});
}

}  // namespace

std::vector<std::string> ReadKnown(const std::string& dataDir) {
  auto bytes = sys::read_file(knownPath(dataDir), kStateFileLimit);
  if (!bytes) return {};
  std::int64_t schema = 0;  // read for its type only; any version is accepted
  std::vector<std::string> dirs;
  auto decoded =
      base::json::decode(*bytes, base::json::Trailing::reject,
                         {{"schema", base::json::into(schema)}, {"dirs", base::json::into(dirs)}});
  if (!decoded) return {};
  return dirs;
}

Result<void> WriteKnown(const std::string& dataDir, const std::vector<std::string>& dirs) {
  if (dirs.empty()) return sys::remove_if_exists(knownPath(dataDir));
  MORVIKA_TRY(sys::make_dirs(dataDir));
  base::json::Out::Array list;
  list.reserve(dirs.size());
  for (const std::string& d : dirs)
    list.emplace_back(d);
  const base::json::Out known(base::json::Out::Object{{"schema", 1}, {"dirs", std::move(list)}});
  return sys::replace_file(knownPath(dataDir), base::json::encode_indent(known), 0644);
}

}  // namespace morvika::state
