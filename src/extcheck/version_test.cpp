#include "extcheck/version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "build_settings.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::extcheck {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_text;

const std::string kMarker(settings::kExtensionMarker);

TEST(ReadVersionTest, ManifestContents) {
  struct Case {
    const char* name;
    std::string manifest;
    bool found;
    std::string version;
  };
  const Case cases[] = {
      {"plain", testing::extension_manifest("1.4.12"), true, "1.4.12"},
      {"byte-order mark", "\xEF\xBB\xBF" + testing::extension_manifest("2.0"), true, "2.0"},
      {"no marker, version set", R"({"version": "9.9"})", false, ""},
      {"marker in an unrelated string",
       R"({"description": "x)" + kMarker + R"(y", "version": "1.1"})", true, "1.1"},
      {"marker outside any JSON value", kMarker + R"({"version": "1.1"})", true, ""},
      {"breaks off before version", R"({"key": ")" + kMarker + R"(", "ver)", true, ""},
      {"no version member", R"({"key": ")" + kMarker + R"("})", true, ""},
      {"version of the wrong type", R"({"key": ")" + kMarker + R"(", "version": 3})", true, ""},
      {"keys without regard to case, last wins",
       R"({"key": ")" + kMarker + R"(", "Version": "1", "VERSION": "2"})", true, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "manifest.json", c.manifest);
    auto v = ReadVersion(dir.str());
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(v->found, c.found);
    if (c.found) {
      EXPECT_EQ(v->version, c.version);
    }
    EXPECT_EQ(HoldsExtension(dir.str()), c.found);
  }
}

TEST(ReadVersionTest, ReadErrorsKeepTheFileSystemsIdentity) {
  TempDir dir;
  auto missing_folder = ReadVersion(dir.sub("nope"));
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_TRUE(base::is_not_found(missing_folder.error())) << missing_folder.error().text();
  EXPECT_EQ(missing_folder.error().sentinel(), Sentinel::none);

  auto missing_manifest = ReadVersion(dir.str());
  ASSERT_FALSE(missing_manifest.has_value());
  EXPECT_TRUE(base::is_not_found(missing_manifest.error()));
  EXPECT_FALSE(HoldsExtension(dir.str()));

  // A manifest that exists but cannot be opened.
  write_text(dir.path() / "ext" / "manifest.json", testing::extension_manifest("1.0"));
  ::chmod(dir.sub("ext/manifest.json").c_str(), 0);
  const std::string got = testing::as_unprivileged([&] {
    auto v = ReadVersion(dir.sub("ext"));
    if (v) return std::string("read");
    return std::string(base::is_permission(v.error()) ? "permission" : "other: ") +
           (base::is_permission(v.error()) ? "" : v.error().text());
  });
  EXPECT_EQ(got, "permission");
}

TEST(ReadVersionTest, OnlyARegularManifestOfSensibleSizeIsRead) {
  TempDir dir;
  // A FIFO would block a plain open until a writer comes; it is refused at once.
  fs::create_directories(dir.path() / "fifo");
  ASSERT_EQ(::mkfifo(dir.sub("fifo/manifest.json").c_str(), 0644), 0);
  auto fifo = ReadVersion(dir.sub("fifo"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_FALSE(base::is_not_found(fifo.error())) << "a folder with a manifest is not skipped";

  std::string big = testing::extension_manifest("1.0");
  big.insert(big.size() - 2, std::string(kManifestLimit, ' '));
  write_text(dir.path() / "big" / "manifest.json", big);
  auto tooBig = ReadVersion(dir.sub("big"));
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().code(), std::errc::file_too_large);
}

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.0", "1.0.0.0", 0},
      {"", "0", 0},
      {"1..2", "1.0.2", 0},
      {"1.10", "1.9", 1},
      {"2", "1.99.99", 1},
      {"1.2.3-beta", "1.2.3", -1},
      {"v2.0", "1.0", -1},
      {"99999999999999999999", "1", 1},
      {"99999999999999999999", "9223372036854775807", 0},
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"-1", "0", -1},
      {"+3", "3", 0},
      {"+", "0", 0},
      {"-", "0", 0},
      {"1.+-2", "1", 0},
      {"1 .2", "0.2", 0},
      {"1_000", "0", 0},
      {"1.4.12", "1.4.2", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace morvika::extcheck
