// The development HTTPS server: serves a published folder on loopback for trying releases.
#pragma once

#include <filesystem>
#include <string>

#include "tools/cli.hpp"

namespace morvika::maker {

struct ServeOptions {
  std::filesystem::path dir;
  int port = 8443;        // 0: any free port
  std::string cert_file;  // both empty: a throwaway CA and certificate are made
  std::string key_file;
};

// Serves dir on 127.0.0.1 until SIGINT, SIGTERM or SIGHUP arrives. Prints the address,
// the CA file to trust and the connect-to mappings for the updater's development build,
// then one line per request. Returns the exit code.
int Serve(const Io& io, const ServeOptions& options);

}  // namespace morvika::maker
