#include "discover/loads.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/json.hpp"
#include "base/path.hpp"
#include "sys/fs.hpp"

namespace morvika::discover {

namespace {

namespace dom = simdjson::dom;
namespace fs = std::filesystem;

constexpr std::size_t kPrefLimit = std::size_t{64} << 20;

bool child(dom::element e, std::string_view key, dom::element& out) {
  dom::object o;
  return e.get_object().get(o) == simdjson::SUCCESS && o.at_key(key).get(out) == simdjson::SUCCESS;
}

std::string textAt(dom::element e, std::initializer_list<std::string_view> path) {
  for (std::string_view key : path) {
    if (!child(e, key, e)) return "";
  }
  std::string_view s;
  return e.get_string().get(s) == simdjson::SUCCESS ? std::string(s) : "";
}

// "disable_reasons" is a list of reasons in current browsers, a bit mask in older ones.
bool holdsReason(dom::element reasons, std::int64_t reason) {
  dom::array list;
  if (reasons.get_array().get(list) == simdjson::SUCCESS) {
    for (dom::element r : list) {
      std::int64_t v = 0;
      if (r.get_int64().get(v) == simdjson::SUCCESS && v == reason) return true;
    }
    return false;
  }
  std::int64_t mask = 0;
  return reasons.get_int64().get(mask) == simdjson::SUCCESS && (mask & reason) != 0;
}

void readFile(const std::string& file, std::string_view goos, dom::parser& parser,
              ProfileRecord& out) {
  auto bytes = sys::read_file(file, kPrefLimit);
  if (!bytes) return;
  dom::element root;
  if (parser.parse(*bytes).get(root) != simdjson::SUCCESS) {
    const auto mended = base::json::tolerant(*bytes);
    if (!mended || parser.parse(*mended).get(root) != simdjson::SUCCESS) return;
  }
  if (std::string v = textAt(root, {"extensions", "last_chrome_version"}); !v.empty()) {
    out.Browser = std::move(v);
  }
  dom::element settings;
  dom::object entries;
  if (!child(root, "extensions", settings) || !child(settings, "settings", settings) ||
      settings.get_object().get(entries) != simdjson::SUCCESS) {
    return;
  }
  for (auto [id, entry] : entries) {
    const std::string path = textAt(entry, {"path"});
    if (!isAbs(path, goos)) continue;
    ExtEntry e;
    e.ID = std::string(id);
    e.Dir = base::clean_for(goos, path);
    dom::element x;
    if (child(entry, "disable_reasons", x)) {
      e.DisableReasons = true;
      e.RefusedLoad = holdsReason(x, 4);
    }
    if (child(entry, "service_worker_registration_info", x)) {
      e.Registered = true;
      e.WorkerVersion = textAt(x, {"version"});
    }
    dom::array events;
    if (child(entry, "serviceworkerevents", x) && x.get_array().get(events) == simdjson::SUCCESS) {
      e.EventsEmpty = events.size() == 0;
    }
    // An entry in both files is the same extension: the later file completes the first.
    auto same = std::find_if(out.Entries.begin(), out.Entries.end(),
                             [&](const ExtEntry& o) { return o.ID == e.ID; });
    if (same == out.Entries.end()) {
      out.Entries.push_back(std::move(e));
    } else {
      same->DisableReasons |= e.DisableReasons;
      same->RefusedLoad |= e.RefusedLoad;
      same->Registered |= e.Registered;
      if (!e.WorkerVersion.empty()) same->WorkerVersion = e.WorkerVersion;
      same->EventsEmpty |= e.EventsEmpty;
    }
  }
}

bool names(const ExtEntry& e, std::string_view folder, std::string_view goos) {
  return Key(e.Dir, goos) == Key(folder, goos);
}

// Every field Judge reads, one entry after another in ID order ("" for none).
std::string fingerprint(const ProfileRecord& p, std::string_view folder, std::string_view goos) {
  std::vector<std::string> parts;
  for (const ExtEntry& e : p.Entries) {
    if (!names(e, folder, goos)) continue;
    parts.push_back(fmt::format("{} {}{}{}{} {}", e.ID, e.DisableReasons ? 'd' : '-',
                                e.RefusedLoad ? 'r' : '-', e.Registered ? 'w' : '-',
                                e.EventsEmpty ? 'e' : '-', e.WorkerVersion));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

// Whether p's entries for folder read as they did before the install.
bool unchanged(const ProfileRecord& p, std::string_view folder, std::string_view goos,
               const std::vector<Fingerprint>& before) {
  const std::string now = fingerprint(p, folder, goos);
  for (const Fingerprint& f : before) {
    if (Key(f.Profile, goos) == Key(p.Dir, goos)) return f.Entry == now;
  }
  return now.empty();  // a profile that did not exist or name the folder then
}

}  // namespace

std::string_view String(Verdict v) {
  switch (v) {
    case Verdict::Pending:
      return "pending";
    case Verdict::Running:
      return "running";
    case Verdict::Refused:
      return "refused-load";
    case Verdict::WorkerFailed:
      return "worker-failed";
    case Verdict::KeyChanged:
      return "key-changed";
  }
  return "";
}

std::vector<ProfileRecord> ReadProfiles(const std::vector<Root>& roots, std::string_view goos) {
  std::vector<ProfileRecord> out;
  dom::parser parser;
  for (const Root& root : roots) {
    std::error_code ec;
    std::vector<std::string> profiles;
    for (fs::directory_iterator it(sys::path_of(root.Dir), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code typeErr;
      if (it->symlink_status(typeErr).type() != fs::file_type::directory) continue;
      if (auto name = sys::convertible_text_of(it->path().filename())) profiles.push_back(*name);
    }
    std::sort(profiles.begin(), profiles.end());
    for (const std::string& profile : profiles) {
      ProfileRecord rec;
      rec.Dir = base::join_host({root.Dir, profile});
      for (std::string_view name : {"Secure Preferences", "Preferences"}) {
        readFile(base::join_host({rec.Dir, name}), goos, parser, rec);
      }
      if (!rec.Entries.empty()) out.push_back(std::move(rec));
    }
  }
  return out;
}

std::vector<Fingerprint> Fingerprints(const std::vector<ProfileRecord>& profiles,
                                      std::string_view folder, std::string_view goos) {
  std::vector<Fingerprint> out;
  for (const ProfileRecord& p : profiles) {
    if (std::string entry = fingerprint(p, folder, goos); !entry.empty()) {
      out.push_back({p.Dir, std::move(entry)});
    }
  }
  return out;
}

Verdict Judge(const std::vector<ProfileRecord>& profiles, std::string_view id,
              std::string_view folder, std::string_view version, std::string_view goos,
              const std::vector<Fingerprint>* before) {
  bool running = false;
  for (const ProfileRecord& p : profiles) {
    if (before && unchanged(p, folder, goos, *before)) continue;
    const ExtEntry* ours = nullptr;
    for (const ExtEntry& e : p.Entries) {
      if (!names(e, folder, goos)) continue;
      if (e.ID != id) return Verdict::KeyChanged;
      ours = &e;
    }
    if (!ours) continue;
    if (ours->RefusedLoad && !ours->Registered) return Verdict::Refused;
    if (!ours->DisableReasons && !ours->Registered && ours->EventsEmpty) {
      return Verdict::WorkerFailed;
    }
    if (!ours->DisableReasons && ours->Registered && ours->WorkerVersion == version) {
      running = true;
    }
  }
  return running ? Verdict::Running : Verdict::Pending;
}

std::string OldestBrowser(const std::vector<ProfileRecord>& profiles, std::string_view id,
                          std::string_view folder, std::string_view goos) {
  std::string oldest;
  const auto older = [](std::string_view a, std::string_view b) {
    // Dotted numbers, compared part by part.
    for (;;) {
      const auto da = a.find('.'), db = b.find('.');
      long long x = 0, y = 0;
      const auto pa = a.substr(0, da), pb = b.substr(0, db);
      std::from_chars(pa.data(), pa.data() + pa.size(), x);
      std::from_chars(pb.data(), pb.data() + pb.size(), y);
      if (x != y) return x < y;
      if (da == std::string_view::npos && db == std::string_view::npos) return false;
      a = da == std::string_view::npos ? "" : a.substr(da + 1);
      b = db == std::string_view::npos ? "" : b.substr(db + 1);
    }
  };
  for (const ProfileRecord& p : profiles) {
    if (p.Browser.empty()) continue;
    for (const ExtEntry& e : p.Entries) {
      if (e.ID == id && names(e, folder, goos) && (oldest.empty() || older(p.Browser, oldest))) {
        oldest = p.Browser;
      }
    }
  }
  return oldest;
}

}  // namespace morvika::discover
