// Profile scan throughput against simdjson's own DOM parse of the same bytes.
//
// Generates 30 profiles shaped as Chromium writes them: a 2 MB "Preferences" and a 1 MB
// "Secure Preferences" each, with a large "extensions"."settings" map and other bulky
// members (site engagement, session events, protection MACs). One profile's "Secure
// Preferences" names the product's folder, in the middle of its map; the others never
// mention the product, as on a machine where one profile loaded it. BM_Scan runs the whole
// scan (listing, reading each file once, looking for the product, parsing where it is named,
// the branch lookup, the folder check). BM_DomParse is the peer: simdjson::dom::parser
// parsing the same bytes from memory, with full validation and tape construction. Both
// report MB/s of wall-clock time over the bytes of the preference files; the ratio of the
// two is printed at the end (the goal is at least 2).
//
//   cmake --preset bench -B build/bench && cmake --build build/bench --target scan_bench
//   build/bench/bench/scan_bench
//   build/bench/bench/scan_bench --write-profiles USER_DATA PRODUCT_FOLDER
//
// The last form only writes the profiles into a browser's user-data folder, for measuring
// whole processes on them (bench/peers.py: a run that scans them against bench/dom_read).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "discover/discover.hpp"
#include "tests/support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using morvika::discover::Root;
using morvika::discover::Scan;

constexpr int kProfiles = 30;
constexpr std::size_t kPreferencesBytes = 2 * 1000 * 1000;
constexpr std::size_t kSecureBytes = 1 * 1000 * 1000;

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string id() {
    std::string s;
    for (int i = 0; i < 32; ++i)
      s.push_back(static_cast<char>('a' + rng_() % 16));
    return s;
  }
  std::string hex(int n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i)
      s.push_back(kDigits[rng_() % 16]);
    return s;
  }
  double real() { return std::uniform_real_distribution<double>(0, 100)(rng_); }
  unsigned small() { return rng_() % 1000; }

  // One store extension's record under "extensions"."settings".
  std::string storeEntry(const std::string& id) {
    const std::string perms = fmt::format(
        R"({{"api":["alarms","contextMenus","storage","tabs","webRequest"],)"
        R"("explicit_host":["https://*.site{0}.example/*","https://api.site{0}.example/*"],)"
        R"("manifest_permissions":[],"scriptable_host":["https://*.site{0}.example/*"]}})",
        small());
    return fmt::format(
        R"("{0}":{{"account_extension_type":0,"active_permissions":{1},"commands":{{}},)"
        R"("content_settings":[],"creation_flags":9,"disable_reasons":[],)"
        R"("first_install_time":"1335{2}","from_webstore":true,"granted_permissions":{1},)"
        R"("incognito_content_settings":[],"incognito_preferences":{{}},)"
        R"("last_update_time":"1336{2}","location":1,"manifest":{{"background":)"
        R"({{"service_worker":"background.js"}},"content_scripts":[{{"js":["content.js"],)"
        R"("matches":["https://*/*"],"run_at":"document_idle"}}],"current_locale":"en_US",)"
        R"("description":"Extension {0} does useful things \u00e9 \"quoted\" {3}",)"
        R"("icons":{{"128":"icons/128.png","16":"icons/16.png","48":"icons/48.png"}},)"
        R"("key":"{4}","manifest_version":3,"name":"Extension {3}",)"
        R"("update_url":"https://clients2.google.com/service/update2/crx","version":"1.{3}.0"}},)"
        R"("path":"{0}/1.{3}.0_0","preferences":{{}},"regular_only_preferences":{{}},)"
        R"("serviceworkerevents":["runtime.onInstalled","tabs.onUpdated"],"state":1,)"
        R"("was_installed_by_default":false,"was_installed_by_oem":false,)"
        R"("withholding_permissions":false}})",
        id, perms, hex(13), small(), hex(300));
  }

  std::string productEntry(const std::string& path) {
    return fmt::format(
        R"("{}":{{"active_permissions":{{"api":["storage","tabs"],"explicit_host":[],)"
        R"("manifest_permissions":[],"scriptable_host":[]}},"commands":{{}},"creation_flags":38,)"
        R"("first_install_time":"13350000000000000","from_webstore":false,"location":4,)"
        R"("path":"{}","state":1,"was_installed_by_default":false}})",
        morvika::settings::kExtensionID, path);
  }

  std::string engagement(int i) {
    return fmt::format(R"("https://www.site{}.example:443,*":{{"last_modified":"1335{}","setting":)"
                       R"({{"lastEngagementTime":1.3350{}e+16,"lastShortcutLaunchTime":0.0,)"
                       R"("pointsAddedToday":{:.2f},"rawScore":{:.6f}}}}})",
                       i, hex(12), small(), real(), real());
  }

  std::string sessionEvent() {
    return fmt::format(R"({{"crashed":false,"time":"1335{}","type":{},"window_count":{}}})",
                       hex(12), small() % 5, small() % 4);
  }

  // A whole preference file of about `bytes` bytes.
  std::string file(std::size_t bytes, bool secure, const std::string& productPath,
                   bool names_product) {
    std::string out = R"({"account_info":[],"extensions":{"alerts":{"initialized":true},)"
                      R"("chrome_url_overrides":{},"last_chrome_version":"120.0.6099.109",)"
                      R"("settings":{)";
    std::vector<std::string> ids;
    const std::size_t settingsEnd = bytes * (secure ? 6 : 5) / 10;
    bool product = !names_product;
    while (out.size() < settingsEnd) {
      ids.push_back(id());
      if (ids.size() > 1) out.push_back(',');
      out += storeEntry(ids.back());
      if (!product && out.size() > settingsEnd / 2) {
        out.push_back(',');
        out += productEntry(productPath);
        product = true;
      }
    }
    out += "}},";
    if (secure) {
      out += R"("protection":{"macs":{"extensions":{"settings":{)";
      for (std::size_t i = 0; i < ids.size(); ++i) {
        out += fmt::format(R"({}"{}":"{}")", i ? "," : "", ids[i], hex(64));
      }
      out += R"(}},"pinned_tabs":")" + hex(64) + R"(","prefs":{)";
      for (int i = 0; out.size() + 200 < bytes; ++i) {
        out += fmt::format(R"({}"pref_{}":"{}")", i ? "," : "", i, hex(64));
      }
      out += R"(}},"super_mac":")" + hex(64) + R"("}})";
      return out;
    }
    out += R"("profile":{"content_settings":{"exceptions":{"site_engagement":{)";
    for (int i = 0; out.size() < bytes * 9 / 10; ++i) {
      if (i) out.push_back(',');
      out += engagement(i);
    }
    out += R"(}}},"exit_type":"Normal","name":"Person 1"},"sessions":{"event_log":[)";
    for (int i = 0; out.size() + 100 < bytes; ++i) {
      if (i) out.push_back(',');
      out += sessionEvent();
    }
    out += "]}}";
    return out;
  }

 private:
  std::mt19937 rng_;
};

