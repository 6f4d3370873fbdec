// The file helpers that are the same on every system; fs_posix.cpp and fs_windows.cpp hold
// the rest.
#include "sys/fs.hpp"

#include <cstdint>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "sys/durable_detail.hpp"

namespace morvika::sys {

namespace {

using detail::process_id;
using detail::process_running;

// The writer's process id in "<name>.<pid>.<hex><suffix>", 0 when the name holds none.
long long writer_of(std::string_view rest) {
  long long pid = 0;
  std::size_t i = 0;
  // At most 18 digits are taken, so pid cannot overflow a long long: 999999999999999999 stays
  // below 2^63.
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && i < 18; ++i)
    pid = pid * 10 + (rest[i] - '0');
  // The digits must be followed by a dot and more text: rest "77.00ff.tmp" gives 77, while "tmp"
  // or "123" gives 0.
  return i > 0 && i < rest.size() && rest[i] == '.' ? pid : 0;
}

}  // namespace

Result<void> remove_if_exists(const std::string& path) {
  auto r = remove_file(path);
  if (!r && base::is_not_found(r.error())) return {};
  return r;
}

std::string unique_sibling(const std::string& path, std::string_view suffix) {
  // Each thread seeds its own generator once, from two random_device draws joined into 64 bits, so
  // threads share no generator state.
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
  // A bare file name has no parent part; the listing then runs in the working folder.
  if (dir.empty()) dir = ".";
  const auto cutoff = fs::file_time_type::clock::now() - max_age;
  std::error_code ec;
  // A listing that cannot be opened or advanced ends the sweep without an error, as a best-effort
  // cleanup.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = text_of(it->path().filename());
    // path + ".<anything>" + suffix, and path + suffix as earlier versions named it.
    if (name.size() <= base.size() || name.size() < base.size() + suffix.size() ||
        !name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(suffix)) {
      continue;
    }
    // For the form path + suffix, the text parsed here is the suffix's own, which holds no id and
    // gives 0.
    const long long writer = writer_of(std::string_view(name).substr(base.size() + 1));
    // This process's own temporaries are left alone, whatever their age.
    if (writer == process_id()) continue;
    // A name without an id, or a writer that may still run (process_running also says true when
    // the check is refused), is removed only once older than max_age; a writer that has ended
    // loses its file at once.
    if (writer == 0 || process_running(writer)) {
      std::error_code tec;
      const auto changed = fs::last_write_time(it->path(), tec);
      if (tec || changed > cutoff) continue;  // a writer may still be at work on it
    }
    (void)remove_all(text_of(it->path()));
  }
}

Result<Digest> digest_file(const std::string& path) {
  std::ifstream in(path_of(path), std::ios::binary);
  if (!in) return base::fail(Error("open " + path + ": cannot read"));
  base::Sha256 sum;
  Digest d;
  // Reads 64 KiB at a time, so a file of any size is hashed without being held in memory whole.
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read stops short at end of file; gcount still counts its bytes, and a read of zero
    // adds nothing.
    const auto n = static_cast<std::size_t>(in.gcount());
    sum.update(std::string_view(buf.data(), n));
    d.size += n;
  }
  // End of file sets failbit as well as eofbit, so only badbit marks a real read failure.
  if (in.bad()) return base::fail(Error("read " + path + ": failed"));
  d.sha256 = sum.hex();
  return d;
}

}  // namespace morvika::sys
