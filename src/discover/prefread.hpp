// Disk access of the profile scan that differs between systems: whole-file reads into a
// reusable buffer with room after the data for the JSON parser, and reads piece by piece
// through a small one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace morvika::discover {

// A growable byte buffer that always keeps `padding` spare bytes after its content.
class PaddedBuffer {
 public:
  explicit PaddedBuffer(std::size_t padding) : padding_(padding) {}

  const char* data() const { return data_.get(); }
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t padding() const { return padding_; }
  // Bytes that can be written after the content while keeping the padding.
  std::size_t room() const { return capacity_ - padding_ - size_; }

  void clear() { size_ = 0; }
  // Makes room for at least n more bytes.
  void reserve_more(std::size_t n);
  void grow(std::size_t n) { size_ += n; }
  void assign(const char* bytes, std::size_t n);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t padding_;
  std::size_t size_ = 0;
};

// Replaces buf's content with the whole file. Failures keep the system's error code, so a
// refusal answers base::is_permission.
Result<void> readWhole(const std::string& path, PaddedBuffer& buf);

// Reads the file from start to end into piece, one piece at a time, handing each to take
// until it returns false. Failures keep the system's error code, as readWhole's do.
Result<void> readPieces(const std::string& path, std::span<char> piece,
                        const std::function<bool(std::string_view)>& take);

}  // namespace morvika::discover
