#include "tests/e2e/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"

namespace morvika::e2e {

namespace fs = std::filesystem;
namespace json = base::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Calls use with the value at path inside the document, when there is one.
void at(std::string_view doc, std::initializer_list<std::string_view> path,
        const std::function<void(const json::Value&)>& use) {
  const std::vector<std::string_view> keys(path);
  std::function<Result<void>(const json::Value&, std::size_t)> walk =
      [&](const json::Value& v, std::size_t depth) -> Result<void> {
    if (depth == keys.size()) {
      use(v);
      return {};
    }
    if (v.kind() != json::Value::Kind::object) return {};
    return v.members([&](std::string_view key, const json::Value& member) -> Result<void> {
      return key == keys[depth] ? walk(member, depth + 1) : Result<void>{};
    });
  };
  (void)json::parse(doc, json::Trailing::ignore,
                    [&](const json::Value& root) { return walk(root, 0); });
}

// A descriptor moved above the ones the child gets (3 and 4), closed on exec.
int high_fd(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (moved < 0) throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  return moved;
}

// The page script that flips the developer-mode toggle of chrome://extensions, once the page
// has drawn it, and waits until the browser has taken the setting.
constexpr std::string_view kDeveloperModeScript = R"JS((async () => {
  const toggle = document.querySelector("extensions-manager")?.shadowRoot
      ?.querySelector("extensions-toolbar")?.shadowRoot?.querySelector("#devMode");
  if (!toggle) return false;
  if (!toggle.checked) toggle.click();
  for (let i = 0; i < 50; i++) {
    if ((await chrome.developerPrivate.getProfileConfiguration()).inDeveloperMode) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
})())JS";

}  // namespace

std::string chromium_binary() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string text_at(std::string_view doc, std::initializer_list<std::string_view> path) {
  std::string out;
  at(doc, path, [&](const json::Value& v) {
    if (auto s = v.string()) out = *s;
  });
  return out;
}

Chromium::Chromium(const fs::path& user_data_dir, const std::string& profile,
                   const std::map<std::string, std::string>& env, const fs::path& log_file) {
  const std::string program = chromium_binary();
  if (program.empty()) throw std::runtime_error("Chromium is not installed");
  int in[2], out[2];  // in: to the browser; out: from it
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const int child_in = high_fd(in[0]), child_out = high_fd(out[1]);
  to_browser_ = high_fd(in[1]);
  from_browser_ = high_fd(out[0]);

  // The flags keep a headless browser on a machine without a display, sandbox helper,
  // network or a large /dev/shm (containers) quiet and self-contained: no first-run pages,
  // no background downloads.
  const std::vector<std::string> args = {program,
                                         "--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--disable-dev-shm-usage",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--remote-debugging-pipe",
                                         "--enable-unsafe-extension-debugging",
                                         "--user-data-dir=" + user_data_dir.string(),
                                         "--profile-directory=" + profile,
                                         "about:blank"};
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (const auto& [k, v] : env)
    envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, child_in, 3);
  posix_spawn_file_actions_adddup2(&fa, child_out, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(child_in);
  ::close(child_out);
  if (rc != 0) {
    ::close(to_browser_);
    ::close(from_browser_);
    throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  ::signal(SIGPIPE, SIG_IGN);  // a browser that went away is an error answer, not a signal
}

Chromium::~Chromium() {
  close();
}

std::string Chromium::next_message(Clock::time_point until) {
  for (;;) {
    if (const auto end = buffer_.find('\0'); end != std::string::npos) {
      std::string message = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return message;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) throw std::runtime_error("the browser did not answer in time");
    pollfd p{from_browser_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the browser closed its end of the protocol pipe");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string Chromium::call(std::string_view method, std::string_view params,
                           std::string_view session, std::chrono::milliseconds timeout) {
  const long long id = ++last_id_;
  std::string request =
      fmt::format(R"({{"id":{},"method":{},"params":{})", id, json::encode_string(method), params);
  if (!session.empty()) request += fmt::format(R"(,"sessionId":{})", json::encode_string(session));
  request += "}";
  request.push_back('\0');
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(to_browser_, request.data() + sent, request.size() - sent);
    if (n <= 0) throw std::runtime_error(fmt::format("{}: the browser has gone", method));
    sent += static_cast<std::size_t>(n);
  }
  const auto until = Clock::now() + timeout;
  for (;;) {
    std::string message = next_message(until);
    std::int64_t answered = -1;
    (void)json::decode(message, json::Trailing::ignore, {{"id", json::into(answered)}});
    if (answered != id) continue;  // an event, or the answer to a command given up on
    if (const std::string error = text_at(message, {"error", "message"}); !error.empty()) {
      throw std::runtime_error(fmt::format("{}: {}", method, error));
    }
    return message;
  }
}

void Chromium::on_extensions_page(std::string_view script) {
  const std::string target = text_at(
      call("Target.createTarget", R"({"url":"chrome://extensions"})"), {"result", "targetId"});
  const std::string session =
      text_at(call("Target.attachToTarget",
                   fmt::format(R"({{"targetId":{},"flatten":true}})", json::encode_string(target))),
              {"result", "sessionId"});
  const std::string params =
      fmt::format(R"({{"expression":{},"awaitPromise":true,"returnByValue":true}})",
                  json::encode_string(script));
  // The page is still loading at first; the script answers false until it is ready.
  const auto until = Clock::now() + 60s;
  for (;;) {
    bool done = false;
    try {
      at(call("Runtime.evaluate", params, session), {"result", "result", "value"},
         [&](const json::Value& v) { done = v.boolean().value_or(false); });
    } catch (const std::runtime_error&) {
      // the page's context was replaced while it loaded
    }
    if (done) break;
    if (Clock::now() > until) {
      throw std::runtime_error(fmt::format("the extensions page did not run {}", script));
    }
    std::this_thread::sleep_for(200ms);
  }
  (void)call("Target.closeTarget",
             fmt::format(R"({{"targetId":{}}})", json::encode_string(target)));
}

void Chromium::enable_developer_mode() {
  on_extensions_page(kDeveloperModeScript);
}

void Chromium::reload(const std::string& id) {
  on_extensions_page(fmt::format(R"JS((async () => {{
  if (!chrome.developerPrivate) return false;
  await chrome.developerPrivate.reload({}, {{failQuietly: true}});
  return true;
}})())JS",
                                 json::encode_string(id)));
}

