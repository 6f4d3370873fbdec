// The names that make an updater one maker's own: the product name its texts show, the
// folder its data lives in, its installed copy and its scheduled runs. They come from the
// build settings; two updaters built with different names share nothing on one computer.
#pragma once

#include <string_view>

namespace morvika::identity {

struct Identity {
  // The extension's name in English texts ("Morvika") and in Korean texts.
  std::string_view product_name;
  std::string_view product_name_ko;
  // The program's own name in texts and the window title ("Morvika Updater").
  std::string_view updater_name;
  std::string_view updater_name_ko;
  // The extension folder's usual name ("morvika-extension").
  std::string_view extension_folder;
  // The data folder: under "Library/Application Support" on macOS, under %LOCALAPPDATA%
  // on Windows, under $XDG_DATA_HOME (~/.local/share) elsewhere; "/" parts folders.
  std::string_view data_folder_darwin;
  std::string_view data_folder_windows;
  std::string_view data_folder_unix;
  // The installed copy's file name on Linux and on Windows, and the program's inside the
  // macOS app bundle.
  std::string_view program_name;
  std::string_view windows_program_name;
  // The name the program gives itself to the system's HTTP stack (WinHTTP).
  std::string_view agent_name;
  // The scheduler's names: Windows task, launchd label, systemd units without their suffix.
  std::string_view task_name;
  std::string_view launchd_label;
  // The macOS app bundle's folder ("Morvika Updater.app"): the updater's name. Its
  // CFBundleIdentifier is launchd_label, which the agent names as its bundle.
  std::string_view bundle_name;
  std::string_view systemd_unit;
  // Whether the extension's worker reloads it once the updater has written a new version
  // (the texts promise a reload only then).
  bool extension_reloads;
};

// This program's identity. Linking another object of identity.cpp in front of the libraries
// (built against another identity_settings.hpp) makes another maker's updater of the same
// code; the tests do so.
const Identity& current();

}  // namespace morvika::identity
