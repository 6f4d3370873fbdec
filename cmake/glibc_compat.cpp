// Functions of the C library that the statically linked libraries ask for, defined here so
// that a self-contained program keeps starting on glibc 2.34 (Debian's GCC 12 and libarchive
// were built on glibc 2.36 and use them when they are there):
// - _dl_find_object (glibc 2.35), with which the unwinder of libgcc_eh finds the unwind
//   tables of a frame; answered through dl_iterate_phdr, which every glibc has;
// - arc4random and arc4random_buf (glibc 2.36), the random source of std::random_device and
//   of libarchive; answered by getrandom (2.25).
// Only the self-contained builds link this file (CMakeLists.txt); the linker takes these
// definitions in place of the C library's versioned ones.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct Search {
  std::uintptr_t pc;
  dl_find_object* out;
};

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto& s = *static_cast<Search*>(data);
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  bool holds = false;
  void* eh_frame = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      lo = std::min(lo, start);
      hi = std::max(hi, start + ph.p_memsz);
      holds = holds || (s.pc >= start && s.pc < start + ph.p_memsz);
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  if (!holds) return 0;
  *s.out = {};
  s.out->dlfo_map_start = reinterpret_cast<void*>(lo);
  s.out->dlfo_map_end = reinterpret_cast<void*>(hi);
  s.out->dlfo_eh_frame = eh_frame;
  return 1;
}

}  // namespace

extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  Search s{reinterpret_cast<std::uintptr_t>(address), result};
  return dl_iterate_phdr(visit, &s) != 0 ? 0 : -1;
}

extern "C" void arc4random_buf(void* buffer, std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // as glibc's own does without a source
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

extern "C" std::uint32_t arc4random() noexcept {
  std::uint32_t v;
  arc4random_buf(&v, sizeof v);
  return v;
}
