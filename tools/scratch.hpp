// A private temporary folder that is removed with everything in it when it goes away.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace morvika::maker {

class ScratchDir {
 public:
  // Makes a new folder "<prefix>XXXXXX" (mode 0700) in the system's temporary folder.
  static Result<ScratchDir> make(std::string_view prefix);

  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace morvika::maker