// Writes the 30 profiles under userData, the product's entry naming productPath; gives each
// file's text to keep.
void writeProfiles(const fs::path& userData, const std::string& productPath,
                   const std::function<void(std::string&&)>& keep) {
  Generator gen(20240601);
  simdjson::dom::parser checker;
  for (int p = 0; p < kProfiles; ++p) {
    const fs::path profile = userData / (p == 0 ? "Default" : fmt::format("Profile {}", p));
    for (const bool secure : {true, false}) {
      std::string text = gen.file(secure ? kSecureBytes : kPreferencesBytes, secure, productPath,
                                  secure && p == kProfiles / 2);
      morvika::testing::write_text(profile / (secure ? "Secure Preferences" : "Preferences"), text);
      simdjson::dom::element root;
      if (const auto err = checker.parse(simdjson::padded_string(text)).get(root)) {
        std::fprintf(stderr, "generated file does not parse: %s\n%.300s\n",
                     simdjson::error_message(err), text.c_str());
        std::abort();
      }
      keep(std::move(text));
    }
  }
}

struct Fixture {
  morvika::testing::TempDir dir;
  std::vector<Root> roots;
  std::vector<simdjson::padded_string> files;
  std::size_t bytes = 0;

  Fixture() {
    const std::string ext = dir.sub("morvika-extension");
    fs::create_directories(ext);
    const std::string userData = dir.sub("google-chrome");
    roots.push_back({"Chrome", userData});
    writeProfiles(userData, ext, [&](std::string&& text) {
      bytes += text.size();
      files.emplace_back(text);
    });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Scan(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string id(morvika::settings::kExtensionID);
  for (auto _ : state) {
    auto result = Scan(f.roots, id, "linux");
    if (result.targets.size() != 1) state.SkipWithError("the scan did not find the product");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_DomParse(benchmark::State& state) {
  Fixture& f = fixture();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const simdjson::padded_string& file : f.files) {
      simdjson::dom::element root;
      if (parser.parse(file).get(root) != simdjson::SUCCESS) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Console output as usual, plus the throughput of each benchmark kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) speed[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> speed;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--write-profiles") {
    writeProfiles(argv[2], argv[3], [](std::string&&) {});
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();  // generate outside the timed runs
  std::printf("simdjson implementation: %s; %d profiles, %.1f MB of preference files\n",
              simdjson::get_active_implementation()->name().c_str(), kProfiles,
              static_cast<double>(fixture().bytes) / 1e6);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto scan = reporter.speed.find("BM_Scan");
  const auto dom = reporter.speed.find("BM_DomParse");
  if (scan != reporter.speed.end() && dom != reporter.speed.end()) {
    std::printf(
        "scan %.0f MB/s, simdjson dom::parser %.0f MB/s: throughput ratio %.2f (goal >= 2)\n",
        scan->second / 1e6, dom->second / 1e6, scan->second / dom->second);
  }
  benchmark::Shutdown();
  return 0;
}
