#include "tests/support/release_cases.hpp"

#include "tests/support/zip_builder.hpp"

namespace morvika::testing {

std::string manifest_with(const std::string& extra, const std::string& version_json) {
  return "{\n  \"manifest_version\": 3,\n  \"name\": \"Morvika\",\n  \"version\": " + version_json +
         ",\n  \"key\": \"" + std::string(kExtensionKey) + "\"" + (extra.empty() ? "" : ",\n  ") +
         extra + "\n}\n";
}

namespace {

std::string v(const std::string& text) {
  return manifest_with("", "\"" + text + "\"");
}

std::string with(const std::string& extra) {
  return manifest_with(extra, "\"1.1.0\"");
}

const std::string kKeyed = std::string(kExtensionKey);

}  // namespace

const std::vector<ReleaseCase>& release_cases() {
  static const std::vector<ReleaseCase> cases = {
      {"the least the browser loads", with(""), {}, ""},
      {"a byte-order mark", "\xEF\xBB\xBF" + with(""), {}, ""},
      {"not JSON", "{\"manifest_version\": 3,", {}, "manifest.json"},
      {"a trailing comma", with("\"description\": \"x\","), {}, "manifest.json"},
      // Appended, not built by "[" + ...: GCC 12 at -O3 warns of an overlap there that is none.
      {"an array", std::string("[").append(with("")).append("]"), {}, "manifest.json"},
      {"a line comment",
       with("// the extension's worker\n  \"description\": \"x\""),
       {},
       "comments"},
      {"a block comment", with("/* x */ \"description\": \"x\""), {}, "comments"},
      {"a comment sign inside a text", with("\"description\": \"see // and /* */\""), {}, ""},
      {"manifest version 2",
       "{\"manifest_version\": 2, \"name\": \"M\", \"version\": \"1.1.0\", \"key\": \"" + kKeyed +
           "\"}",
       {},
       "manifest_version"},
      {"manifest version as a text",
       "{\"manifest_version\": \"3\", \"name\": \"M\", \"version\": \"1.1.0\", \"key\": \"" +
           kKeyed + "\"}",
       {},
       "manifest_version"},
      {"no manifest version",
       "{\"name\": \"M\", \"version\": \"1.1.0\", \"key\": \"" + kKeyed + "\"}",
       {},
       "manifest_version"},
      {"an empty name",
       "{\"manifest_version\": 3, \"name\": \"\", \"version\": \"1.1.0\", \"key\": \"" + kKeyed +
           "\"}",
       {},
       "name"},
      {"no name",
       "{\"manifest_version\": 3, \"version\": \"1.1.0\", \"key\": \"" + kKeyed + "\"}",
       {},
       "name"},
      {"version of one part", v("1"), {}, ""},
      {"version of four parts", v("1.2.3.4"), {}, ""},
      {"version of five parts", v("1.2.3.4.5"), {}, "version"},
      {"version part 65535", v("65535.0.1"), {}, ""},
      {"version part 65536", v("65536.0.1"), {}, "version"},
      {"version part 0", v("0.0.1"), {}, ""},
      {"version with a leading zero", v("1.01"), {}, "version"},
      {"version with a suffix", v("1.0-beta"), {}, "version"},
      {"version with an empty part", v("1..2"), {}, "version"},
      {"empty version", v(""), {}, "version"},
      {"version as a number", manifest_with("", "1"), {}, "version"},
      {"no key", "{\"manifest_version\": 3, \"name\": \"M\", \"version\": \"1.1.0\"}", {}, "key"},
      {"another extension's key",
       "{\"manifest_version\": 3, \"name\": \"M\", \"version\": \"1.1.0\", \"key\": \"" +
           kKeyed.substr(0, kKeyed.size() - 8) + "AQABAAAA\"}",
       {},
       "key"},
      {"a key that is not Base64",
       "{\"manifest_version\": 3, \"name\": \"M\", \"version\": \"1.1.0\", \"key\": \"not a "
       "key!\"}",
       {},
       "key"},
      {"worker present",
       with(R"("background": {"service_worker": "bg.js"})"),
       {{"bg.js", "//"}},
       ""},
      {"worker missing", with(R"("background": {"service_worker": "bg.js"})"), {}, "files"},
      {"worker named from the root",
       with(R"("background": {"service_worker": "/js/bg.js"})"),
       {{"js/bg.js", "//"}},
       ""},
      // The browser's JSON reader keeps the last of the members that share a key.
      {"a key given twice, the last naming a missing file",
       with(R"("background": {"service_worker": "bg.js"},
  "background": {"service_worker": "gone.js"})"),
       {{"bg.js", "//"}},
       "files"},
      {"a key given twice, the last naming a present file",
       with(R"("background": {"service_worker": "gone.js"},
  "background": {"service_worker": "bg.js"})"),
       {{"bg.js", "//"}},
       ""},
      {"a key given twice, once with an escape",
       with(R"("background": {"service_worker": "bg.js"},
  "backgroun\u0064": {"service_worker": "gone.js"})"),
       {{"bg.js", "//"}},
       "files"},
      {"an icon size given twice, the last present",
       with(R"("icons": {"16": "gone.png", "16": "i.png"})"),
       {{"i.png", "p"}},
       ""},
      {"the version given twice, the last not one",
       with(R"("version": "1.0-beta")"),
       {},
       "version"},
      {"a worker named with a trailing slash",
       with(R"("background": {"service_worker": "bg.js/"})"),
       {{"bg.js", "//"}},
       "files"},
      {"a worker named with a NUL inside",
       with(R"("background": {"service_worker": "bg.js\u0000.png"})"),
       {{"bg.js", "//"}},
       "files"},
      {"a worker named with a trailing dot, which Windows drops",
       with(R"("background": {"service_worker": "bg.js."})"),
       {{"bg.js.", "//"}},
       "files"},
      {"worker outside the folder",
       with(R"("background": {"service_worker": "../bg.js"})"),
       {},
       "files"},
      {"icons present",
       with(R"("icons": {"16": "i/16.png", "128": "i/128.png"})"),
       {{"i/16.png", "p"}, {"i/128.png", "p"}},
       ""},
      {"an icon missing",
       with(R"("icons": {"16": "i/16.png", "128": "i/128.png"})"),
       {{"i/16.png", "p"}},
       "files"},
      {"action icon missing", with(R"("action": {"default_icon": "a.png"})"), {}, "files"},
      {"action icons by size missing",
       with(R"("action": {"default_icon": {"16": "a.png"}})"),
       {},
       "files"},
      {"popup present", with(R"("action": {"default_popup": "p.html"})"), {{"p.html", "<p>"}}, ""},
      {"popup missing", with(R"("action": {"default_popup": "p.html"})"), {}, "files"},
      {"content script missing",
       with(R"("content_scripts": [{"matches": ["<all_urls>"], "js": ["c.js"]}])"),
       {},
       "files"},
      {"content style missing",
       with(
           R"("content_scripts": [{"matches": ["<all_urls>"], "js": ["c.js"], "css": ["c.css"]}])"),
       {{"c.js", "//"}},
       "files"},
      {"content script and style present",
       with(
           R"("content_scripts": [{"matches": ["<all_urls>"], "js": ["c.js"], "css": ["c.css"]}])"),
       {{"c.js", "//"}, {"c.css", "p{}"}},
       ""},
      {"options page missing", with(R"("options_page": "o.html")"), {}, "files"},
      {"options ui page missing", with(R"("options_ui": {"page": "o.html"})"), {}, "files"},
      {"side panel missing", with(R"("side_panel": {"default_path": "s.html"})"), {}, "files"},
      {"devtools page missing", with(R"("devtools_page": "d.html")"), {}, "files"},
      {"new tab page missing",
       with(R"("chrome_url_overrides": {"newtab": "n.html"})"),
       {},
       "files"},
      {"rule file missing",
       with(
           R"("declarative_net_request": {"rule_resources": [{"id": "r", "enabled": true, "path": "r.json"}]})"),
       {},
       "files"},
      {"rule file present",
       with(
           R"("declarative_net_request": {"rule_resources": [{"id": "r", "enabled": true, "path": "r.json"}]})"),
       {{"r.json", "[]"}},
       ""},
      {"default locale with its messages",
       with(R"("default_locale": "en")"),
       {{"_locales/en/messages.json", "{}"}},
       ""},
      {"default locale without locales", with(R"("default_locale": "en")"), {}, "default_locale"},
      {"default locale without its messages",
       with(R"("default_locale": "fr")"),
       {{"_locales/en/messages.json", "{}"}},
       "default_locale"},
      {"locales without a default",
       with(""),
       {{"_locales/en/messages.json", "{}"}},
       "default_locale"},
      {"a reserved top-level name", with(""), {{"_notes/x.txt", "x"}}, "reserved-names"},
      {"the browser's own metadata", with(""), {{"_metadata/computed_hashes.json", "{}"}}, ""},
      {"an underscore below the top", with(""), {{"lib/_x.js", "//"}}, ""},
      {"minimum browser version", with(R"("minimum_chrome_version": "120")"), {}, ""},
      {"minimum browser version, four parts",
       with(R"("minimum_chrome_version": "120.0.6099.224")"),
       {},
       ""},
      {"minimum browser version not a version",
       with(R"("minimum_chrome_version": "new")"),
       {},
       "minimum_chrome_version"},
      {"minimum browser version as a number",
       with(R"("minimum_chrome_version": 120)"),
       {},
       "minimum_chrome_version"},
  };
  return cases;
}

}  // namespace morvika::testing
