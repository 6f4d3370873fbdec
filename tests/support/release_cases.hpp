// Extension releases the browser loads and releases it refuses, one rule at a time, for the
// updater's check of a staged release and the release tool's check before publishing.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace morvika::testing {

struct ReleaseCase {
  std::string what;
  std::string manifest;                      // the text of manifest.json
  std::map<std::string, std::string> files;  // relative path → text, beside the manifest
  std::string rule;                          // the rule it breaks, "" when it loads
};

// Each rule with both sides of each limit.
const std::vector<ReleaseCase>& release_cases();

// A manifest.json with the extension's key, the version (as JSON text) and the extra members (JSON
// text after a comma, or "").
std::string manifest_with(const std::string& extra, const std::string& version_json = "\"1.1.0\"");

}  // namespace morvika::testing
