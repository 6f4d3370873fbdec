/*
 * Builds and classifies Error values. It supplies the sentinel texts, turns system errors into a
 * lowercased message behind their context, and prepends text in wrappers that carry the sentinel
 * and code forward. Classification looks only at the sentinel and the error code, never at the
 * text.
 */
#include "base/error.hpp"

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

namespace morvika::base {

std::string_view sentinel_text(Sentinel s) {
  switch (s) {
    case Sentinel::verify:
      return "verify";
    case Sentinel::network:
      return "network";
    case Sentinel::write:
      return "write";
    case Sentinel::permission:
      return "permission";
    case Sentinel::locked:
      return "locked";
    case Sentinel::no_backup:
      return "되돌릴 백업이 없습니다";
    case Sentinel::none:
      break;
  }
  return "";
}

Error Error::os(std::error_code code, std::string_view context) {
  std::string msg = code.message();
  // Only the first letter is lowercased, so "Permission denied" reads "permission denied" after a
  // colon.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  // Without context the text is the bare message, with no leading ": ".
  if (context.empty()) return Error(std::move(msg), Sentinel::none, code);
  return Error(fmt::format("{}: {}", context, msg), Sentinel::none, code);
}

Error Error::errno_error(std::string_view context) {
  // errno is read at the call, and generic_category lets the code compare against the std::errc
  // conditions the classifiers test.
  return os(std::error_code(errno, std::generic_category()), context);
}

Error wrapw(Sentinel s, std::string_view rest) {
  return Error(fmt::format("{}: {}", sentinel_text(s), rest), s);
}

Error wrapw(Sentinel s, const Error& inner) {
  return Error(fmt::format("{}: {}", sentinel_text(s), inner.text()), s, inner.code());
}

Error wrap(std::string_view prefix, const Error& inner) {
  return Error(fmt::format("{}: {}", prefix, inner.text()), inner.sentinel(), inner.code());
}

bool is(const Error& e, Sentinel s) {
  // Sentinel::none never matches, so an error without a sentinel answers false for every s.
  return s != Sentinel::none && e.sentinel() == s;
}

bool is_not_found(std::error_code ec) {
  // ENOTDIR also counts as missing: a file standing where a directory is expected means the path
  // cannot exist.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool is_permission(std::error_code ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

bool is_not_found(const Error& e) {
  // An empty code means there is no operating-system cause, and such an error never classifies as
  // not found.
  return e.code() && is_not_found(e.code());
}
bool is_permission(const Error& e) {
  return e.code() && is_permission(e.code());
}

}  // namespace morvika::base
