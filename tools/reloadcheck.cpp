/*
 * Decides whether an extension folder's service worker, or any script reachable from it through
 * imports, mentions chrome.runtime.reload, and returns a warning when none does. worker_of reads
 * the worker's name from manifest.json. reload_warning then walks a worklist that starts at that
 * worker, searching each file's text for the call and queuing the names imports_of finds. Each
 * path is normalized and visited once, and files outside the canonical folder are skipped.
 */
#include "tools/reloadcheck.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>
#include <vector>

#include "base/json.hpp"
#include "sys/fs.hpp"

namespace morvika::maker {

namespace fs = std::filesystem;

namespace {

// The search is a plain substring match, so a mention inside a comment or a string also counts.
constexpr std::string_view kReload = "chrome.runtime.reload";

// The worker's name from manifest.json, "" when it names none.
std::string worker_of(const fs::path& dir) {
  auto text = sys::read_file(dir / "manifest.json");
  // A missing or unreadable manifest gives the same "" as one that names no worker.
  if (!text) return "";
  std::string worker;
  (void)base::json::decode(
      *text, base::json::Trailing::reject,
      {{"background", [&](const base::json::Value& v) {
          return base::json::decode_object(v, {{"service_worker", base::json::into(worker)}});
        }}});
  return worker;
}

// The relative script names text imports.
std::vector<std::string> imports_of(const std::string& text) {
  // Matches an import or export clause up to its `from` and quoted name without crossing a
  // semicolon or quote; `import { a } from "./a.js"` yields ./a.js.
  static const std::regex from(R"((?:import|export)[^;'"]*?from\s*['"]([^'"]+)['"])");
  // Matches `import "./x.js"` and `import("./x.js")`.
  static const std::regex bare(R"(import\s*\(?\s*['"]([^'"]+)['"])");
  // Captures the argument list up to the first closing parenthesis, whose quoted literals are then
  // extracted one by one.
  static const std::regex scripts(R"(importScripts\s*\(([^)]*)\))");
  static const std::regex literal(R"(['"]([^'"]+)['"])");
  std::vector<std::string> out;
  // Duplicates are kept here; the caller's seen set drops them.
  for (const std::regex* r : {&from, &bare}) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), *r); it != std::sregex_iterator();
         ++it) {
      out.push_back((*it)[1].str());
    }
  }
  for (auto it = std::sregex_iterator(text.begin(), text.end(), scripts);
       it != std::sregex_iterator(); ++it) {
    const std::string args = (*it)[1].str();
    for (auto a = std::sregex_iterator(args.begin(), args.end(), literal);
         a != std::sregex_iterator(); ++a) {
      // For importScripts("a.js", 'b.js') this pushes a.js, then b.js.
      out.push_back((*a)[1].str());
    }
  }
  return out;
}

}  // namespace

std::string reload_warning(const fs::path& dir) {
  const std::string worker = worker_of(dir);
  if (worker.empty()) {
    return "manifest.json names no background.service_worker, so nothing reloads the extension "
           "after an update: users keep running the old version until they reload it "
           "(docs/makers.md, \"Reloading after an update\")";
  }
  // The root is canonical and every queued path is lexically normalized, so the prefix test below
  // compares like with like.
  const fs::path root = fs::weakly_canonical(dir);
  std::set<fs::path> seen;
  std::vector<fs::path> todo{(root / worker).lexically_normal()};
  while (!todo.empty()) {
    const fs::path file = todo.back();
    todo.pop_back();
    // Skipping visited files lets import cycles end.
    if (!seen.insert(file).second) continue;
    // Component-wise prefix test: with root /a/ext, /a/other/x.js mismatches at "other" and is
    // skipped.
    const auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (end != root.end()) continue;  // outside the extension
    auto text = sys::read_file(file);
    // Missing or unreadable imports are skipped without a warning of their own.
    if (!text) continue;
    if (text->find(kReload) != std::string::npos) return "";
    for (const std::string& name : imports_of(*text)) {
      // Names with a scheme, such as https URLs, are not followed.
      if (name.find("://") != std::string::npos) continue;
      const fs::path next =
          name.starts_with("/") ? root / name.substr(1) : file.parent_path() / name;
      todo.push_back(next.lexically_normal());
    }
  }
  // Reached only after every reachable file was read without a match.
  return fmt::format(
      "the worker {} (and the scripts it imports) never calls chrome.runtime.reload, so the "
      "extension does not reload after an update: users keep running the old version until they "
      "reload it (docs/makers.md, \"Reloading after an update\")",
      worker);
}

}  // namespace morvika::maker
