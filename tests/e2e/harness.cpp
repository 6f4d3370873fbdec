/*
 * Runs the programs under test as child processes, with their output captured to files in a
 * scratch folder, and builds what they need around them: a throwaway certificate authority and
 * server certificate made with openssl, and an nginx serving a site folder over TLS on a loopback
 * port. Running owns one child process and reaps it once, in alive, finish or its destructor; run
 * is a Running followed by finish. Stage sets up an installed extension and a signing key,
 * publishes releases into its site folder through the release tool, and serves that folder through
 * Nginx. It runs the updater with an environment that points the site and CDN hosts at that nginx
 * and trusts the test CA. Tracing helpers put strace in front of the updater, either to kill it at
 * a chosen system call or to find which calls touched a folder.
 */
#include "tests/e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "base/json.hpp"
#include "build_settings.hpp"
#include "sys/process.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::e2e {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

namespace {

// Starts program with its output in out_file and err_file. A server (end_with_parent) is
// sent SIGTERM by the kernel when the thread that started it ends, so a test that crashes or
// is killed leaves no server behind; servers are started from the test's main thread.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>* env, const std::string& out_file,
            const std::string& err_file, bool end_with_parent = false) {
  // argv points into program and args, which stay alive until exec; the vector ends in the null
  // pointer that execve and posix_spawn require.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // With env null the child inherits this process's environ; otherwise it gets exactly the given
  // strings, null-terminated.
  char* const* const child_env = env ? envp.data() : environ;
  if (end_with_parent) {
    // fork and exec by hand: posix_spawn cannot set the parent-death signal. The child only
    // makes system calls before exec; an exec failure comes back through the pipe.
    int report[2];
    // O_CLOEXEC on both ends means a successful execve closes the child's write end, so the parent
    // reads end of file; an errno is written only when something failed first.
    if (::pipe2(report, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      int err = 0;
      // The getppid check catches a parent that died before prctl took effect; the child then
      // reports ESRCH instead of running on without a parent.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) err = ESRCH;
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int er = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // The three descriptors are duplicated onto 0, 1 and 2 only when every open succeeded; err
      // keeps the errno of the failure.
      if (!err && (in < 0 || out < 0 || er < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
                   ::dup2(er, 2) < 0))
        err = errno;
      if (!err) {
        ::execve(program.c_str(), argv.data(), child_env);
        err = errno;
      }
      // _exit skips atexit handlers and stdio flushing in the forked copy of this process.
      [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      throw std::runtime_error(fmt::format("cannot start {}: {}", program, strerror(errno)));
    }
    int err = 0;
    ssize_t n;
    // Retried on EINTR; n is 0 after a successful exec and sizeof err when the child reported a
    // failure.
    do
      n = ::read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The child wrote an errno and is exiting with 127; it is reaped before throwing so no zombie
    // is left.
    if (n == sizeof err) {
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error(fmt::format("cannot start {}: {}", program, strerror(err)));
    }
    return pid;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The same redirection as the forked path: stdin from /dev/null, stdout and stderr truncated
  // into the given files, created with mode 0644.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", program, strerror(rc)));
  return pid;
}

// Waits up to timeout for pid; kills it when the time is up. Returns the wait status, or -1.
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  // steady_clock, so changes to the wall clock do not stretch or cut the timeout.
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Polls every 5 ms; waitpid with WNOHANG gives 0 while the child still runs.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    // Past the deadline the child is killed and reaped, and -1 tells the caller no exit status was
    // seen.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Throws with openssl's failure text and output, or the launch error, naming the subcommand in
// args[0].
void openssl(const std::vector<std::string>& args) {
  auto r = sys::run_process("openssl", args);
  if (!r || !r->ok()) {
    throw std::runtime_error("openssl " + args.at(0) + ": " +
                             (r ? r->failure + "\n" + r->output : r.error().text()));
  }
}

std::string nginx_binary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  throw std::runtime_error("nginx is not installed; scripts/setup.sh installs nginx-light");
}

// Temporary-file folders for the modules this nginx was built with (nginx-light leaves
// some out, and naming a missing module's directive is a configuration error).
std::string temp_paths(const std::string& nginx, const fs::path& dir) {
  // nginx -V prints its configure arguments; if it cannot be run, build is empty and every temp
  // path is written.
  auto v = sys::run_process(nginx, {"-V"});
  const std::string build = v ? v->output : "";
  // client_body_temp_path is always set, since the loop below only skips modules the build lists
  // as left out.
  std::string out = fmt::format("  client_body_temp_path {};\n", (dir / "body").string());
  for (const char* m : {"proxy", "fastcgi", "uwsgi", "scgi"}) {
    // For example, a build showing --without-http_uwsgi_module gets no uwsgi_temp_path line.
    if (build.find(fmt::format("--without-http_{}_module", m)) != std::string::npos) continue;
    out += fmt::format("  {}_temp_path {};\n", m, (dir / m).string());
  }
  return out;
}

}  // namespace

Exit run(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env, const fs::path& scratch, int timeout_s) {
  // scratch must already exist, since the stdout and stderr files are created inside it.
  Running child(program, args, env, scratch);
  return child.finish(timeout_s);
}

Running::Running(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const fs::path& scratch)
    : scratch_(scratch) {
  // The child gets only these KEY=VALUE strings, none of this process's environment.
  std::vector<std::string> envv;
  for (const auto& [k, v] : env)
    envv.push_back(k + "=" + v);
  pid_ = spawn(program, args, &envv, (scratch / "stdout").string(), (scratch / "stderr").string());
}

Running::~Running() {
  // A child that alive and finish never reaped is killed and reaped here, so a test that throws
  // leaves no process behind.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool Running::alive() {
  if (reaped_) return false;
  int status = 0;
  // A running child (0) and a waitpid error both count as alive.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // The status is kept now because a reaped pid cannot be waited for again.
  reaped_ = true;
  status_ = status;
  return false;
}

Exit Running::finish(int timeout_s) {
  // When alive has already reaped the child, its saved status is used instead of waiting.
  if (!reaped_) {
    status_ = wait_for(pid_, std::chrono::seconds(timeout_s));
    reaped_ = true;
  }
  Exit e;
  // A normal exit gives its status; a signal death, a timeout kill or a failed wait (status -1)
  // gives -1.
  e.code = status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  e.out = read_text(scratch_ / "stdout");
  e.err = read_text(scratch_ / "stderr");
  return e;
}

// Binding port 0 lets the kernel choose an unused port; the socket is closed before returning, so
// someone else may take the port before the caller binds it, which Nginx's five attempts allow
// for.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes a CA and a server certificate signed by it, both valid for two days with P-256 keys and no
// passphrase.
TestPki make_pki(const fs::path& dir) {
  fs::create_directories(dir);
  TestPki p{(dir / "ca.pem").string(), (dir / "server.pem").string(),
            (dir / "server.key").string()};
  const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  // Extensions applied through -extfile when the server certificate is signed: a leaf for server
  // authentication, valid for the site host, the CDN host, localhost and 127.0.0.1.
  write_text(ext, fmt::format("subjectAltName=DNS:{},DNS:{},DNS:localhost,IP:127.0.0.1\n"
                              "basicConstraints=critical,CA:FALSE\n"
                              "keyUsage=critical,digitalSignature\n"
                              "extendedKeyUsage=serverAuth\n",
                              settings::kSiteHost, settings::kCDNHost));
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", ca_key, "-out", p.ca_file, "-days", "2", "-subj", "/CN=morvika e2e test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  // The subject CN names only the site host; the other names come from ext.
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", p.key_file, "-out", csr, "-subj", "/CN=" + std::string(settings::kSiteHost)});
  openssl({"x509", "-req", "-in", csr, "-CA", p.ca_file, "-CAkey", ca_key, "-CAcreateserial",
           "-out", p.cert_file, "-days", "2", "-extfile", ext});
  return p;
}

// Each attempt takes a fresh free port and a configuration built for it; five failed starts end in
// an exception carrying nginx's error log and stderr.
Nginx::Nginx(const fs::path& dir, const fs::path& root, const TestPki& pki,
             const std::string& extra)
    : dir_(dir) {
  fs::create_directories(dir);
  const std::string nginx = nginx_binary();
  // As root, nginx hands requests to workers running as an unprivileged user; TempDir
  // folders are 0755 and published files 0644, so that user can read them.
  const std::string user = ::geteuid() == 0 ? "user nobody nogroup;\n" : "";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    // daemon off keeps the master as the spawned child, so pid_ is the process that is waited on
    // and signalled; doubled braces are literal braces for fmt.
    const std::string conf = fmt::format(
        "daemon off;\n"
        "master_process on;\n"
        "worker_processes 1;\n"
        "{user}"
        "pid {dir}/nginx.pid;\n"
        "error_log {dir}/error.log info;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n"
        // The combined format with the Range header asked for at the end.
        "  log_format ranges '$remote_addr - $remote_user [$time_local] \"$request\" $status '\n"
        "    '$body_bytes_sent \"$http_referer\" \"$http_user_agent\" \"$http_range\"';\n"
        "  access_log {dir}/access.log ranges;\n"
        "{temp}"
        "  types {{ application/json json; text/plain sig; application/zip zip; }}\n"
        "  default_type application/octet-stream;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{port} ssl;\n"
        "    server_name {site} {cdn};\n"
        "    ssl_certificate {cert};\n"
        "    ssl_certificate_key {key};\n"
        "    root {root};\n"
        "{extra}\n"
        "  }}\n"
        "}}\n",
        fmt::arg("user", user), fmt::arg("dir", dir.string()),
        fmt::arg("temp", temp_paths(nginx, dir)), fmt::arg("port", port_),
        fmt::arg("site", settings::kSiteHost), fmt::arg("cdn", settings::kCDNHost),
        fmt::arg("cert", pki.cert_file), fmt::arg("key", pki.key_file),
        fmt::arg("root", root.string()), fmt::arg("extra", extra));
    // start fails when nginx exits, for example because the port was taken after free_port, or
    // when it is not up in about five seconds.
    if (start(conf)) return;
  }
  throw std::runtime_error("nginx did not start:\n" + read_text(dir / "error.log") +
                           read_text(dir / "nginx.err"));
}

