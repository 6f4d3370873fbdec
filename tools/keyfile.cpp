/*
 * Holds the maker's Ed25519 key material and the file handling around it. generate_key_file draws
 * a random seed, builds a SigningKey with from_seed, and stores the seed's Base64 through
 * write_secret_file. load_key_file reads such a file back, checking its mode and decoding it with
 * unbase64 before calling from_seed. Secret bytes in strings are zeroed with wipe once no longer
 * needed, including in moved-from keys, and sign checks every signature with feed::Verify before
 * returning it.
 */
#include "tools/keyfile.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "feed/signed.hpp"

namespace morvika::maker {

namespace {

// sodium_memzero zeroes the bytes in a way the compiler may not drop; clear alone would leave them
// in the buffer.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 32 bytes give 44 characters plus 1, so 45.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Only white space may follow the decoded part.
  for (const char* p = end; p < text.data() + text.size(); ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return std::nullopt;
  }
  out.resize(len);
  return out;
}

SigningKey::~SigningKey() {
  wipe(secret_);
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : public_(std::move(other.public_)), secret_(std::move(other.secret_)) {
  // A moved-from string is left valid but in an unspecified state, so it is zeroed rather than
  // assumed to be empty.
  wipe(other.secret_);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    wipe(secret_);
    public_ = std::move(other.public_);
    secret_ = std::move(other.secret_);
    wipe(other.secret_);
  }
  return *this;
}

// Precondition: seed holds at least crypto_sign_SEEDBYTES (32) bytes, since that many are read
// from it.
SigningKey SigningKey::from_seed(std::string_view seed) {
  SigningKey k;
  k.public_.assign(crypto_sign_PUBLICKEYBYTES, '\0');
  k.secret_.assign(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.public_.data()),
                           reinterpret_cast<unsigned char*>(k.secret_.data()),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return k;
}

Result<std::string> SigningKey::sign(std::string_view message) const {
  // A default-constructed or moved-from key has an empty secret and signs nothing.
  if (secret_.size() != crypto_sign_SECRETKEYBYTES) return base::fail(Error("no signing key"));
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(secret_.data()));
  std::string text = base64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  text += '\n';
  // The same check the updater runs on what it downloads.
  const std::string keys[] = {public_};
  if (auto ok = feed::Verify(message, text, keys); !ok) {
    return base::fail(base::wrap("signature does not pass the updater's check", ok.error()));
  }
  return text;
}

bool SigningKey::trusted_by_build() const {
  for (const auto& k : feed::PublicKeys()) {
    if (k == public_) return true;
  }
  return false;
}

Result<void> write_secret_file(const std::filesystem::path& path, std::string& text) {
  // O_EXCL makes creation fail if the name already exists, and O_NOFOLLOW refuses a symbolic link
  // as the last path element.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error e = Error::errno_error("create " + path.string());
    wipe(text);
    if (e.code() == std::errc::file_exists) {
      return base::fail(
          Error(fmt::format("{} already exists; a key file is never overwritten", path.string()),
                base::Sentinel::none, e.code()));
    }
    return base::fail(std::move(e));
  }
  // The umask can only take bits away; make the mode exactly 0600 all the same.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a short write continues from done; a write
    // that returns 0 counts as a failure.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  Error e;
  if (!ok) e = Error::errno_error("write " + path.string());
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    e = Error::errno_error("sync " + path.string());
  }
  // A close error is reported only when every earlier step succeeded, so the first failure's error
  // is the one kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = Error::errno_error("close " + path.string());
  }
  wipe(text);
  if (!ok) {
    ::unlink(path.c_str());
    return base::fail(std::move(e));
  }
  return {};
}

Result<SigningKey> generate_key_file(const std::filesystem::path& path) {
  std::string seed(crypto_sign_SEEDBYTES, '\0');
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = SigningKey::from_seed(seed);
  std::string text = base64(seed) + "\n";
  wipe(seed);
  MORVIKA_TRY(write_secret_file(path, text));
  return key;
}

Result<SigningKey> load_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(Error::errno_error("key file " + path.string()));
  // Look at the file that was opened, not at the name again.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = Error::errno_error("key file " + path.string());
    ::close(fd);
    return base::fail(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(Error(fmt::format("key file {} is not a regular file", path.string())));
  }
  // 0044 are the group and other read bits: mode 0600 passes, while 0640 or 0644 is refused.
  if ((st.st_mode & 0044) != 0) {
    ::close(fd);
    return base::fail(Error(
        fmt::format("key file {} can be read by group or others (mode {:04o}); refusing to use "
                    "it. Run: chmod 600 {}",
                    path.string(), st.st_mode & 07777, path.string())));
  }
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::errno_error("read " + path.string());
      sodium_memzero(buf, sizeof buf);
      wipe(text);
      ::close(fd);
      return base::fail(std::move(e));
    }
    // Reading stops once more than 4096 bytes are held, so at most 4096 bytes plus one 256-byte
    // read reach the decoder.
    if (n == 0 || text.size() > 4096) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  ::close(fd);
  auto seed = unbase64(text);
  wipe(text);
  // Anything other than exactly 32 decoded bytes is refused, and a decoded value of the wrong size
  // is wiped first.
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) {
    if (seed) wipe(*seed);
    return base::fail(Error(fmt::format(
        "key file {} does not hold the Base64 of a 32-byte Ed25519 seed", path.string())));
  }
  SigningKey key = SigningKey::from_seed(*seed);
  wipe(*seed);
  return key;
}

}  // namespace morvika::maker
