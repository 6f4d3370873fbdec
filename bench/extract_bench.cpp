// The extractor alone, timed in process: unpacks ZIP into a fresh folder under OUT ROUNDS
// times and prints the median wall-clock seconds of one unpacking and the peak resident
// set in KiB. bench/peers.py sets it
// beside `bsdtar -xf` of the same archive.
//
//   build/peers/bench/extract_bench ZIP OUT [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/extract.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: extract_bench ZIP OUT [ROUNDS]\n", stderr);
    return 2;
  }
  const std::string zip = argv[1];
  const std::filesystem::path out = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::vector<double> secs;
  for (int i = 0; i < rounds; ++i) {
    const std::filesystem::path dest = out / fmt::format("x{}", i);
    std::filesystem::remove_all(dest);
    const auto start = std::chrono::steady_clock::now();
    auto root = morvika::archive::Extract(zip, dest.string());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!root) {
      fmt::print(stderr, "extract_bench: {}\n", root.error().text());
      return 1;
    }
    secs.push_back(took.count());
    std::filesystem::remove_all(dest);
  }
  std::sort(secs.begin(), secs.end());
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  fmt::print("{:.6f} {}\n", secs[secs.size() / 2], u.ru_maxrss);
  return 0;
}