bool Nginx::start(const std::string& conf) {
  const fs::path conf_file = dir_ / "nginx.conf";
  // A pid file left by an earlier attempt must not be taken as this start's.
  fs::remove(dir_ / "nginx.pid");
  write_text(conf_file, conf);
  // -p makes dir_ the prefix for relative paths, and -e sends errors from before the configuration
  // is read to error.log as well.
  pid_ = spawn(nginx_binary(),
               {"-p", dir_.string(), "-c", conf_file.string(), "-e", (dir_ / "error.log").string()},
               nullptr, (dir_ / "nginx.out").string(), (dir_ / "nginx.err").string(), true);
  // nginx writes its pid file once it holds its listening socket, so a connection that is
  // accepted after that reaches this nginx, not whoever else may have taken the port.
  const std::string pid_text = std::to_string(pid_);
  // Up to 500 checks 10 ms apart; the pid file must hold exactly this pid and a newline before a
  // connection counts.
  for (int i = 0; i < 500; ++i) {
    if (read_text(dir_ / "nginx.pid") == pid_text + "\n" && accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // gave up, e.g. the port was taken
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

Nginx::~Nginx() {
  // A failed start leaves pid_ at -1, with nothing to stop.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown of the master and its worker
  // If nginx has not exited within 10 seconds, wait_for kills it with SIGKILL.
  wait_for(pid_, std::chrono::seconds(10));
}

std::string Nginx::access_log() const {
  // nginx writes a request's line when it finalises the request, which can come just after
  // the client has its answer: wait until the log has been quiet for a moment.
  std::string last = read_text(dir_ / "access.log");
  // Reads every 20 ms for up to 50 rounds, stopping at two equal non-empty reads; otherwise the
  // last read is returned, which may be empty.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string now = read_text(dir_ / "access.log");
    if (now == last && !now.empty()) break;
    last = std::move(now);
  }
  return last;
}

// Made once per process on first use and shared by every Stage; the TempDir and its files last
// until static destruction.
const TestPki& shared_pki() {
  static const testing::TempDir dir;
  static const TestPki pki = make_pki(dir.path() / "pki");
  return pki;
}

Stage::Stage() : ext_(home() / "extensions" / "morvika-extension") {
  // Version 1.0.0 is the installed starting point for every Stage.
  install("1.0.0");
  // Chrome on Linux records an unpacked extension's folder in the profile's preferences.
  write_text(config_home() / "google-chrome" / "Default" / "Preferences",
             fmt::format(R"({{"extensions":{{"settings":{{"{}":{{"path":"{}","location":4}}}}}}}})",
                         settings::kExtensionID, ext_.string()));
  // The signing key, with the permission the release tool insists on.
  key_ = (root() / "signing.key").string();
  write_text(key_, read_text(MORVIKA_SOURCE_DIR "/tests/fixtures/TEST-ONLY-signing-key.txt"));
  ::chmod(key_.c_str(), 0600);
}

Stage::~Stage() = default;

void Stage::install(const std::string& v) {
  // The old folder goes first so files from an earlier version do not linger.
  fs::remove_all(ext_);
  testing::make_extension_folder(ext_, v,
                                 {{"background.js", "// worker " + v + "\n"},
                                  {"sw-build.json", "{\"version\": \"" + v + "\"}\n"}});
}

// decode's result is discarded: when no version field is found, v stays empty.
std::string Stage::ext_version() const {
  std::string v;
  namespace json = base::json;
  (void)json::decode(read_text(ext_ / "manifest.json"), json::Trailing::ignore,
                     {{"version", json::into(v)}});
  return v;
}

void Stage::publish(const std::string& v) {
  // Besides the two versioned files, each release adds a file named for its version, so its file
  // set differs from every other version's.
  publish_zip(v, testing::release_zip(v, {{"background.js", "// worker " + v + "\n"},
                                          {"sw-build.json", "{\"version\": \"" + v + "\"}\n"},
                                          {"icons/new-in-" + v + ".txt", "new\n"}}));
}

void Stage::publish_zip(const std::string& v, const std::string& zip) {
  const fs::path file = root() / ("morvika-extension-" + v + ".zip");
  write_text(file, zip);
  fs::create_directories(root() / "release-run");
  // The release tool runs with a fixed PATH and nothing else from this process's environment.
  const Exit e =
      run(MORVIKA_RELEASE_BIN,
          {"publish-ext", "--key", key_, "--zip", file.string(), "--version", v, "--notes",
           "release notes", "--released-at", "2026-03-01T08:15:30Z", "--out", site().string()},
          {{"PATH", "/usr/bin:/bin"}}, root() / "release-run");
  // Any nonzero code throws, including -1 from a timeout or a signal.
  if (e.code != 0) throw std::runtime_error("morvika-release publish-ext failed: " + e.err);
}

Exit Stage::release_tool(const std::string& command, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extra) {
  // The command, key and output folder come first, then args; extra can override PATH.
  std::vector<std::string> all = {command, "--key", key_, "--out", site().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  for (const auto& [k, v] : extra)
    env[k] = v;
  fs::create_directories(root() / "release-run");
  return run(MORVIKA_RELEASE_BIN, all, env, root() / "release-run");
}

void Stage::serve(const std::string& extra) {
  // The old server is stopped first, since the new one writes its configuration and logs in the
  // same nginx folder.
  nginx_.reset();
  nginx_ = std::make_unique<Nginx>(root() / "nginx", site(), shared_pki(), extra);
}

void Stage::fake_systemctl() {
  const fs::path bin = root() / "fakebin";
  // The fake systemctl appends its arguments, one call per line, to systemctl.calls instead of
  // acting.
  write_text(bin / "systemctl", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n",
                                            (root() / "systemctl.calls").string()));
  ::chmod((bin / "systemctl").c_str(), 0755);
  // Only environments that env() builds after this call put the fake first on PATH.
  path_ = bin.string() + ":/usr/bin:/bin";
}

std::string Stage::systemctl_calls() const {
  return read_text(root() / "systemctl.calls");
}

std::map<std::string, std::string> Stage::env() const {
  // Without a running nginx, the hosts map to port 1, which this harness never serves.
  const int port = nginx_ ? nginx_->port() : 1;
  std::map<std::string, std::string> env{
      {"PATH", path_},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_DATA_HOME", data_home().string()},
      {"MORVIKA_UPDATER_LANG", "en"},
      {"MORVIKA_DEV_CA_FILE", shared_pki().ca_file},
      {"MORVIKA_DEV_CONNECT_TO", fmt::format("{0}:443:127.0.0.1:{2},{1}:443:127.0.0.1:{2}",
                                             settings::kSiteHost, settings::kCDNHost, port)},
  };
  // Sanitizer settings are passed through from the test's own environment; every other variable is
  // fixed above.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env[pass] = v;
  }
  return env;
}

Exit Stage::updater(const std::vector<std::string>& args) {
  return updater(args, env());
}

Exit Stage::updater(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  fs::create_directories(root() / "updater-run");
  return run(MORVIKA_UPDATER_BIN, args, env, root() / "updater-run");
}

std::string Stage::log() const {
  return read_text(data_dir() / "update.log");
}

void no_leak_check(std::map<std::string, std::string>& env) {
  std::string& options = env["ASAN_OPTIONS"];
  // Appends to existing options, so "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0".
  options = options.empty() ? "detect_leaks=0" : options + ":detect_leaks=0";
}

// kill is "call:when", so "rename:2" traces only rename and sends SIGKILL at the second rename;
// without a colon, npos + 1 wraps to 0 and the whole string becomes when.
std::vector<std::string> strace_kill_at(const std::string& kill) {
  const std::size_t colon = kill.find(':');
  const std::string call = kill.substr(0, colon);
  return {"/usr/bin/strace",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + call,
          "-e",
          fmt::format("inject={}:signal=SIGKILL:when={}", call, kill.substr(colon + 1))};
}

Exit Stage::updater_at(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::string& kill) {
  std::vector<std::string> all;
  // env's --chdir runs the rest in cwd; the strace prefix, if any, then the updater follow, and
  // env supplies the environment.
  if (!cwd.empty()) all.push_back("--chdir=" + cwd.string());
  auto env = this->env();
  if (!kill.empty()) {
    const auto prefix = strace_kill_at(kill);
    all.insert(all.end(), prefix.begin(), prefix.end());
    no_leak_check(env);
  }
  all.push_back(MORVIKA_UPDATER_BIN);
  all.insert(all.end(), args.begin(), args.end());
  fs::create_directories(root() / "updater-run");
  return run("/usr/bin/env", all, env, root() / "updater-run");
}

std::vector<int> Stage::calls_into(const std::string& call, const fs::path& dir,
                                   const std::vector<std::string>& args, const fs::path& cwd) {
  // Traces every call named call, with strings up to 4096 bytes, numbers the trace lines that
  // start with that call from 1, and returns the numbers whose line has a quoted path under dir;
  // three traced calls where only the second names dir/x give {2}.
  const fs::path trace = root() / "calls.txt";
  std::vector<std::string> all;
  if (!cwd.empty()) all.push_back("--chdir=" + cwd.string());
  all.insert(all.end(), {"/usr/bin/strace", "-qq", "-s", "4096", "-o", trace.string(), "-e",
                         "trace=" + call, MORVIKA_UPDATER_BIN});
  all.insert(all.end(), args.begin(), args.end());
  auto env = this->env();
  no_leak_check(env);
  fs::create_directories(root() / "updater-run");
  (void)run("/usr/bin/env", all, env, root() / "updater-run");
  std::vector<int> out;
  const std::string text = read_text(trace);
  const std::string start = call + "(";
  // A quoted argument starting with dir and a slash, so dir itself and a sibling such as dir2 do
  // not match.
  const std::string below = "\"" + dir.string() + "/";
  int n = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Other lines, such as signal or exit reports, are not numbered.
    if (!line.starts_with(start)) continue;
    ++n;
    if (line.find(below) != std::string::npos) out.push_back(n);
  }
  return out;
}

std::string randomText(std::size_t n) {
  std::string s(n, '\0');
  // Fills all n bytes from libsodium's generator, so any byte value, zero included, can occur.
  randombytes_buf(s.data(), s.size());
  return s;
}

}  // namespace morvika::e2e
