// The file helpers that are the same on every system; fs_posix.cpp and fs_windows.cpp hold
// the rest.
#include "base/fs.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace morvika::base {

namespace {

long long process_id() {
#ifdef _WIN32
  return ::_getpid();
#else
  return ::getpid();
#endif
}

}  // namespace

Result<void> remove_if_exists(const std::string& path) {
  auto r = remove_file(path);
  if (!r && is_not_found(r.error())) return {};
  return r;
}

std::string unique_sibling(const std::string& path, std::string_view suffix) {
  static thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  return fmt::format("{}.{}.{:016x}{}", path, process_id(), rng(), suffix);
}

void remove_stale_siblings(const std::string& path, std::string_view suffix,
                           std::chrono::seconds max_age) {
  const fs::path target = path_of(path);
  const std::string base = text_of(target.filename());
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const auto cutoff = fs::file_time_type::clock::now() - max_age;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text_of(it->path().filename());
    // path + ".<anything>" + suffix, and path + suffix as earlier versions named it.
    if (name.size() <= base.size() || name.size() < base.size() + suffix.size() ||
        !name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(suffix)) {
      continue;
    }
    std::error_code tec;
    const auto changed = fs::last_write_time(it->path(), tec);
    if (tec || changed > cutoff) continue;  // a writer may still be at work on it
    (void)remove_all(text_of(it->path()));
  }
}

}  // namespace morvika::base
