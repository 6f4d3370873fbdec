// What flushing costs an update of one folder: backup, record of intent, overwrite with the
// manifest last. The same update of a folder of about 300 files is timed with three writers:
// no flush at all (what the updater did before), the updater's own (one syncfs per step on
// Linux, file by file elsewhere), and a flush of every file and folder on its own.
//
// Not a test; run it by hand: build/bench/bench/update_flush [files] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sys/durable.hpp"
#include "sys/files.hpp"
#include "sys/fs.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"
#include "transaction/change.hpp"
#include "update/update.hpp"

namespace {

using namespace morvika;

class NoFlush final : public sys::Files {
 public:
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override {
    return sys::os_files().WriteFile(path, bytes, perm);
  }
  Result<void> Sync(const std::string&) override { return {}; }
  Result<void> SyncEntries(const std::string&) override { return {}; }
};

class EachFile final : public sys::Files {
 public:
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override {
    return sys::os_files().WriteFile(path, bytes, perm);
  }
  Result<void> Sync(const std::string& path) override {
    if (MORVIKA_TRY(sys::kind_of(path)) == sys::Kind::directory) {
      return sys::sync_tree(path, true);
    }
    return sys::sync_path(path);
  }
};

// Files of a typical extension build: many small scripts and styles, some larger assets.
std::map<std::string, std::string> files(int count, const std::string& version) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::size_t size = i % 10 == 0 ? 64 * 1024 : 2 * 1024 + (i % 7) * 512;
    out[fmt::format("dir{}/file{}.js", i % 12, i)] =
        std::string(size, static_cast<char>('a' + i % 26)) + version;
  }
  out["sw-build.json"] = "{\"version\": \"" + version + "\"}\n";
  return out;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  testing::TempDir tmp;
  const std::string root = tmp.sub("new");
  testing::make_extension_folder(root, "2.0", files(count, "2.0"));

  NoFlush none;
  EachFile each;
  struct Way {
    const char* name;
    sys::Files* writer;
    std::vector<double> ms;
  };
  std::vector<Way> ways = {{"no flush", &none, {}},
                           {"updater (syncfs on Linux)", &sys::os_files(), {}},
                           {"fsync of every file", &each, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (Way& way : ways) {
      const std::string folder = tmp.sub(fmt::format("ext-{}", r));
      const std::string data = tmp.sub(fmt::format("data-{}", r));
      (void)sys::remove_all(folder);
      (void)sys::remove_all(data);
      testing::make_extension_folder(folder, "1.0", files(count, "1.0"));
      const auto start = std::chrono::steady_clock::now();
      const auto err = transaction::applyOne(root, folder, data, way.writer, "linux", way.writer);
      const auto stop = std::chrono::steady_clock::now();
      if (err) {
        std::fprintf(stderr, "%s: %s\n", way.name, err->text().c_str());
        return 1;
      }
      way.ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
  }
  std::printf("update of one folder of %d files, median of %d rounds:\n", count + 2, rounds);
  for (const Way& way : ways) {
    std::printf("  %-28s %8.1f ms\n", way.name, medianMs(way.ms));
  }
  return 0;
}
