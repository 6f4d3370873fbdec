#include "apply/download.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "base/sha256.hpp"
#include "base/trim.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "build_settings.hpp"
#include "manifest/manifest.hpp"
#ifdef _WIN32
#include "base/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::apply {

std::function<bool(std::string_view)> allowedURL = [](std::string_view address) {
  auto u = manifest::ParseURL(address);
  return u && manifest::AllowedHost(&*u);
};

namespace {

// Writes the final response into the destination and its hash, at most limit + 1 bytes.
// The destination is created only once the response has been accepted.
class FileSink : public base::http::Sink {
 public:
  FileSink(const std::string& destination, std::int64_t limit)
      : dest_(destination), limit_(limit) {}
  ~FileSink() override { discard(); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Result<void> head(const base::http::Head& h) override {
    if (h.status == 429 || h.status >= 500) {
      return refuse(base::wrapw(Sentinel::network, fmt::format("{}", h.status)));
    }
    if (h.status != 200) {
      return refuse(base::wrapw(Sentinel::verify, fmt::format("zip 주소 응답 {}", h.status)));
    }
    if (h.content_length && *h.content_length > limit_) {
      return refuse(
          base::wrapw(Sentinel::verify, fmt::format("파일이 너무 큼({})", *h.content_length)));
    }
    fd_ = ::open(dest_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return refuse(base::wrapw(Sentinel::write, Error::errno_error("open " + dest_)));
    }
    return {};
  }

  Result<void> body(std::string_view chunk) override {
    // Never more than limit + 1 bytes: one byte past the limit is enough to refuse.
    const std::int64_t room = limit_ < 0 ? 0 : limit_ - count_ + 1;
    if (static_cast<std::int64_t>(chunk.size()) > room) {
      chunk = chunk.substr(0, static_cast<std::size_t>(room));
    }
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return refuse(base::wrapw(Sentinel::network, Error::errno_error("write " + dest_)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    hash_.update(chunk);
    count_ += static_cast<std::int64_t>(chunk.size());
    if (count_ > limit_) return refuse(base::wrapw(Sentinel::verify, "파일이 너무 큼"));
    return {};
  }

  const std::optional<Error>& refused() const { return refused_; }
  std::int64_t count() const { return count_; }

  std::string hex_digest() { return hash_.hex(); }

  // Closes the finished file; a failing close is returned as it is and the file removed.
  Result<void> finish() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      Error e = Error::errno_error("close " + dest_);
      ::unlink(dest_.c_str());
      return base::fail(std::move(e));
    }
    return {};
  }

  // Closes and removes the file when this call created it.
  void discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(dest_.c_str());
  }

 private:
  Result<void> refuse(Error e) {
    refused_ = e;
    return base::fail(std::move(e));
  }

  const std::string& dest_;
  std::int64_t limit_;
  int fd_ = -1;
  std::int64_t count_ = 0;
  base::Sha256 hash_;
  std::optional<Error> refused_;
};

}  // namespace

Result<void> DownloadLimit(std::stop_token stop, base::http::Client& client,
                           std::string_view address, std::string_view expected,
                           const std::string& destination, std::int64_t limit) {
  if (!allowedURL(address)) {
    return base::fail(base::wrapw(Sentinel::verify, fmt::format("허용 안 된 주소 {}", address)));
  }
  // The request needs an address that parses, whatever allowedURL said.
  if (auto parsed = base::parse_url(address); !parsed) {
    return base::fail(base::wrapw(Sentinel::verify, parsed.error()));
  }
  const std::vector<std::string> headers = {
      fmt::format("User-Agent: MorvikaUpdater/{}", settings::kVersion),
  };

  FileSink file(destination, limit);
  auto head = client.get(stop, address, headers, file);
  if (!head) {
    if (file.refused()) return base::fail(*file.refused());
    // A redirect the client's check refused is passed on as the client reports it.
    if (is(head.error(), Sentinel::verify)) return base::fail(std::move(head).error());
    return base::fail(base::wrapw(Sentinel::network, head.error()));
  }
  if (file.count() > limit) return base::fail(base::wrapw(Sentinel::verify, "파일이 너무 큼"));

  const std::string got = file.hex_digest();
  if (!base::ascii_iequal(got, base::trim_space(expected))) {
    return base::fail(base::wrapw(Sentinel::verify,
                                  fmt::format("sha256 이 다름(기대 {}, 받은 {})", expected, got)));
  }
  return file.finish();
}

}  // namespace morvika::apply
