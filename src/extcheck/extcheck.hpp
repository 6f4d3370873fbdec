// An unpacked extension checked as the browser would load it: the manifest's form, the
// identity its key gives, and every file the manifest names. Shared by the updater (on the
// staged release, before any folder is touched) and the maker's release tool (before
// anything is published).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvika::extcheck {

// The rule a release breaks, and what broke it (a file name, a value), for messages in
// either language: e.g. {"version", "\"1.0-beta\""}, {"files", "icons/16.png"}.
struct Problem {
  std::string rule;
  std::string subject;
};

// What the rest of the program needs of a manifest that passed.
struct Facts {
  std::string version;
  std::string minimumChrome;  // "minimum_chrome_version", empty when not set
};

// One result: the facts of a release the browser loads, or the first rule it breaks.
using Checked = std::variant<Facts, Problem>;

// Checks the extension in folder root against the rules, in this order (a key given twice in
// one object is read as the browser reads it: the last one counts):
//  "manifest.json"     readable, a JSON object (a leading byte-order mark allowed);
//  "comments"          plain JSON: the browser takes comments, the extension's own check not;
//  "manifest_version"  the integer 3;
//  "name"              a non-empty text;
//  "version"           1 to 4 dot-separated integers, no leading zeros, each at most 65535;
//  "minimum_chrome_version"  when set, a text of dot-separated integers;
//  "key"               present and giving the extension ID id (extensionID);
//  "files"             every file the manifest names is there, under a name every system
//                      can hold (no trailing "/", NUL, or character Windows refuses);
//  "default_locale"    set exactly when "_locales" exists, with its "messages.json";
//  "reserved-names"    no top-level name starting with "_" but "_locales" and "_metadata".
Checked Check(const std::string& root, std::string_view id);

// The rules that other files of a folder can break once the files of root (which passed
// Check) are put into it: leftovers are the relative, "/"-separated paths of the files that
// stay beside root's. The first leftover the browser would refuse the folder for, as the
// problem's subject: a top-level name starting with "_" but "_locales" and "_metadata"
// ("reserved-names"), or anything under "_locales" when root has none, so its manifest names
// no default locale ("default_locale"). Nothing when the folder would load.
std::optional<Problem> CheckLeftovers(const std::string& root,
                                      const std::vector<std::string>& leftovers);

// The browser's extension ID of a manifest "key" (Base64 of the DER public key; white space
// skipped): SHA-256 of the key's bytes, first 16 bytes, each nibble as a letter a-p. Empty
// when the text is not Base64.
std::string extensionID(std::string_view base64Key);

// The browser's form of an extension version (see "version" above).
bool validVersion(std::string_view v);

}  // namespace morvika::extcheck
