#include "extcheck/extcheck.hpp"

#include <simdjson.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/path.hpp"
#include "base/sha256.hpp"
#include "sys/fs.hpp"

namespace morvika::extcheck {

namespace {

namespace dom = simdjson::dom;
namespace fs = std::filesystem;

constexpr std::size_t kManifestLimit = std::size_t{1} << 20;

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The text with comments (// to the line end, /* */) outside strings turned into spaces.
std::string withoutComments(std::string_view s) {
  std::string out(s);
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n')
        out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const auto end = out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      --i;
    }
  }
  return out;
}

std::optional<std::string_view> text(dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return std::nullopt;
  return s;
}

// The value of key in o as the browser reads it: its JSON reader keeps the last of the
// members that share a key (compared after unescaping), as JSON.parse does.
std::optional<dom::element> member(dom::object o, std::string_view key) {
  std::optional<dom::element> found;
  for (auto field : o) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// The members of o as the browser reads them: one per key, the last one given.
std::vector<dom::element> lastOfEachKey(dom::object o) {
  std::vector<std::pair<std::string_view, dom::element>> members;
  for (auto field : o) {
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const auto& m) { return m.first == field.key; });
    if (same != members.end()) {
      same->second = field.value;
    } else {
      members.emplace_back(field.key, field.value);
    }
  }
  std::vector<dom::element> values;
  for (const auto& m : members)
    values.push_back(m.second);
  return values;
}

// The files of one manifest entry: a text, an object of texts (icons by size), or an array
// of texts.
void collect(dom::element e, std::vector<std::string>& out) {
  if (auto s = text(e)) {
    out.emplace_back(*s);
    return;
  }
  dom::object o;
  if (e.get_object().get(o) == simdjson::SUCCESS) {
    for (dom::element value : lastOfEachKey(o))
      collect(value, out);
    return;
  }
  dom::array a;
  if (e.get_array().get(a) == simdjson::SUCCESS) {
    for (dom::element x : a)
      collect(x, out);
  }
}

void collectAt(dom::element e, std::initializer_list<std::string_view> path,
               std::vector<std::string>& out) {
  for (std::string_view key : path) {
    dom::object inner;
    if (e.get_object().get(inner) != simdjson::SUCCESS) return;
    auto next = member(inner, key);
    if (!next) return;
    e = *next;
  }
  collect(e, out);
}

// Every file the manifest names, as written in it.
std::vector<std::string> namedFiles(dom::element doc, dom::object m) {
  std::vector<std::string> files;
  collectAt(doc, {"background", "service_worker"}, files);
  collectAt(doc, {"icons"}, files);
  collectAt(doc, {"action", "default_icon"}, files);
  collectAt(doc, {"action", "default_popup"}, files);
  collectAt(doc, {"options_page"}, files);
  collectAt(doc, {"options_ui", "page"}, files);
  collectAt(doc, {"side_panel", "default_path"}, files);
  collectAt(doc, {"devtools_page"}, files);
  collectAt(doc, {"chrome_url_overrides"}, files);
  for (std::string_view list : {"content_scripts", "declarative_net_request"}) {
    auto e = member(m, list);
    if (!e) continue;
    dom::array items;
    if (list == "declarative_net_request") {
      dom::object dnr;
      if (e->get_object().get(dnr) != simdjson::SUCCESS) continue;
      auto rules = member(dnr, "rule_resources");
      if (!rules || rules->get_array().get(items) != simdjson::SUCCESS) continue;
    } else if (e->get_array().get(items) != simdjson::SUCCESS) {
      continue;
    }
    for (dom::element item : items) {
      dom::object o;
      if (item.get_object().get(o) != simdjson::SUCCESS) continue;
      for (std::string_view key : {"js", "css", "path"}) {
        if (list == "content_scripts" ? key != "path" : key == "path") {
          if (auto v = member(o, key)) collect(*v, files);
        }
      }
    }
  }
  return files;
}

// Whether one name between slashes of a manifest's file is one that a file can have on every
// system the extension runs on: Windows refuses <>:"|?*, a backslash (its separator), control
// characters, a trailing dot or space (which it drops, reaching another file) and its device
// names (CON, NUL, COM1 and the like, with any extension).
bool portablePiece(std::string_view piece) {
  for (const char c : piece) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
        std::string_view(R"(<>:"|?*\)").find(c) != std::string_view::npos) {
      return false;
    }
  }
  if (piece == "." || piece.empty()) return true;
  if (piece.ends_with('.') || piece.ends_with(' ')) return false;
  std::string stem(piece.substr(0, piece.find('.')));
  for (char& c : stem)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  return !(stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9');
}

// Whether the file a manifest names (relative to root, "/"-separated, a leading "/" allowed)
// is a regular file inside root. A name that ends in "/" names a folder, and one with a NUL
// would be cut short on its way to the file system: neither is a file the browser finds.
bool present(const std::string& root, std::string_view name) {
  while (name.starts_with('/'))
    name.remove_prefix(1);
  if (name.empty() || name.ends_with('/')) return false;
  const auto parts = split(name, '/');
  if (!std::all_of(parts.begin(), parts.end(), portablePiece)) return false;
  fs::path p = sys::path_of(root);
  for (std::string_view part : parts) {
    if (part == "..") return false;
    if (part.empty() || part == ".") continue;
    p /= sys::path_of(part);
  }
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A name as a message shows it: control characters as \u escapes, as JSON writes them.
std::string shown(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xf];
      out += hex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

Problem problem(std::string rule, std::string subject) {
  return Problem{std::move(rule), std::move(subject)};
}

}  // namespace

