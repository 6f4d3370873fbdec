// What the browsers' profiles recorded about loading the extension from a folder: read only,
// never written (the browser protects its entries and rewrites the files itself).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discover/discover.hpp"

namespace morvika::discover {

// One extension entry of a profile ("extensions.settings.<id>") loaded from a folder.
struct ExtEntry {
  std::string ID;
  std::string Dir;              // "path", absolute and cleaned
  bool DisableReasons = false;  // "disable_reasons" is there
  bool RefusedLoad = false;     // it holds 4: the browser refused to load the files
  bool Registered = false;      // "service_worker_registration_info" is there
  std::string WorkerVersion;    // its "version"
  bool EventsEmpty = false;     // "serviceworkerevents" is there and empty
};

struct ProfileRecord {
  std::string Dir;      // the profile folder
  std::string Browser;  // "extensions.last_chrome_version"; empty when not recorded
  std::vector<ExtEntry> Entries;
};

// Reads "Secure Preferences" and "Preferences" of every profile of every root.
std::vector<ProfileRecord> ReadProfiles(const std::vector<Root>& roots, std::string_view goos);

// How the new version written into a folder fared in the browser.
enum class Verdict {
  Pending,       // no profile shows it running or failing yet
  Running,       // its worker runs at that version, nothing disabled
  Refused,       // the browser refused the files (disabled, worker registration gone)
  WorkerFailed,  // enabled, but the worker did not start (registration gone, no events)
  KeyChanged,    // another extension ID was loaded from the same folder
};
std::string_view String(Verdict v);

// What one profile recorded of a folder, reduced to what Judge reads of its entries: kept
// from before an install, so that only what changed after it counts.
struct Fingerprint {
  std::string Profile;  // the profile folder
  std::string Entry;    // the entries naming the folder, as text; "" when none does
};
// The fingerprint of every profile that names folder.
std::vector<Fingerprint> Fingerprints(const std::vector<ProfileRecord>& profiles,
                                      std::string_view folder, std::string_view goos);

// The verdict over every profile whose entries name folder: the first failure found, else
// Running when some profile shows it, else Pending. Given before (the fingerprints taken
// before the install), a profile whose entries for folder read as they did then shows
// nothing about the new version: what it holds is older than the install. Without before,
// every profile counts.
Verdict Judge(const std::vector<ProfileRecord>& profiles, std::string_view id,
              std::string_view folder, std::string_view version, std::string_view goos,
              const std::vector<Fingerprint>* before = nullptr);

// The oldest browser version recorded by a profile that loads folder under id; empty when no
// such profile recorded one.
std::string OldestBrowser(const std::vector<ProfileRecord>& profiles, std::string_view id,
                          std::string_view folder, std::string_view goos);

}  // namespace morvika::discover
