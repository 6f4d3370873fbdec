/*
 * Runs a local HTTPS file server for a folder until a stop signal arrives. Without a given
 * certificate, it makes a throwaway CA and server certificate inside a ScratchDir. It sets up
 * mount, MIME types, no-cache headers and a request logger, then binds to 127.0.0.1. Stop signals
 * are blocked before the listener thread starts, so only sigwait on this thread receives them. On
 * a signal it stops the server, joins the listener and restores the caller's signal mask.
 */
#include "tools/serve.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "sys/fs.hpp"
#include "tools/devcert.hpp"
#include "tools/scratch.hpp"

namespace morvika::maker {

namespace fs = std::filesystem;

namespace {

// Returns kExitFailure so callers can write `return fail(...)`.
int fail(const Io& io, std::string_view message) {
  io.err << "morvika-release serve: " << message << "\n";
  io.err.flush();
  return kExitFailure;
}

}  // namespace

int Serve(const Io& io, const ServeOptions& o) {
  std::error_code ec;
  if (!fs::is_directory(o.dir, ec))
    return fail(io, fmt::format("{} is not a folder", o.dir.string()));
  const std::string root = fs::absolute(o.dir, ec).string();

  // The throwaway CA lives in a private folder that goes away when the server stops.
  std::optional<ScratchDir> scratch;
  std::string cert = o.cert_file, key = o.key_file, ca_file;
  if (cert.empty()) {
    auto dir = ScratchDir::make("morvika-serve-");
    if (!dir) return fail(io, dir.error().text());
    scratch.emplace(std::move(*dir));
    auto pki = MakeDevCertificates(
        {"localhost", std::string(settings::kSiteHost), std::string(settings::kCDNHost)},
        {"127.0.0.1"});
    if (!pki) return fail(io, pki.error().text());
    ca_file = (scratch->path() / "ca.pem").string();
    cert = (scratch->path() / "server.pem").string();
    key = (scratch->path() / "server-key.pem").string();
    // The key is written 0600, the CA and certificate 0644; the first failed write ends Serve.
    for (auto r :
         {sys::write_file(ca_file, pki->ca_pem, 0644), sys::write_file(cert, pki->cert_pem, 0644),
          sys::write_file(key, pki->key_pem, 0600)}) {
      if (!r) return fail(io, r.error().text());
    }
  }

  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    return fail(io, fmt::format("cannot use certificate {} with key {}", cert, key));
  }
  if (!server.set_mount_point("/", root)) return fail(io, fmt::format("cannot serve {}", root));
  server.set_file_extension_and_mimetype_mapping("json", "application/json");
  server.set_file_extension_and_mimetype_mapping("sig", "text/plain");
  server.set_file_extension_and_mimetype_mapping("zip", "application/zip");
  server.set_file_extension_and_mimetype_mapping("gz", "application/gzip");
  server.set_default_headers({{"Cache-Control", "no-cache"}});
  // An idle kept-alive connection holds up stopping until it times out; keep that short.
  server.set_keep_alive_timeout(1);
  std::mutex out_mu;
  // The logger can run on several server threads; out_mu keeps its lines from interleaving with
  // the status messages.
  server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    std::lock_guard lock(out_mu);
    io.out << req.method << " " << req.path << " " << res.status << "\n";
    io.out.flush();
  });

  int port = o.port;
  // Port 0 means any free port; bind_to_any_port returns the chosen one, or a negative value on
  // failure.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return fail(io, "cannot listen on 127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return fail(io, fmt::format("cannot listen on 127.0.0.1:{}", port));
  }

  // Signals are taken by sigwait below; the server's threads inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
    sigaddset(&stop_signals, s);
  sigset_t old_mask;
  // Blocked before the listener thread exists, so a stop signal cannot land on a server thread and
  // take its default action there.
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);

  {
    std::lock_guard lock(out_mu);
    io.out << "morvika-release serve: a development server only; do not use it in production.\n"
           << fmt::format("serving {} at https://127.0.0.1:{}/\n", root, port);
    if (!ca_file.empty()) io.out << "ca-file: " << ca_file << "\n";
    io.out << fmt::format("connect-to: {0}:443:127.0.0.1:{2},{1}:443:127.0.0.1:{2}\n",
                          settings::kSiteHost, settings::kCDNHost, port)
           << "Stop with Ctrl-C.\n";
    io.out.flush();
  }

  // Set before server.stop so a normal stop sends no SIGUSR1, which would otherwise stay pending
  // and kill the process once the mask is restored.
  std::atomic<bool> stopping = false;
  std::thread listener([&] {
    server.listen_after_bind();
    if (!stopping) ::kill(::getpid(), SIGUSR1);  // wake the waiting thread
  });
  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopping = true;
  server.stop();
  listener.join();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // SIGUSR1 is taken as the listener having returned without a stop request.
  if (sig == SIGUSR1) return fail(io, "the server stopped on its own");
  {
    std::lock_guard lock(out_mu);
    io.out << "stopped\n";
    io.out.flush();
  }
  return kExitOK;
}

}  // namespace morvika::maker
