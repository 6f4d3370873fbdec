#include "archive/patch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef MORVIKA_ZSTD
#include <zstd.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>

namespace morvika::archive {
namespace {

using ::testing::HasSubstr;

// One zstd frame by hand: no content size, not single-segment (so the window descriptor is
// all the decoder has to size its buffers by), one raw block holding content.
std::string rawFrame(unsigned char windowDescriptor, std::string_view content) {
  std::string f("\x28\xB5\x2F\xFD", 4);
  f += '\0';
  f += static_cast<char>(windowDescriptor);
  const std::uint32_t block = (static_cast<std::uint32_t>(content.size()) << 3) | 1;  // last, raw
  for (int i = 0; i < 3; ++i)
    f += static_cast<char>((block >> (8 * i)) & 0xff);
  f += content;
  return f;
}

// content made against prefix with the given window, with or without its size in the frame.
std::string deltaFrame(std::string_view prefix, std::string_view content, int windowLog,
                       bool namesSize) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, namesSize ? 1 : 0);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
  if (!prefix.empty()) ZSTD_CCtx_refPrefix(c.get(), prefix.data(), prefix.size());
  std::string out(ZSTD_compressBound(content.size()), '\0');
  out.resize(ZSTD_compress2(c.get(), out.data(), out.size(), content.data(), content.size()));
  return out;
}

std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// The window a frame asks for is held to what the frame can make and refer to, before any
// buffer is allocated for it: 0x90 asks for 256 MiB.
TEST(Unzstd, HoldsTheWindowToTheRoomTheFrameMayUse) {
  const std::string content = bytes(304, 1);
  const std::string old = bytes(3000, 2);
  const std::string now = old.substr(500, 1500) + bytes(500, 3);  // 2000 bytes
  struct Case {
    const char* what;
    std::string frame;
    std::string_view prefix;
    std::int64_t limit;
    const char* error;  // empty: the frame gives content (or now, with a prefix)
  };
  const Case cases[] = {
      {"a 256 MiB window for 304 bytes", rawFrame(0x90, content), "", 304, "window"},
      {"the same with a prefix", rawFrame(0x90, content), old, 304, "window"},
      {"the smallest window (1 KiB)", rawFrame(0x00, content), "", 304, ""},
      {"2 KiB for 304 bytes", rawFrame(0x08, content), "", 304, "window"},
      {"2 KiB for 304 bytes and a 1 KiB prefix", rawFrame(0x08, content), old.substr(0, 1024), 304,
       ""},
      // The maker's tool asks for the power of two above old and new together.
      {"a delta as the tool makes it", deltaFrame(old, now, std::bit_width(5000u), true), old, 2000,
       ""},
      {"a delta without its size", deltaFrame(old, now, std::bit_width(5000u), false), old, 2000,
       ""},
      {"8 KiB for 2000 bytes and a 3000-byte prefix", rawFrame(0x18, now), old, 2000, ""},
      {"16 KiB for the same", rawFrame(0x20, now), old, 2000, "window"},
      {"a size named past the limit", deltaFrame("", content, 10, true), "", 303,
       "inflates past its size"},
      {"data past the limit, its size not named", rawFrame(0x00, content), "", 303,
       "inflates past its size"},
      {"not a frame", "PK\3\4" + content, "", 304, "not a zstd frame"},
      {"a frame cut inside its header", rawFrame(0x00, content).substr(0, 5), "", 304, "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = unzstd(c.frame, c.prefix, c.limit, "file");
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.prefix.size() == old.size() ? now : content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace morvika::archive
#endif