bool validVersion(std::string_view v) {
  const auto parts = split(v, '.');
  if (parts.size() > 4) return false;
  for (std::string_view p : parts) {
    if (!digitsOnly(p) || p.size() > 5 || (p.size() > 1 && p.front() == '0')) return false;
    int n = 0;
    std::from_chars(p.data(), p.data() + p.size(), n);
    if (n > 65535) return false;
  }
  return true;
}

std::string extensionID(std::string_view base64Key) {
  std::string der(base64Key.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (base64Key.empty() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), base64Key.data(),
                        base64Key.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64Key.data() + base64Key.size() || len == 0) {
    return "";
  }
  der.resize(len);
  const std::string hex = base::sha256_hex(der);
  std::string id;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = hex[i];
    id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  }
  return id;
}

Checked Check(const std::string& root, std::string_view id) {
  auto read = sys::read_file(base::join_host({root, "manifest.json"}), kManifestLimit);
  if (!read) return problem("manifest.json", read.error().text());
  std::string_view bytes = *read;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);

  dom::parser parser;
  dom::element doc;
  if (parser.parse(bytes.data(), bytes.size()).get(doc) != simdjson::SUCCESS) {
    dom::parser again;
    const std::string plain = withoutComments(bytes);
    dom::element ignored;
    if (plain != bytes && again.parse(plain).get(ignored) == simdjson::SUCCESS) {
      return problem("comments", "manifest.json");
    }
    return problem("manifest.json", "not JSON");
  }
  dom::object m;
  if (doc.get_object().get(m) != simdjson::SUCCESS)
    return problem("manifest.json", "not an object");

  std::int64_t mv = 0;
  auto mvElem = member(m, "manifest_version");
  if (!mvElem || mvElem->get_int64().get(mv) != simdjson::SUCCESS || mv != 3) {
    return problem("manifest_version", mvElem ? simdjson::minify(*mvElem) : "missing");
  }
  auto name = member(m, "name");
  if (!name || !text(*name) || text(*name)->empty()) {
    return problem("name", name ? simdjson::minify(*name) : "missing");
  }
  Facts facts;
  auto version = member(m, "version");
  if (!version || !text(*version) || !validVersion(*text(*version))) {
    return problem("version", version ? simdjson::minify(*version) : "missing");
  }
  facts.version = std::string(*text(*version));
  if (auto min = member(m, "minimum_chrome_version")) {
    auto t = text(*min);
    const auto parts = t ? split(*t, '.') : std::vector<std::string_view>{};
    if (!t || !std::all_of(parts.begin(), parts.end(), digitsOnly)) {
      return problem("minimum_chrome_version", simdjson::minify(*min));
    }
    facts.minimumChrome = std::string(*t);
  }
  auto key = member(m, "key");
  if (!key || !text(*key)) return problem("key", key ? simdjson::minify(*key) : "missing");
  if (const std::string got = extensionID(*text(*key)); got != id) {
    return problem("key", got.empty() ? "not Base64" : got);
  }

  for (const std::string& file : namedFiles(doc, m)) {
    if (!present(root, file)) return problem("files", shown(file));
  }

  std::error_code ec;
  const bool locales = fs::is_directory(sys::path_of(base::join_host({root, "_locales"})), ec);
  auto locale = member(m, "default_locale");
  if (locale || locales) {
    auto t = locale ? text(*locale) : std::nullopt;
    if (!t || t->empty() || !locales) {
      return problem("default_locale", locale ? simdjson::minify(*locale) : "missing");
    }
    const std::string messages = "_locales/" + std::string(*t) + "/messages.json";
    if (t->find('/') != std::string_view::npos || !present(root, messages)) {
      return problem("default_locale", messages);
    }
  }

  for (const auto& entry : fs::directory_iterator(sys::path_of(root), ec)) {
    const std::string n = sys::convertible_text_of(entry.path().filename()).value_or("?");
    if (n.starts_with('_') && n != "_locales" && n != "_metadata") {
      return problem("reserved-names", n);
    }
  }
  return facts;
}

std::optional<Problem> CheckLeftovers(const std::string& root,
                                      const std::vector<std::string>& leftovers) {
  std::error_code ec;
  const bool locales = fs::is_directory(sys::path_of(base::join_host({root, "_locales"})), ec);
  for (const std::string& rel : leftovers) {
    const std::string_view top = std::string_view(rel).substr(0, rel.find('/'));
    // The browser looks for "_locales" whatever it holds: a file, or a folder of anything.
    if (top == "_locales" && !locales) return problem("default_locale", rel);
    if (top.starts_with('_') && top != "_locales" && top != "_metadata") {
      return problem("reserved-names", rel);
    }
  }
  return std::nullopt;
}

}  // namespace morvika::extcheck
