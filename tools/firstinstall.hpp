// The first-install downloads: what a new user downloads, unpacks and loads unpacked.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace morvika::maker {

// For each platform the published out/downloads/updater.json offers, writes
// out/first-install/<platform>.zip: the extension folder of the release out/downloads/latest.json
// names, as its zip holds it, and beside it that platform's updater (the Linux program out of
// its .tar.gz, executable; the Windows .exe under its published name; the macOS app bundle).
// Each is replaced whenever a release or an updater is published, so the same address always
// offers the newest of both. Nothing is written until both documents are published; a
// platform that is no longer offered loses its zip. Returns the files written, in order.
Result<std::vector<std::filesystem::path>> WriteFirstInstall(const std::filesystem::path& out);

}  // namespace morvika::maker
