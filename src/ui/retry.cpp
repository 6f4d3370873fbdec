#include "ui/retry.hpp"

#include <cerrno>
#include <system_error>

namespace morvika::ui {

namespace {

bool oneOf(std::error_code code, std::initializer_list<std::errc> conditions) {
  for (std::errc c : conditions) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace

Retry RetryOf(const Error& e) {
  if (base::is(e, Sentinel::network) || base::is(e, Sentinel::locked)) return Retry::later;
  if (base::is(e, Sentinel::verify)) return Retry::maker;
  if (base::is(e, Sentinel::permission) || base::is_permission(e)) return Retry::permission;
  if (oneOf(e.code(), {std::errc::no_space_on_device, std::errc::read_only_file_system,
                       std::errc::io_error, std::errc::file_too_large}))
    return Retry::disk;
#ifdef EDQUOT
  if (e.code() == std::error_code(EDQUOT, std::system_category())) return Retry::disk;
#endif
  // A file held by another program, an interrupted copy or a failure the system did not name:
  // the files were put back, so a later run meets them as they were.
  return Retry::later;
}

std::string_view RetryKey(Retry r) {
  switch (r) {
    case Retry::maker:
      return "retryMaker";
    case Retry::disk:
      return "retryDisk";
    case Retry::permission:
      return "retryPermission";
    case Retry::later:
      break;
  }
  return "retryLater";
}

}  // namespace morvika::ui
