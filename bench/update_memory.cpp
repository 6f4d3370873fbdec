// Peak memory of one update run: a forked child serves a release zip of about 50 MiB from the
// loopback HTTPS test server, and this process runs UpdateAll over one extension folder and
// reports its peak resident set beside the archive size. The goal is a peak under 64 MiB:
// the archive is streamed to disk, unpacked in small blocks and copied file by file.
//
// Not a test; run it by hand: build/h2-bench/bench/update_memory [archive MiB]
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "build_settings.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"
#include "update/update.hpp"

namespace {

using namespace morvika;

constexpr const char* kZipPath = "/downloads/morvika-extension-9.9.zip";

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The serving child: builds the archive, starts the server, sends its details as lines
// (size, digest, CA file, connect-to entries) and serves until the parent closes `done`.
[[noreturn]] void serve(int info, int done, std::int64_t bytes) {
  {
    testing::ZipBuilder z;
    z.file("morvika-extension/manifest.json", testing::extension_manifest("9.9"));
    const int files = 5;
    for (int i = 0; i < files; ++i) {
      z.noise(fmt::format("morvika-extension/assets/blob{}.bin", i), bytes / files,
              static_cast<std::uint32_t>(i + 1));
    }
    std::string zip = z.bytes();
    testing::HttpsServer server;
    const auto opts = server.client_options();
    std::string msg = fmt::format("{}\n{}\n{}\n", zip.size(), base::sha256_hex(zip), opts.ca_file);
    for (const auto& c : opts.connect_to)
      msg += c + "\n";
    server.serve(kZipPath, std::move(zip));
    if (!writeAll(info, msg)) _exit(2);
    ::close(info);
    char c;
    while (::read(done, &c, 1) > 0) {
    }
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 49;
  int info[2], done[2];
  if (::pipe(info) != 0 || ::pipe(done) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(info[0]);
    ::close(done[1]);
    serve(info[1], done[0], mib * 1024 * 1024);
  }
  ::close(info[1]);
  ::close(done[0]);

  std::vector<std::string> lines;
  {
    const std::string text = readAll(info[0]);
    ::close(info[0]);
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
  }
  if (lines.size() < 4) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  net::Options opts;
  opts.ca_file = lines[2];
  opts.connect_to.assign(lines.begin() + 3, lines.end());
  int rc = 0;
  {
    net::Client client(opts);
    testing::TempDir tmp;
    const std::string folder = tmp.sub("morvika-extension");
    testing::make_extension_folder(folder, "1.0", {{"js/app.js", "old"}});
    feed::ExtRelease release;
    release.Version = "9.9";
    release.File = kZipPath;
    release.Sha256 = lines[1];
    release.Size = std::stoll(lines[0]);

    sys::World world;  // the system clock
    world.os = std::string(settings::kGOOS);
    const long before = peakKiB();
    const auto out =
        update::UpdateAll(std::stop_token(), client, world, {release, {folder}, tmp.sub("data")});
    const long after = peakKiB();
    const double archiveMiB = static_cast<double>(release.Size) / (1024.0 * 1024.0);
    std::printf("archive:        %.1f MiB (%lld bytes)\n", archiveMiB,
                static_cast<long long>(release.Size));
    std::printf("result:         %s%s%s\n", out[0].Result.c_str(), out[0].Err ? " " : "",
                out[0].Err ? out[0].Err->text().c_str() : "");
    std::printf("peak RSS before: %.1f MiB\n", static_cast<double>(before) / 1024.0);
    std::printf("peak RSS after:  %.1f MiB (goal: under 64 MiB)\n",
                static_cast<double>(after) / 1024.0);
    rc = out[0].Result == "updated" ? 0 : 1;
  }
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return rc;
}
