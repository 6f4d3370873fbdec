// Pieces of the end-to-end tests: child processes with their own environment, a test CA
// made with the openssl command, and nginx serving a folder over TLS on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace morvika::e2e {

// Turns LeakSanitizer off in env, for a run under strace: it cannot work under ptrace.
void no_leak_check(std::map<std::string, std::string>& env);

// The strace prefix that kills a run at a call: kill is "<call>:<n>" (the n-th such call).
std::vector<std::string> strace_kill_at(const std::string& kill);

struct Exit {
  int code = -1;  // the exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs program with args and exactly the environment env, standard input from /dev/null,
// standard output and error captured apart (through files in scratch). A child still running
// after timeout_s seconds is killed and reported with code -1.
Exit run(const std::string& program, const std::vector<std::string>& args,
         const std::map<std::string, std::string>& env, const std::filesystem::path& scratch,
         int timeout_s = 120);

// The same child started without waiting for it; finish() waits (killing it after timeout_s
// seconds) and reads what it wrote. A child never finished is killed by the destructor.
class Running {
 public:
  Running(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::filesystem::path& scratch);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has not exited yet (it is reaped when it has).
  bool alive();
  Exit finish(int timeout_s = 120);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;  // the wait status once reaped; -1 when it was killed at the time-out
  std::filesystem::path scratch_;
};

// A free TCP port on 127.0.0.1 at the moment of asking.
int free_port();

// A CA and a server certificate for the site and CDN hosts, localhost and 127.0.0.1.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TestPki make_pki(const std::filesystem::path& dir);

// nginx serving root over TLS on 127.0.0.1 with its configuration, pid file, logs and
// temporary folders inside dir. extra goes into the server block (e.g. a location that
// answers 503). Stopped and waited for by the destructor.
class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, const std::filesystem::path& root, const TestPki& pki,
        const std::string& extra = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  // What nginx logged about requests, a line each in the combined format with the Range
  // header asked for added in quotes at the end.
  std::string access_log() const;

 private:
  bool start(const std::string& conf);
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One CA and server certificate for the whole test program, made at first use.
const TestPki& shared_pki();

// What the updater meets on a user's machine, inside one temporary folder: a home whose
// Chrome profile ("google-chrome", "Default") loaded the extension from ext(), releases
// published with morvika-release into site(), and nginx serving them. env() is the whole
// environment of an updater run there.
class Stage {
 public:
  Stage();
  ~Stage();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path data_home() const { return home() / ".local" / "share"; }
  std::filesystem::path data_dir() const { return data_home() / "morvika" / "updater"; }
  std::filesystem::path unit_dir() const { return config_home() / "systemd" / "user"; }
  std::filesystem::path site() const { return root() / "site"; }
  const std::filesystem::path& ext() const { return ext_; }

  // Puts version v of the extension into ext(), replacing what was there.
  void install(const std::string& v);
  // The version named by ext()'s manifest.json ("" when unreadable).
  std::string ext_version() const;
  // Publishes release v as the maker does, from release_zip(v) or from the given archive.
  void publish(const std::string& v);
  void publish_zip(const std::string& v, const std::string& zip);
  // Runs morvika-release command with this stage's signing key and site ("--key", "--out"),
  // then args, from a scratch folder; extra adds to (or replaces in) its environment.
  Exit release_tool(const std::string& command, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {});
  // Starts nginx over site(); extra goes into its server block.
  void serve(const std::string& extra = "");
  Nginx& nginx() { return *nginx_; }

  // Puts a systemctl first on PATH that appends its arguments, one call a line, to a file
  // (systemctl_calls()) and succeeds.
  void fake_systemctl();
  std::string systemctl_calls() const;

  // PATH, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, MORVIKA_UPDATER_LANG=en, the development
  // hooks that reach nginx under the real host names, and the sanitizers' options.
  std::map<std::string, std::string> env() const;
  // The updater with args and env() (or the given environment), waited for.
  Exit updater(const std::vector<std::string>& args);
  Exit updater(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // The run log of data_dir().
  std::string log() const;

  // The updater started in the working folder cwd (empty: this process's), under strace when
  // kill names a point ("<call>:<n>", the n-th call of that system call, counted from 1),
  // where it is killed with SIGKILL as a crash or a pulled plug would stop it.
  Exit updater_at(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                  const std::string& kill = "");
  // The ordinals (counted from 1) of the calls of call that a whole run with args makes and
  // that name a path below dir (the folder's temporary names included). The run changes what
  // it changes.
  std::vector<int> calls_into(const std::string& call, const std::filesystem::path& dir,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& cwd = {});

 private:
  testing::TempDir dir_;
  std::filesystem::path ext_;
  std::string key_;
  std::string path_ = "/usr/bin:/bin";
  std::unique_ptr<Nginx> nginx_;
};

// n random bytes: content that compresses to nothing smaller.
std::string randomText(std::size_t n);

}  // namespace morvika::e2e
