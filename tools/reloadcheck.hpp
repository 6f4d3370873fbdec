// Whether an extension's worker can reload it after the updater replaced its files.
#pragma once

#include <filesystem>
#include <string>

namespace morvika::maker {

// "" when the worker (manifest.json's background.service_worker) or a script it imports
// mentions chrome.runtime.reload; otherwise the warning to show. Imports are followed by
// their relative names inside dir: `import … from "./x.js"`, `import("./x.js")`, `export …
// from "./x.js"` and `importScripts("x.js", …)`. The rule is textual: it tells a worker that
// never reloads the extension from one that can, not whether the code runs.
std::string reload_warning(const std::filesystem::path& dir);

}  // namespace morvika::maker
