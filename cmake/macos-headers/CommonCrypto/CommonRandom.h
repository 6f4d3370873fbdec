/* CCRandomGenerateBytes, libSystem's cryptographic random source since macOS 10.10, for
 * OpenSSL's seed source on macOS (see CommonCryptoError.h). */
#ifndef MORVIKA_COMMONRANDOM_H
#define MORVIKA_COMMONRANDOM_H
#include <CommonCrypto/CommonCryptoError.h>
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void* bytes, size_t count);
#ifdef __cplusplus
}
#endif
#endif
