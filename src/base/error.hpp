// Error values and Result<T>: failures are data, never exceptions across modules.
//
// An Error carries its full text, an optional sentinel identity and the operating
// system's error code underneath. Wrapping keeps both, so callers classify with
// is(err, Sentinel::verify), is_not_found(err) or is_permission(err), never by text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace morvika::base {

enum class Sentinel { none, verify, network, write, permission, locked, no_backup };

// The sentinel's own text: "verify", "network", "write", "permission", "locked",
// and "되돌릴 백업이 없습니다" for no_backup.
std::string_view sentinel_text(Sentinel s);

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, Sentinel sentinel = Sentinel::none, std::error_code code = {})
      : text_(std::move(text)), sentinel_(sentinel), code_(code) {}

  // The bare sentinel error, e.g. ErrLocked.
  static Error of(Sentinel s) { return Error(std::string(sentinel_text(s)), s); }
  // An operating-system failure: "<context>: <system message>", keeping the code.
  static Error os(std::error_code code, std::string_view context);
  // The current errno as an operating-system failure.
  static Error errno_error(std::string_view context);

  const std::string& text() const { return text_; }
  Sentinel sentinel() const { return sentinel_; }
  std::error_code code() const { return code_; }

 private:
  std::string text_;
  Sentinel sentinel_ = Sentinel::none;
  std::error_code code_;
};

// "<sentinel>: rest": the sentinel's text, a colon, a space and rest; the result is that
// sentinel.
Error wrapw(Sentinel s, std::string_view rest);
// "<sentinel>: <inner>": the sentinel's text and the inner error's text; the result is that
// sentinel and
// keeps the inner operating-system code.
Error wrapw(Sentinel s, const Error& inner);
// "prefix: <inner>": the inner error's text behind prefix; sentinel and code are kept.
Error wrap(std::string_view prefix, const Error& inner);

bool is(const Error& e, Sentinel s);
// The file system's "does not exist" (also "not a directory" along the path).
bool is_not_found(const Error& e);
// The file system's "permission denied" or "operation not permitted".
bool is_permission(const Error& e);
bool is_not_found(std::error_code ec);
bool is_permission(std::error_code ec);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace morvika::base

namespace morvika {
using base::Error;
using base::Result;
using base::Sentinel;
}  // namespace morvika

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value (GCC/Clang statement expression).
#define MORVIKA_TRY(...)                                                                  \
  ({                                                                                      \
    auto&& morvika_try_r_ = (__VA_ARGS__);                                                \
    if (!morvika_try_r_) return ::morvika::base::fail(std::move(morvika_try_r_).error()); \
    std::move(morvika_try_r_).value();                                                    \
  })
