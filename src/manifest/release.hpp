// The two signed release documents: the extension manifest and the updater manifest.
#pragma once

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace morvika::manifest {

struct ExtRelease {
  std::string Version;
  std::string MinVersion;
  std::string File;
  std::string Sha256;
  std::int64_t Size = 0;
  std::string ReleasedAt;
  std::vector<std::string> Notes;
};

struct Asset {
  std::string URL;
  std::string Sha256;
  std::int64_t Size = 0;
};

struct UpdaterRelease {
  std::string Version;
  std::string ReleasedAt;
  std::vector<std::string> Notes;
  std::map<std::string, Asset> Files;
};

Result<ExtRelease> LoadExt(std::stop_token stop, net::Client& client);
Result<UpdaterRelease> LoadUpdater(std::stop_token stop, net::Client& client);

Result<void> decode(std::string_view bytes, ExtRelease& out);
Result<void> decode(std::string_view bytes, UpdaterRelease& out);

std::string AssetKey(std::string_view goos, std::string_view goarch);

}  // namespace morvika::manifest
