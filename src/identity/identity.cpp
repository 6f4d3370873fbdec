#include "identity/identity.hpp"

#include "identity_settings.hpp"

namespace morvika::identity {

namespace {

constexpr Identity kIdentity{
    .product_name = kProductName,
    .product_name_ko = kProductNameKo,
    .updater_name = kUpdaterName,
    .updater_name_ko = kUpdaterNameKo,
    .extension_folder = kExtensionFolder,
    .data_folder_darwin = kDataFolderDarwin,
    .data_folder_windows = kDataFolderWindows,
    .data_folder_unix = kDataFolderUnix,
    .program_name = kProgramName,
    .windows_program_name = kWindowsProgramName,
    .agent_name = kAgentName,
    .task_name = kTaskName,
    .launchd_label = kLaunchdLabel,
    .bundle_name = kBundleName,
    .systemd_unit = kSystemdUnit,
    .extension_reloads = kExtensionReloads,
};

}  // namespace

const Identity& current() {
  return kIdentity;
}

}  // namespace morvika::identity
