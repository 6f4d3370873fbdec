// The install's own identity for staged releases, and what the update engine installed into
// each folder until the browser has shown how the new version loads.
#include <sodium.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/path.hpp"
#include "state/state.hpp"
#include "sys/fs.hpp"

namespace morvika::state {

namespace {

namespace json = base::json;

bool isID(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string installsPath(const std::string& dataDir) {
  return base::join_host({dataDir, "installs.json"});
}

}  // namespace

Result<std::string> InstallID(const std::string& dataDir) {
  const std::string path = base::join_host({dataDir, "install-id"});
  if (auto kept = sys::read_file(path, 1024)) {
    std::string id = *kept;
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r'))
      id.pop_back();
    if (isID(id)) return id;
  }
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  MORVIKA_TRY(sys::make_dirs(dataDir));
  MORVIKA_TRY(sys::replace_file(path, std::string(hex) + "\n", 0644));
  return std::string(hex);
}

Installs ReadInstalls(const std::string& dataDir) {
  auto bytes = sys::read_file(installsPath(dataDir), kStateFileLimit);
  if (!bytes) return {};
  Installs out;
  auto pending = [&](const json::Value& v) -> Result<void> {
    return v.elements([&](const json::Value& e) -> Result<void> {
      Installed i;
      auto before = [&](const json::Value& list) -> Result<void> {
        if (list.is_null()) return {};
        i.HasBefore = true;
        return list.elements([&](const json::Value& b) -> Result<void> {
          ProfileEntry p;
          MORVIKA_TRY(json::decode_object(
              b, {{"profile", json::into(p.Profile)}, {"entry", json::into(p.Entry)}}));
          if (!p.Profile.empty()) i.Before.push_back(std::move(p));
          return {};
        });
      };
      MORVIKA_TRY(json::decode_object(e, {{"dir", json::into(i.Dir)},
                                          {"from", json::into(i.From)},
                                          {"to", json::into(i.To)},
                                          {"at", json::into(i.At)},
                                          {"before", before}}));
      if (!i.Dir.empty() && !i.To.empty()) out.Pending.push_back(std::move(i));
      return {};
    });
  };
  if (!json::decode(*bytes, json::Trailing::reject,
                    {{"pending", pending}, {"bad", json::into(out.Bad)}})) {
    return {};
  }
  return out;
}

Result<void> WriteInstalls(const std::string& dataDir, const Installs& installs) {
  if (installs.Pending.empty() && installs.Bad.empty()) {
    return sys::remove_if_exists(installsPath(dataDir));
  }
  json::Out::Array pending;
  for (const Installed& i : installs.Pending) {
    json::Out::Object record{{"dir", i.Dir}, {"from", i.From}, {"to", i.To}, {"at", i.At}};
    if (i.HasBefore) {
      json::Out::Array before;
      for (const ProfileEntry& p : i.Before) {
        before.emplace_back(json::Out::Object{{"profile", p.Profile}, {"entry", p.Entry}});
      }
      record.emplace_back("before", std::move(before));
    }
    pending.emplace_back(std::move(record));
  }
  json::Out::Array bad(installs.Bad.begin(), installs.Bad.end());
  MORVIKA_TRY(sys::make_dirs(dataDir));
  const json::Out doc(
      json::Out::Object{{"schema", 1}, {"pending", std::move(pending)}, {"bad", std::move(bad)}});
  return sys::replace_file(installsPath(dataDir), json::encode_indent(doc), 0644);
}

bool IsBad(const Installs& installs, std::string_view version) {
  return std::find(installs.Bad.begin(), installs.Bad.end(), version) != installs.Bad.end();
}

}  // namespace morvika::state
