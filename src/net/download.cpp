#include "net/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/sha256.hpp"
#include "base/trim.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "build_settings.hpp"
#include "net/agent.hpp"
#include "sys/fs.hpp"
#ifdef _WIN32
#include "sys/posix_windows.hpp"  // last: the POSIX file calls below on Windows
#endif

namespace morvika::net {

namespace {

constexpr std::string_view kNotYet = "not available yet";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What a kept partial file holds: a prefix of the file at url with digest sha256, as the
// server identified it by validator. Written before the first byte of the file, so the bytes
// are never newer than their description.
struct PartialMeta {
  std::string url, sha256, validator;
};

std::string meta_path(const std::string& partial) {
  return partial + ".json";
}

std::optional<PartialMeta> read_meta(const std::string& partial) {
  auto bytes = sys::read_file(meta_path(partial), 64 * 1024);
  if (!bytes) return std::nullopt;
  PartialMeta m;
  namespace json = base::json;
  if (!json::decode(*bytes, json::Trailing::reject,
                    {{"url", json::into(m.url)},
                     {"sha256", json::into(m.sha256)},
                     {"validator", json::into(m.validator)}})) {
    return std::nullopt;
  }
  return m;
}

Result<void> write_meta(const std::string& partial, const PartialMeta& m) {
  namespace json = base::json;
  return sys::replace_file(meta_path(partial),
                           json::encode_indent(json::Out::Object{
                               {"url", m.url}, {"sha256", m.sha256}, {"validator", m.validator}}));
}

void discard_partial(const std::string& partial) {
  if (partial.empty()) return;
  // Description first: bytes without one are never resumed.
  (void)sys::remove_if_exists(meta_path(partial));
  (void)sys::remove_if_exists(partial);
}

// The validator a range request may name: a strong entity tag, else the modification time.
std::string validator_of(const net::Head& h) {
  if (!h.etag.empty() && !h.etag.starts_with("W/")) return h.etag;
  return h.last_modified;
}

// "bytes first-last/total": the first byte and the total (-1 when "*"). Looser than the ranges
// reader's parseContentRange, which refuses an unknown total: a resumed whole-file download
// answered with "*" still continues from its first byte instead of starting over.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  std::int64_t first = 0, total = -1;
  const std::string_view f = v.substr(0, dash), t = v.substr(slash + 1);
  if (std::from_chars(f.data(), f.data() + f.size(), first).ec != std::errc{}) return std::nullopt;
  if (t != "*" && std::from_chars(t.data(), t.data() + t.size(), total).ec != std::errc{}) {
    return std::nullopt;
  }
  return std::pair{first, total};
}

// Writes the final response into a file and its hash, at most limit + 1 bytes in all. The
// file is created or opened only once the response has been accepted. With offset > 0 the
// file already holds that many bytes (already hashed) and the request asked for the rest.
// It writes the file in place rather than through sys::AtomicFile: a transfer cut off midway
// must leave its bytes behind for the next run to resume, where AtomicFile would remove its
// temporary; the file is only trusted once its whole hash matches, so no reader ever takes a
// torn prefix for the download.
class FileSink : public net::Sink {
 public:
  FileSink(const net::Transfer& transfer, std::string_view address, const std::string& file,
           std::int64_t limit, const std::string& partial, PartialMeta meta, std::int64_t offset,
           base::Sha256 hash)
      : transfer_(transfer),
        address_(address),
        file_(file),
        limit_(limit),
        partial_(partial),
        meta_(std::move(meta)),
        count_(offset),
        hash_(std::move(hash)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (total_ != -2) transfer_.tell(count_, total_, true);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Result<void> head(const net::Head& h) override {
    if (h.status == 429 || h.status >= 500) {
      return refuse(base::wrapw(Sentinel::network, fmt::format("{}", h.status)));
    }
    if (h.status == 404 || h.status == 410) {
      return refuse(base::wrapw(
          Sentinel::network, fmt::format("{}: {} → {}", kNotYet, base::quote(address_), h.status)));
    }
    std::optional<std::int64_t> declared = h.content_length;
    if (count_ > 0 && !h.decoded && !h.content_encoding.empty() &&
        h.content_encoding != "identity") {
      // Compressed bytes where the stored ones were asked for: they continue nothing.
      not_resumable_ = true;
      return refuse(base::wrapw(Sentinel::network,
                                fmt::format("이어받기에 압축된 응답({})", h.content_encoding)));
    }
    if (count_ > 0 && (h.status == 206 || h.status == 416)) {
      const auto range = parse_range(h.content_range);
      if (h.status == 416 || !range || range->first != count_) {
        not_resumable_ = true;
        return refuse(base::wrapw(Sentinel::network, "이어받기를 거절함"));
      }
      declared = range->second >= 0 ? std::optional(range->second) : std::nullopt;
    } else if (h.status != 200) {
      return refuse(base::wrapw(Sentinel::verify, fmt::format("zip 주소 응답 {}", h.status)));
    } else if (count_ > 0) {
      // The whole file again: the server cannot or will not resume, or it has changed.
      count_ = 0;
      hash_ = base::Sha256();
    }
    if (declared && *declared > limit_) {
      oversized_ = true;
      return refuse(base::wrapw(Sentinel::verify, fmt::format("파일이 너무 큼({})", *declared)));
    }
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (count_ > 0) {
      flags |= O_APPEND;
    } else {
      flags |= O_TRUNC;
      start_fresh(validator_of(h));
    }
    fd_ = ::open(file_.c_str(), flags, 0666);
    if (fd_ < 0) {
      return refuse(base::wrapw(Sentinel::write, Error::errno_error("open " + file_)));
    }
    created_ = true;
    if (h.decoded) encoding_ = h.content_encoding;
    total_ = declared.value_or(-1);
    transfer_.tell(count_, total_, false);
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
        return refuse(base::wrapw(Sentinel::network, Error::errno_error("write " + file_)));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    hash_.update(chunk);
    count_ += static_cast<std::int64_t>(chunk.size());
    transfer_.tell(count_, total_, false);
    if (count_ > limit_) {
      oversized_ = true;
      return refuse(base::wrapw(Sentinel::verify, "파일이 너무 큼"));
    }
    return {};
  }

  const std::optional<Error>& refused() const { return refused_; }
  // The server answered a range request with something that does not continue the file.
  bool not_resumable() const { return not_resumable_; }
  // The file is more than the limit allows: nothing of it is worth keeping.
  bool oversized() const { return oversized_; }
  std::int64_t count() const { return count_; }
  // The file was opened for this response.
  bool created() const { return created_; }
  std::string hex_digest() { return hash_.hex(); }
  // The compression the body was decoded from ("" when it came as stored).
  const std::string& encoding() const { return encoding_; }

  // Closes the file; a failing close is returned as it is.
  Result<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return base::fail(Error::errno_error("close " + file_));
    return {};
  }

