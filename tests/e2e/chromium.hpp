// A headless Chromium driven over the DevTools protocol, for the tests and the demo that
// watch the sample extension in a real browser.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvika::e2e {

// The browser's launcher, or "" when Chromium is not installed.
std::string chromium_binary();

// The text at path inside a JSON document ("" when something on the way is missing or the
// value is not a text), e.g. text_at(answer, {"result", "sessionId"}).
std::string text_at(std::string_view json, std::initializer_list<std::string_view> path);

// One browser process on user_data_dir, opened on the profile folder profile ("Default", or
// e.g. "Profile 1" for a second profile), with exactly env as its environment and its output
// in log_file. The protocol runs over --remote-debugging-pipe: commands go to the browser's
// descriptor 3 and answers and events come from its descriptor 4, each a JSON text ended by
// a NUL byte. The browser runs in a process group of its own, which close() and the
// destructor leave empty.
class Chromium {
 public:
  Chromium(const std::filesystem::path& user_data_dir, const std::string& profile,
           const std::map<std::string, std::string>& env, const std::filesystem::path& log_file);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Sends a command (params: a JSON object's text; session: "" for the browser itself) and
  // returns the whole answer. Throws std::runtime_error on an error answer, when the browser
  // has gone, or after timeout.
  std::string call(std::string_view method, std::string_view params = "{}",
                   std::string_view session = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Turns developer mode on with the toggle of the extensions page, as a user does before
  // "Load unpacked"; without it an unpacked extension that reloads itself gets disabled.
  void enable_developer_mode();
  // Loads folder as an unpacked extension through the protocol; returns its ID. The browser
  // forgets an extension loaded this way at its next start unless it was reloaded since.
  std::string load_unpacked(const std::string& folder);
  // Loads folder unpacked and reloads it once, so that it stays installed across browser
  // restarts as a person's "Load unpacked" does; returns its ID.
  std::string install_unpacked(const std::string& folder);
  // Presses the reload button of the extension's card in chrome://extensions.
  void reload(const std::string& id);
  // The versions that the extension's running service workers report
  // (chrome.runtime.getManifest().version); none when no worker of it runs. Right after a
  // reload the stopping worker of the old version can be listed beside the new one.
  std::vector<std::string> worker_versions(const std::string& id);
  // The same joined by commas, for messages.
  std::string worker_version(const std::string& id);
  // Polls worker_versions until one reports version; returns how long that took, or
  // nothing when timeout passed first.
  std::optional<std::chrono::milliseconds> wait_for_version(const std::string& id,
                                                            const std::string& version,
                                                            std::chrono::milliseconds timeout);

  // Asks the browser to close (it writes its profile files on the way out) and waits for
  // every process of its group; kills what is left after a few seconds.
  void close();
  // Whether any process of the browser's group is still there.
  bool running() const;

 private:
  std::string next_message(std::chrono::steady_clock::time_point until);
  // Runs script (an expression giving a promise of true once done, false while the page
  // is not ready) in a chrome://extensions page, until it gives true.
  void on_extensions_page(std::string_view script);

  pid_t pid_ = -1;  // the browser, leader of its process group
  bool reaped_ = false;
  bool closed_ = false;
  int to_browser_ = -1;
  int from_browser_ = -1;
  long long last_id_ = 0;
  std::string buffer_;
};

}  // namespace morvika::e2e
