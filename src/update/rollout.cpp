// An install's place in a staged release.
#include <sodium.h>

#include <cstdint>

#include "update/update.hpp"

namespace morvika::update {

int RolloutPlace(std::string_view installID, std::string_view version) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  const auto feed = [&](std::string_view s) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  // The fixed prefix and the newline between fields keep the hashed input unambiguous, so an
  // installID and version split at another point cannot produce the same bytes.
  feed("morvika-rollout\n");
  feed(installID);
  feed("\n");
  feed(version);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  std::uint64_t head = 0;
  // The first eight digest bytes are read big-endian into head. head*10000>>64 scales that to
  // 0..9999; for example, head=2^63 gives 5000.
  for (int i = 0; i < 8; ++i)
    head = (head << 8) | digest[i];
  // The top of the digest spread evenly over 0..9999.
  return static_cast<int>((static_cast<unsigned __int128>(head) * 10000) >> 64);
}

bool InRollout(std::string_view installID, std::string_view version, std::int64_t share) {
  // A share of 25 admits places 0..2499. A share of 100 admits all of 0..9999, and a share of 0
  // admits none.
  return RolloutPlace(installID, version) < share * 100;
}

}  // namespace morvika::update
