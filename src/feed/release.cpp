#include "feed/release.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "feed/signed.hpp"

namespace morvika::feed {

namespace {

namespace json = base::json;

Error unreadable(const Error& decoder) {
  return base::wrapw(Sentinel::verify, fmt::format("버전 정보를 읽지 못함: {}", decoder.text()));
}

json::Setter into_assets(std::map<std::string, Asset>& out) {
  // Entries of a repeated "files" key are merged into the map, each entry decoded afresh.
  return [&out](const json::Value& v) -> Result<void> {
    return v.members([&](std::string_view key, const json::Value& item) -> Result<void> {
      Asset a;
      MORVIKA_TRY(json::decode_object(item, {{"url", json::into(a.URL)},
                                             {"sha256", json::into(a.Sha256)},
                                             {"size", json::into(a.Size)}}));
      out[std::string(key)] = std::move(a);
      return {};
    });
  };
}

// A list of patches that does not decode offers none: the whole zip still serves.
json::Setter into_patches(std::vector<Patch>& out) {
  return [&out](const json::Value& v) -> Result<void> {
    out.clear();
    auto r = v.elements([&out](const json::Value& item) -> Result<void> {
      Patch p;
      MORVIKA_TRY(json::decode_object(item, {{"from", json::into(p.From)},
                                             {"file", json::into(p.File)},
                                             {"sha256", json::into(p.Sha256)},
                                             {"size", json::into(p.Size)}}));
      out.push_back(std::move(p));
      return {};
    });
    if (!r) out.clear();
    return {};
  };
}

// An index that does not decode is no index: the whole zip still serves.
json::Setter into_index(IndexRef& out) {
  return [&out](const json::Value& v) -> Result<void> {
    IndexRef i;
    if (json::decode_object(v, {{"file", json::into(i.File)},
                                {"sha256", json::into(i.Sha256)},
                                {"size", json::into(i.Size)}})) {
      out = std::move(i);
    } else {
      out = {};
    }
    return {};
  };
}

bool sha256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A retired list that does not decode retires nothing: the files it would name stay, and a
// folder they make the browser refuse is refused as before. Digests not of the form sha256
// takes are left out.
json::Setter into_retired(std::map<std::string, std::vector<std::string>>& out) {
  return [&out](const json::Value& v) -> Result<void> {
    std::map<std::string, std::vector<std::string>> got;
    auto r = v.members([&got](std::string_view path, const json::Value& sums) -> Result<void> {
      std::vector<std::string>& kept = got[std::string(path)];
      return sums.elements([&kept](const json::Value& sum) -> Result<void> {
        std::string s = MORVIKA_TRY(sum.string());
        if (sha256Hex(s)) kept.push_back(std::move(s));
        return {};
      });
    });
    if (r) {
      std::erase_if(got, [](const auto& entry) { return entry.second.empty(); });
      out = std::move(got);
    } else {
      out.clear();
    }
    return {};
  };
}

}  // namespace

Result<void> decode(std::string_view bytes, ExtRelease& out) {
  auto r = json::decode(bytes, json::Trailing::ignore,
                        {{"version", json::into(out.Version)},
                         {"minVersion", json::into(out.MinVersion)},
                         {"file", json::into(out.File)},
                         {"sha256", json::into(out.Sha256)},
                         {"size", json::into(out.Size)},
                         {"releasedAt", json::into(out.ReleasedAt)},
                         {"notes", json::into(out.Notes)},
                         {"tree", json::into(out.Tree)},
                         {"patches", into_patches(out.Patches)},
                         {"index", into_index(out.Index)},
                         {"retired", into_retired(out.Retired)},
                         {"rollout", json::into(out.Rollout)}});
  if (!r) return base::fail(unreadable(r.error()));
  return {};
}

Result<void> decode(std::string_view bytes, UpdaterRelease& out) {
  auto r = json::decode(bytes, json::Trailing::ignore,
                        {{"version", json::into(out.Version)},
                         {"releasedAt", json::into(out.ReleasedAt)},
                         {"notes", json::into(out.Notes)},
                         {"files", into_assets(out.Files)}});
  if (!r) return base::fail(unreadable(r.error()));
  return {};
}

Result<ExtRelease> LoadExt(std::stop_token stop, net::Client& client, const Fresh& fresh) {
  ExtRelease rel;
  const auto judge = [&](std::string_view doc) -> Result<void> {
    rel = ExtRelease{};
    MORVIKA_TRY(decode(doc, rel));
    if (rel.Version.empty() || rel.File.empty() || rel.Sha256.size() != 64) {
      return base::fail(base::wrapw(Sentinel::verify, "latest.json 칸이 비었음"));
    }
    if (rel.Rollout < 0 || rel.Rollout > 100) {
      return base::fail(base::wrapw(
          Sentinel::verify, fmt::format("latest.json rollout {} 이 0~100 밖", rel.Rollout)));
    }
    if (fresh) MORVIKA_TRY(fresh(rel.ReleasedAt));
    return {};
  };
  MORVIKA_TRY(FetchSignedPair(stop, client, SiteBase() + "/downloads/latest.json", judge));
  return rel;
}

Result<UpdaterRelease> LoadUpdater(std::stop_token stop, net::Client& client, const Fresh& fresh) {
  UpdaterRelease rel;
  const auto judge = [&](std::string_view doc) -> Result<void> {
    rel = UpdaterRelease{};
    MORVIKA_TRY(decode(doc, rel));
    if (fresh) MORVIKA_TRY(fresh(rel.ReleasedAt));
    return {};
  };
  MORVIKA_TRY(FetchSignedPair(stop, client, SiteBase() + "/downloads/updater.json", judge));
  return rel;
}

std::string AssetKey(std::string_view goos, std::string_view goarch) {
  if (goos == "darwin") return "darwin-universal";
  if (goos == "windows") return "windows-amd64";
  if (goarch == "arm64") return "linux-arm64";
  return "linux-amd64";
}

}  // namespace morvika::feed