std::string Chromium::install_unpacked(const std::string& folder) {
  const std::string id = load_unpacked(folder);
  reload(id);
  return id;
}

std::string Chromium::load_unpacked(const std::string& folder) {
  return text_at(
      call("Extensions.loadUnpacked", fmt::format(R"({{"path":{}}})", json::encode_string(folder))),
      {"result", "id"});
}

std::vector<std::string> Chromium::worker_versions(const std::string& id) {
  const std::string url = fmt::format("chrome-extension://{}/", id);
  std::vector<std::string> workers;
  at(call("Target.getTargets"), {"result", "targetInfos"}, [&](const json::Value& list) {
    (void)list.elements([&](const json::Value& t) -> Result<void> {
      std::string type, target_url, target;
      (void)json::decode_object(t, {{"type", json::into(type)},
                                    {"url", json::into(target_url)},
                                    {"targetId", json::into(target)}});
      if (type == "service_worker" && target_url.starts_with(url)) workers.push_back(target);
      return {};
    });
  });
  std::vector<std::string> versions;
  for (const std::string& worker : workers) {
    // A worker may stop between the listing and the questions, and one that is stopping
    // may never answer: each gets a short while.
    try {
      const std::string session = text_at(
          call("Target.attachToTarget",
               fmt::format(R"({{"targetId":{},"flatten":true}})", json::encode_string(worker)), "",
               2s),
          {"result", "sessionId"});
      // A worker left over from before a reload has lost its extension (no runtime.id).
      const std::string version = text_at(
          call("Runtime.evaluate",
               R"({"expression":"chrome.runtime.id ? chrome.runtime.getManifest().version : ''",)"
               R"("returnByValue":true})",
               session, 2s),
          {"result", "result", "value"});
      (void)call("Target.detachFromTarget",
                 fmt::format(R"({{"sessionId":{}}})", json::encode_string(session)), "", 2s);
      if (!version.empty()) versions.push_back(version);
    } catch (const std::runtime_error&) {
    }
  }
  return versions;
}

std::string Chromium::worker_version(const std::string& id) {
  std::string out;
  for (const std::string& v : worker_versions(id))
    out += (out.empty() ? "" : ",") + v;
  return out;
}

std::optional<std::chrono::milliseconds> Chromium::wait_for_version(
    const std::string& id, const std::string& version, std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    const std::vector<std::string> running = worker_versions(id);
    if (std::find(running.begin(), running.end(), version) != running.end()) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool Chromium::running() const {
  // A helper that has ended may stay a zombie of whoever adopted it: only live ones count.
  if (pid_ <= 0) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == pid_ && state != 'Z') {
      return true;
    }
  }
  return false;
}

void Chromium::close() {
  if (closed_) return;
  closed_ = true;
  if (!reaped_) {
    try {
      (void)call("Browser.close", "{}", "", 10s);
    } catch (const std::runtime_error&) {
      // it may close the pipe before it answers
    }
  }
  const auto until = Clock::now() + 15s;
  while (!reaped_ && Clock::now() < until) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
      reaped_ = true;
    else
      std::this_thread::sleep_for(20ms);
  }
  // The browser's helpers (zygote, renderers) leave with it; whatever has not, goes now.
  while (running() && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
  for (int i = 0; i < 250 && running(); ++i)
    std::this_thread::sleep_for(20ms);
  ::close(to_browser_);
  ::close(from_browser_);
}

}  // namespace morvika::e2e