 private:
  // A new file replaces whatever was kept. Its description goes first; without a validator
  // (or when it cannot be written) the bytes are not kept for later.
  void start_fresh(const std::string& validator) {
    if (partial_.empty()) return;
    discard_partial(partial_);
    meta_.validator = validator;
    if (validator.empty() || !write_meta(partial_, meta_)) discard_partial(partial_);
  }

  Result<void> refuse(Error e) {
    refused_ = e;
    return base::fail(std::move(e));
  }

  const net::Transfer& transfer_;
  std::string_view address_;
  const std::string& file_;
  std::int64_t limit_;
  const std::string& partial_;
  PartialMeta meta_;
  int fd_ = -1;
  std::int64_t count_ = 0;
  std::int64_t total_ = -2;  // -2 until a response was accepted
  base::Sha256 hash_;
  std::optional<Error> refused_;
  std::string encoding_;
  bool not_resumable_ = false;
  bool oversized_ = false;
  bool created_ = false;
};

// The bytes of a kept partial file that may be resumed for meta, hashed; 0 when there is
// none (anything kept for another file is removed).
std::int64_t resumable(const std::string& partial, const PartialMeta& want, std::int64_t limit,
                       base::Sha256& hash) {
  if (partial.empty()) return 0;
  const auto kept = read_meta(partial);
  if (!kept || kept->url != want.url || kept->sha256 != want.sha256 || kept->validator.empty()) {
    discard_partial(partial);
    return 0;
  }
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::int64_t size = 0;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) size = -1;
      break;
    }
    hash.update(std::string_view(buf, static_cast<std::size_t>(n)));
    size += n;
  }
  ::close(fd);
  if (size <= 0 || size > limit) {
    discard_partial(partial);
    hash = base::Sha256();
    return 0;
  }
  return size;
}

