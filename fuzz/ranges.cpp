// The index of a release zip and the entries read from a zip's bytes by it, and the answers
// to range requests: a Content-Range and a multipart body, whose parts must lie within the
// body and name spans of the file.
#include <cstdint>

#include "archive/zipindex.hpp"
#include "fuzz/support.hpp"
#include "net/ranges.hpp"

using namespace morvika;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The index text, the zip's bytes, a Content-Type (or Content-Range), a multipart body.
  std::vector<std::string> in = fuzz::split(fuzz::text(data, size));
  in.resize(4);
  constexpr std::int64_t kBudget = 1 << 20;
  if (auto index = archive::decodeIndex(in[0], kBudget)) {
    for (const archive::IndexEntry& e : index->entries) {
      if (e.end() > in[1].size()) continue;
      const auto file = archive::entryFile(
          e, index->root, std::string_view(in[1]).substr(e.offset, e.end() - e.offset));
      if (file && static_cast<std::int64_t>(file->size()) != e.size) __builtin_trap();
    }
  }
  (void)archive::readIndex(in[0], kBudget);

  constexpr std::uint64_t kTotal = 1000;
  if (auto parts = net::parseMultipart(in[2], in[3], kTotal)) {
    const char* begin = in[3].data();
    for (const net::Part& p : *parts) {
      if (p.span.first >= p.span.end || p.span.end > kTotal ||
          p.bytes.size() != p.span.end - p.span.first || p.bytes.data() < begin ||
          p.bytes.data() + p.bytes.size() > begin + in[3].size()) {
        __builtin_trap();
      }
    }
  }
  if (auto range = net::parseContentRange(in[2])) {
    if (range->first.first >= range->first.end || range->first.end > range->second) {
      __builtin_trap();
    }
  }
  (void)net::coalesce({{0, 10}, {static_cast<std::uint64_t>(size), size + 5u}}, in[1].size());
  return 0;
}
