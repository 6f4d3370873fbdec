// Pieces of the end-to-end tests: child processes with their own environment, a test CA
// made with the openssl command, and nginx serving a folder over TLS on loopback.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morvika::e2e {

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
  // What nginx logged about requests ("GET /downloads/latest.json 200" per line).
  std::string access_log() const;

 private:
  bool start(const std::string& conf);
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace morvika::e2e
