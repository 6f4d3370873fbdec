// What a bounded transfer of a file, whole or by ranges, is handed: the client it goes over,
// the addresses it may ask for, and who hears how it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "net/http.hpp"

namespace morvika::net {

// Told how a transfer goes: bytes so far and the total (-1 when unknown) as they arrive, and
// once more with finished set when the transfer has ended either way.
using Progress = std::function<void(std::int64_t done, std::int64_t total, bool finished)>;

struct Transfer {
  Client& client;
  // Whether an address may be fetched at all; an empty one refuses every address.
  std::function<bool(std::string_view address)> allowed;
  // Empty: nobody is told.
  Progress progress;

  bool allows(std::string_view address) const { return allowed && allowed(address); }
  void tell(std::int64_t done, std::int64_t total, bool finished) const {
    if (progress) progress(done, total, finished);
  }
};

}  // namespace morvika::net