// Moves the checked partial file to destination.
Result<void> land(const std::string& partial, const std::string& destination) {
  (void)sys::remove_if_exists(meta_path(partial));
  std::error_code ec;
  std::filesystem::rename(sys::path_of(partial), sys::path_of(destination), ec);
  if (ec) {
    Error e = base::wrapw(Sentinel::write, Error::os(ec, "rename " + partial));
    discard_partial(partial);
    return base::fail(std::move(e));
  }
  return {};
}

}  // namespace

Result<void> DownloadLimit(std::stop_token stop, const net::Transfer& transfer,
                           std::string_view address, std::string_view expected,
                           const std::string& destination, std::int64_t limit,
                           const std::string& partial) {
  if (!transfer.allows(address)) {
    return base::fail(base::wrapw(Sentinel::verify, fmt::format("허용 안 된 주소 {}", address)));
  }
  // The request needs an address that parses, whatever the transfer's check said.
  if (auto parsed = base::parse_url(address); !parsed) {
    return base::fail(base::wrapw(Sentinel::verify, parsed.error()));
  }
  const std::string want = ascii_lower(base::trim_space(expected));
  const PartialMeta meta{std::string(address), want, ""};
  const std::string& file = partial.empty() ? destination : partial;

  // A second attempt from zero follows only a resumed attempt that the server refused to
  // continue or whose whole file did not match.
  for (int attempt = 0;; ++attempt) {
    base::Sha256 hash;
    const std::int64_t offset = attempt == 0 ? resumable(partial, meta, limit, hash) : 0;
    // A run cut after the last byte kept the whole file: a range from its end would only be
    // refused.
    if (offset > 0 && base::Sha256(hash).hex() == want) return land(partial, destination);
    std::vector<std::string> headers = {
        UserAgentHeader(),
    };
    if (offset > 0) {
      const auto kept = read_meta(partial);
      headers.push_back(fmt::format("Range: bytes={}-", offset));
      headers.push_back(fmt::format("If-Range: {}", kept ? kept->validator : ""));
    }

    std::optional<Result<void>> result;
    bool resumed = false;
    {
      FileSink sink(transfer, address, file, limit, partial, meta, offset, std::move(hash));
      auto head = transfer.client.get(stop, address, headers, sink);
      resumed = offset > 0 && sink.count() > 0 && head && head->status == 206;
      if (!head) {
        (void)sink.close();  // before any removal: Windows keeps open files
        if (sink.not_resumable()) {
          discard_partial(partial);
          continue;
        }
        if (sink.oversized()) discard_partial(partial);
        if (sink.refused()) {
          result = base::fail(*sink.refused());
        } else if (is(head.error(), Sentinel::verify)) {
          // A redirect the client's check refused is passed on as the client reports it.
          result = base::fail(std::move(head).error());
        } else {
          result = base::fail(base::wrapw(Sentinel::network, head.error()));
        }
        if (partial.empty() && sink.created()) (void)sys::remove_if_exists(destination);
        return *std::move(result);
      }
      const std::string got = sink.hex_digest();
      if (sink.count() > limit) {
        result = base::fail(base::wrapw(Sentinel::verify, "파일이 너무 큼"));
      } else if (got != want) {
        result = base::fail(base::wrapw(
            Sentinel::verify,
            fmt::format("sha256 이 다름(기대 {}, 받은 {}{})", expected, got,
                        sink.encoding().empty()
                            ? ""
                            : fmt::format(", {} 압축을 풀어 받은 바이트", sink.encoding()))));
      } else {
        result = sink.close();
      }
    }
    if (!*result) {
      // Checked and refused: nothing of it is kept.
      if (partial.empty()) {
        (void)sys::remove_if_exists(destination);
      } else {
        discard_partial(partial);
        if (resumed && attempt == 0) continue;
      }
      return *std::move(result);
    }
    if (partial.empty()) return {};
    return land(partial, destination);
  }
}

bool NotYetAvailable(const Error& e) {
  return base::is(e, Sentinel::network) && e.text().find(kNotYet) != std::string::npos;
}

}  // namespace morvika::net
