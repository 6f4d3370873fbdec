#include "tests/support/fake_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvika::testing {

namespace {

bool within(const std::string& p, const std::string& dir) {
  return p == dir || p.starts_with(dir + "/");
}

// Whether path is rel's place or a file written beside it on its way there.
bool bound_for(const std::string& path, const std::string& rel) {
  namespace fs = std::filesystem;
  const fs::path p(path), r(rel);
  if (path.ends_with("/" + rel)) return true;
  const std::string name = p.filename().string();
  return (p.parent_path() / r.filename()).string().ends_with("/" + rel) &&
         name.starts_with("." + r.filename().string() + ".") && name.ends_with(".morvika-tmp");
}

}  // namespace

Result<void> PowerCutFS::WriteFile(const std::string& path, std::string_view bytes, unsigned perm) {
  step();
  unflushed.insert(path);
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> PowerCutFS::Link(const std::string& from, const std::string& to) {
  step();
  if (unflushed.contains(from)) unflushed.insert(to);
  return Files::Link(from, to);
}

Result<void> PowerCutFS::Rename(const std::string& from, const std::string& to) {
  step();
  std::set<std::string> moved;
  for (const std::string& p : unflushed)
    moved.insert(within(p, from) ? to + p.substr(from.size()) : p);
  unflushed = std::move(moved);
  return Files::Rename(from, to);
}

Result<void> PowerCutFS::Sync(const std::string& path) {
  step();
  std::erase_if(unflushed, [&](const std::string& p) { return within(p, path); });
  return {};
}

Result<void> PowerCutFS::SyncEntries(const std::string&) {
  step();
  return {};
}

void PowerCutFS::powerCut() {
  std::ofstream out(report);
  for (const std::string& p : unflushed)
    out << p << "\n";
  out.close();
  std::_Exit(0);
}

void PowerCutFS::step() {
  if (ops++ == cut) powerCut();
}

Result<void> UnflushedFS::WriteFile(const std::string& path, std::string_view bytes,
                                    unsigned perm) {
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> FullDiskFS::Link(const std::string& from, const std::string& to) {
  if (links) return Files::Link(from, to);
  return base::fail(Error::os(std::make_error_code(std::errc::operation_not_permitted), "link"));
}

Result<void> FullDiskFS::WriteFile(const std::string& path, std::string_view bytes, unsigned perm) {
  if (!under.empty() && path.starts_with(under + "/") && bytes.size() > 4096) {
    (void)sys::os_files().WriteFile(path, bytes.substr(0, 4096), perm);
    return base::fail(
        Error::os(std::make_error_code(std::errc::no_space_on_device), "write " + path));
  }
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> HeldFS::WriteFile(const std::string& path, std::string_view bytes, unsigned perm) {
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> HeldFS::Rename(const std::string& from, const std::string& to) {
  if (to.starts_with(under + "/")) {
    return base::fail(
        Error::os(std::make_error_code(std::errc::permission_denied), "rename " + from + " " + to));
  }
  return Files::Rename(from, to);
}

Result<void> NoLinkFS::WriteFile(const std::string& path, std::string_view bytes, unsigned perm) {
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> NoLinkFS::Link(const std::string& from, const std::string& to) {
  ++refused;
  return base::fail(
      Error::os(std::make_error_code(std::errc::cross_device_link), "link " + from + " " + to));
}

Result<void> FailingFS::WriteFile(const std::string& path, std::string_view bytes, unsigned perm) {
  if (auto r = check("open", path); !r) return r;
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> FailingFS::Rename(const std::string& from, const std::string& to) {
  if (auto r = check("rename " + from, to); !r) return r;
  return Files::Rename(from, to);
}

Result<void> FailingFS::check(const std::string& op, const std::string& path) {
  if (under.empty() || !path.starts_with(under + "/")) return {};
  if (++failures == 1 && before_failing) before_failing();
  return base::fail(Error::os(std::make_error_code(code), op + " " + path));
}

Result<void> ManifestRefusedFS::WriteFile(const std::string& path, std::string_view bytes,
                                          unsigned perm) {
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> ManifestRefusedFS::Rename(const std::string& from, const std::string& to) {
  if (to.ends_with("/ext/manifest.json")) {
    return base::fail(Error::os(std::make_error_code(std::errc::io_error), to));
  }
  return Files::Rename(from, to);
}

Result<void> RecordingFS::WriteFile(const std::string& path, std::string_view bytes,
                                    unsigned perm) {
  if (!fail_on.empty() && bound_for(path, fail_on)) {
    return base::fail(
        Error::os(std::make_error_code(std::errc::no_space_on_device), "write " + path));
  }
  written.push_back(path);
  return sys::os_files().WriteFile(path, bytes, perm);
}

Result<void> RecordingFS::Rename(const std::string& from, const std::string& to) {
  std::replace(written.begin(), written.end(), from, to);
  return Files::Rename(from, to);
}

}  // namespace morvika::testing
