// File-system fakes behind the write seam (sys::Files), for every module's tests: a power-cut
// model that drops unflushed writes, writes without flushes, a full disk, a file held open,
// a file system without hard links, and failing or recording writers.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "sys/files.hpp"

namespace morvika::testing {

// The writes of a change, applied to the disk and remembered until flushed. At the cut point
// the process ends at once, as with a power cut, and the files still unflushed are listed in
// a report; the test then empties them, which is what a file system that journals its
// metadata but not file data leaves of them.
class PowerCutFS final : public sys::Files {
 public:
  long cut = -1;  // the operation before which the power goes; -1: never
  long ops = 0;
  std::string report;
  std::set<std::string> unflushed;

  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  // A second name for a file is metadata, durable at once like a rename; the file's data
  // stays as flushed or unflushed as it was.
  Result<void> Link(const std::string& from, const std::string& to) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  // Flushes what was written below path only, though syncfs flushes far more: the change
  // must not count on that.
  Result<void> Sync(const std::string& path) override;
  // Renames and removals are taken as durable at once (the file system journals them in
  // order); only file data waits for a flush.
  Result<void> SyncEntries(const std::string&) override;
  // Ends the process, reporting what was never flushed.
  [[noreturn]] void powerCut();

 private:
  void step();
};

// The operating system's writes without the flushes, for the steps around a power cut: the
// model above decides what was flushed.
class UnflushedFS final : public sys::Files {
 public:
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  Result<void> Sync(const std::string&) override { return {}; }
  Result<void> SyncEntries(const std::string&) override { return {}; }
};

// Writes in place as a full disk does: the file is cut to the first 4096 bytes of anything
// larger below one folder, and the write fails.
class FullDiskFS final : public sys::Files {
 public:
  std::string under;
  bool links = true;  // whether the file system makes second names of files
  Result<void> Link(const std::string& from, const std::string& to) override;
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
};

// Refuses every rename into one folder for permission, as Windows does for a file another
// program holds open.
class HeldFS final : public sys::Files {
 public:
  std::string under;
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
};

// Refuses every hard link, as another file system or Windows does.
class NoLinkFS final : public sys::Files {
 public:
  int refused = 0;
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  Result<void> Link(const std::string& from, const std::string& to) override;
};

// Fails every write and every rename into one folder with the given error; may also run a
// hook before the first failure.
class FailingFS final : public sys::Files {
 public:
  std::string under;
  std::errc code = std::errc::no_space_on_device;
  std::function<void()> before_failing;
  int failures = 0;

  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;

 private:
  Result<void> check(const std::string& op, const std::string& path);
};

// Fails the rename that would put the new manifest of the folder named "ext" in place.
class ManifestRefusedFS final : public sys::Files {
 public:
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
};

// Records the paths written, in order, and fails the write of one path: fail_on, relative to
// the folder, at its place or on its way there (a file written beside it).
class RecordingFS final : public sys::Files {
 public:
  std::vector<std::string> written;
  std::string fail_on;

  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm) override;
  // A file written beside its place and renamed there counts as written at its place.
  Result<void> Rename(const std::string& from, const std::string& to) override;
};

}  // namespace morvika::testing
