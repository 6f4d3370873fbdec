/*
 * Tests reading whole files under a size limit and classifying paths without following links, each
 * in its own temporary directory.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>

#include "tests/support/tempdir.hpp"

namespace morvika::base {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ReadFile, OnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  write_text(dir.path() / "a.json", "0123456789");
  EXPECT_EQ(read_file(dir.sub("a.json")).value(), "0123456789");
  // A limit equal to the file's size of 10 bytes is accepted, and one byte less fails with
  // file_too_large.
  EXPECT_EQ(read_file(dir.sub("a.json"), 10).value(), "0123456789");

  auto big = read_file(dir.sub("a.json"), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), std::make_error_code(std::errc::file_too_large));

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0644), 0);
  // Only regular files are read, so both the FIFO and the directory itself are refused.
  auto fifo = read_file(dir.sub("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(read_file(dir.str()));

  auto missing = read_file(dir.sub("none"));
  ASSERT_FALSE(missing);
  // A missing file keeps its not-found classification.
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(KindOf, LinksAreNotFollowed) {
  TempDir dir;
  write_text(dir.path() / "f", "x");
  std::filesystem::create_directory(dir.path() / "d");
  std::filesystem::create_directory_symlink(dir.path() / "d", dir.path() / "l");
  EXPECT_EQ(kind_of(dir.sub("f")).value(), Kind::regular);
  EXPECT_EQ(kind_of(dir.sub("d")).value(), Kind::directory);
  // The directory link reports as a link, not as the directory it points to.
  EXPECT_EQ(kind_of(dir.sub("l")).value(), Kind::link);
  // A missing path is a Kind value, not an error.
  EXPECT_EQ(kind_of(dir.sub("none")).value(), Kind::missing);
}

}  // namespace
}  // namespace morvika::base
