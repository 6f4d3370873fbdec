#include "update/decide.hpp"

#include <string_view>

#include "extcheck/version.hpp"

namespace morvika::update {

std::string_view String(Action a) {
  switch (a) {
    case Action::Update:
      return "update";
    case Action::UpToDate:
      return "up-to-date";
    case Action::Newer:
      return "newer";
    case Action::NotMorvika:
      return "not-morvika";
  }
  return "";
}

Action Decide(std::string_view installed, bool found, std::string_view release, bool force) {
  if (!found) return Action::NotMorvika;
  // Forcing installs the release again over the same version, never over a newer one: going
  // back is a rollback's job, which restores the folder's own backup.
  switch (extcheck::CompareVersions(installed, release)) {
    case -1:
      return Action::Update;
    case 0:
      return force ? Action::Update : Action::UpToDate;
    default:
      return Action::Newer;
  }
}

}  // namespace morvika::update
