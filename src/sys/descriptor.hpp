// C library file descriptors, for the libraries that read or write through one (libarchive):
// opened from UTF-8 paths, in binary mode and never inherited by child processes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace morvika::sys {

// An open descriptor, closed when dropped.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor();

  int get() const { return fd_; }
  // Closes it now, reporting what the close reports (a delayed write error): false with
  // errno set.
  bool close();

 private:
  int fd_;
};

// Opens the file at path for reading. Errors read "open <path>: <reason>".
Result<Descriptor> open_for_reading(const std::string& path);
// Creates or truncates the file at path for writing; a new file gets mode less the umask
// (on Windows only whether it may be written). Errors read "open <path>: <reason>".
Result<Descriptor> open_for_writing(const std::string& path, unsigned mode);

// Reads up to n bytes at offset: how many, 0 at the end, or -1 with errno set.
long long read_at(int fd, void* buf, std::size_t n, long long offset);
// Writes up to n bytes where the file stands: how many, or -1 with errno set.
long long write_some(int fd, const void* buf, std::size_t n);

}  // namespace morvika::sys
