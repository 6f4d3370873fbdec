#include <array>

#include "base/path.hpp"
#include "discover/discover.hpp"

namespace morvika::discover {

namespace {

struct Row {
  std::string_view browser;
  std::string_view rel;
};

// Relative to the local application-data folder, written with Windows separators.
constexpr std::array<Row, 9> kWindows{{
    {"Chrome", "Google\\Chrome\\User Data"},
    {"Chrome Beta", "Google\\Chrome Beta\\User Data"},
    {"Chrome Dev", "Google\\Chrome Dev\\User Data"},
    {"Chrome Canary", "Google\\Chrome SxS\\User Data"},
    {"Chromium", "Chromium\\User Data"},
    {"Edge", "Microsoft\\Edge\\User Data"},
    {"Brave", "BraveSoftware\\Brave-Browser\\User Data"},
    {"Whale", "Naver\\Naver Whale\\User Data"},
    {"Vivaldi", "Vivaldi\\User Data"},
}};

// Relative to ~/Library/Application Support.
constexpr std::array<Row, 10> kDarwin{{
    {"Chrome", "Google/Chrome"},
    {"Chrome Beta", "Google/Chrome Beta"},
    {"Chrome Dev", "Google/Chrome Dev"},
    {"Chrome Canary", "Google/Chrome Canary"},
    {"Chromium", "Chromium"},
    {"Edge", "Microsoft Edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Whale", "Naver/Whale"},
    {"Arc", "Arc/User Data"},
    {"Vivaldi", "Vivaldi"},
}};

// Relative to the user's configuration folder.
constexpr std::array<Row, 8> kLinux{{
    {"Chrome", "google-chrome"},
    {"Chrome Beta", "google-chrome-beta"},
    {"Chrome Dev", "google-chrome-unstable"},
    {"Chromium", "chromium"},
    {"Edge", "microsoft-edge"},
    {"Brave", "BraveSoftware/Brave-Browser"},
    {"Whale", "naver-whale"},
    {"Vivaldi", "vivaldi"},
}};

template <std::size_t N>
std::vector<Root> joined(std::string_view goos, std::string_view base,
                         const std::array<Row, N>& rows) {
  std::vector<Root> out;
  out.reserve(N);
  for (const Row& row : rows) {
    out.push_back({std::string(row.browser), base::join_for(goos, {base, row.rel})});
  }
  return out;
}

}  // namespace

std::vector<Root> Roots(std::string_view goos, std::string_view home, const sys::Getenv& getenv) {
  if (goos == "windows") {
    std::string base = getenv("LOCALAPPDATA");
    if (base.empty()) base = std::string(home) + "\\AppData\\Local";
    while (!base.empty() && (base.back() == '\\' || base.back() == '/'))
      base.pop_back();
    std::vector<Root> out;
    out.reserve(kWindows.size());
    for (const Row& row : kWindows) {
      out.push_back({std::string(row.browser), base + "\\" + std::string(row.rel)});
    }
    return out;
  }
  if (goos == "darwin") {
    const std::string base = base::join_for(goos, {home, "Library", "Application Support"});
    return joined(goos, base, kDarwin);
  }
  std::string base = getenv("XDG_CONFIG_HOME");
  if (base.empty()) base = base::join_for(goos, {home, ".config"});
  return joined(goos, base, kLinux);
}

}  // namespace morvika::discover
