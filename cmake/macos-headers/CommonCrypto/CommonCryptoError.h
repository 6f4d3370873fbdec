/* The status values of libSystem's CommonCrypto functions, for OpenSSL's random seed source
 * on macOS (the headers come with Apple's SDK, which the Zig builds go without). */
#ifndef MORVIKA_COMMONCRYPTOERROR_H
#define MORVIKA_COMMONCRYPTOERROR_H
#include <stdint.h>
typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };
#endif
