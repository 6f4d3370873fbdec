// Browser profile discovery: where each Chromium-based browser keeps its profiles, and which
// extension folders those profiles recorded for this program's extension.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/env.hpp"

namespace morvika::discover {

// One browser's user-data folder.
struct Root {
  std::string Browser;  // label such as "Chrome Beta"
  std::string Dir;      // absolute path of the user-data folder
};

// The user-data folders of every known browser for goos ("windows", "darwin", anything else
// as Linux), in table order. Nothing is checked on disk.
std::vector<Root> Roots(std::string_view goos, std::string_view home, const sys::Getenv& getenv);

// One extension folder recorded in a profile.
struct Target {
  std::string Browser;  // label of the root it was found under
  std::string Profile;  // name of the profile's folder inside the root
  std::string Dir;      // the extension folder, absolute and cleaned
};

struct ScanResult {
  std::vector<Target> targets;  // sorted by Dir, one per Key
  // Roots whose listing and preference files whose reading the system refused.
  std::vector<std::string> deniedData;
  // Recorded extension folders the system refused to let be examined.
  std::vector<std::string> deniedFolders;
};

// Reads "Secure Preferences" and "Preferences" of every profile of every root and returns the
// existing extension folders recorded there under id. Never fails: refusals go to the two
// denied lists, everything else that goes wrong is skipped.
ScanResult Scan(const std::vector<Root>& roots, std::string_view id, std::string_view goos);

// The identity of a folder for de-duplication: lexically cleaned by the rules of goos, in lower
// case on "windows" and "darwin".
std::string Key(std::string_view path, std::string_view goos);

// Whether path is absolute by the rules of goos.
bool isAbs(std::string_view path, std::string_view goos);

// ---------------------------------------------------------------------------
// Internals of the scan, exposed for tests and the benchmark.

// Read buffer and JSON parser reused across the preference files of one scan.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The extension path recorded in one preference file, or the refusal to read it.
struct PrefPath {
  std::string path;     // empty when nothing usable was recorded
  bool denied = false;  // reading the file was refused for lack of permission
};

// Reads file and takes the path out of it; a file that does not parse is read once more
// after the retry wait.
PrefPath extPath(const std::string& file, std::string_view id, Scratch& scratch);

// The "path" of extensions.settings.<id> in content; an empty text when the document parses
// but the branch is missing or of the wrong type, nullopt when the document does not parse.
std::optional<std::string> parsePath(std::string_view content, std::string_view id,
                                     Scratch& scratch);

#ifdef MORVIKA_TEST_HOOKS
// The pause before a second read of a preference file that did not parse (500 ms; a negative
// value skips it). Returns the previous value.
std::chrono::nanoseconds setRetryWait(std::chrono::nanoseconds wait);
// Replaces the function that sleeps the pause; an empty function restores the real sleep.
void setRetrySleep(std::function<void(std::chrono::nanoseconds)> sleep);
#endif

}  // namespace morvika::discover
