#include "tests/support/tempdir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <random>
#endif

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morvika::testing {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

#ifdef _WIN32
// Windows has neither mkdtemp nor permission bits: a random name, created exclusively.
TempDir::TempDir(const std::filesystem::path& under) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = under / ("morvika-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
#else
TempDir::TempDir(const std::filesystem::path& under) {
  std::string tmpl = (under / "morvika-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions a test may have taken away so the tree can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}
#endif

void write_text(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Tree tree_of(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  Tree out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (rel == "morvika-updater.json" || rel == "morvika-backup.json") continue;
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = "f:" + read_text(it->path());
    }
  }
  return out;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace morvika::testing
