#include "archive/extract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/support/tempdir.hpp"
#include "tests/support/zip_builder.hpp"

namespace morvika::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_text;
using ::testing::StartsWith;
using testing::TempDir;
using testing::ZipBuilder;

// A staging area: the archive at <tmp>/ext.zip, unpacked into <tmp>/work/x.
struct Stage {
  TempDir tmp;
  std::string zip() const { return tmp.sub("ext.zip"); }
  std::string dest() const { return tmp.sub("work/x"); }
  Result<std::string> extract(const ZipBuilder& z, std::int64_t budget = kUnpackBudget) const {
    z.write(zip());
    return Extract(zip(), dest(), budget);
  }
  Result<std::string> extract(const std::string& bytes, std::int64_t budget = kUnpackBudget) const {
    testing::write_text(zip(), bytes);
    return Extract(zip(), dest(), budget);
  }
  // Every regular file or link under tmp outside the destination, except the archive.
  std::set<std::string> strays() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      const std::string p = e.path().string();
      if (e.is_directory() && !e.is_symlink()) continue;
      if (p == zip() || p.starts_with(dest() + "/")) continue;
      out.insert(p);
    }
    return out;
  }
};

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

TEST(BadNameTest, Table) {
  struct Case {
    const char* name;
    bool bad;
  };
  const Case cases[] = {
      {"", true},           {"../a", true},        {"a/../b", true}, {"a/..", true},
      {"..", true},         {"/a", true},          {"C:/a", true},   {"a:b", true},
      {"\\a", true},        {"a\\..\\b", true},    {"..\\a", true},  {"a", false},
      {"./a", false},       {"a\\b", false},       {"a//b", false},  {"...", false},
      {"a/.../b", false},   {"with space", false}, {"a/", false},    {"..a/b..", false},
      {"확장/파일", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(badName(c.name), c.bad) << c.name;
}

TEST(ExtractTest, UnpacksFilesAndFoldersWithoutArchivePermissionsOrTimes) {
  UmaskGuard umask(002);
  Stage s;
  ZipBuilder z;
  z.folder("morvika-extension/")
      .file("morvika-extension/manifest.json", testing::extension_manifest("1.3"))
      .file("morvika-extension/js/app.js", "console.log(1)", /*store=*/true)
      .file("morvika-extension/img/확장.txt", "korean name")
      .folder("morvika-extension/empty")
      .file("morvika-extension\\win\\style.css", "body{}")
      .file("./morvika-extension/dot.txt", "dot")
      .file("morvika-extension/dup.txt", "first")
      .file("morvika-extension/dup.txt", "second")
      .file("notes/outside-root.txt", "unpacked but unused");
  auto root = s.extract(z);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(*root, s.dest() + "/morvika-extension");
  EXPECT_EQ(read_text(*root + "/js/app.js"), "console.log(1)");
  EXPECT_EQ(read_text(*root + "/img/확장.txt"), "korean name");
  EXPECT_EQ(read_text(*root + "/win/style.css"), "body{}");
  EXPECT_EQ(read_text(*root + "/dot.txt"), "dot");
  EXPECT_EQ(read_text(*root + "/dup.txt"), "second");
  EXPECT_EQ(read_text(s.dest() + "/notes/outside-root.txt"), "unpacked but unused");
  EXPECT_TRUE(fs::is_directory(*root + "/empty"));

  EXPECT_EQ(modeOf(*root + "/js/app.js") & 07777, 0664u);
  EXPECT_EQ(modeOf(*root + "/empty") & 07777, 0755u);
  EXPECT_EQ(modeOf(*root + "/js") & 07777, 0755u);
  struct stat st {};
  ASSERT_EQ(::stat((*root + "/manifest.json").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1'700'000'000);  // the archive's time is not applied
}

TEST(ExtractTest, FindsTheRootUnderItsNames) {
  const std::string m = testing::extension_manifest("1.0");
  struct Case {
    const char* name;
    ZipBuilder zip;
    std::string root;  // "" for the missing-root failure
  };
  std::vector<Case> cases;
  cases.push_back({"both",
                   ZipBuilder()
                       .file("tessaril-extension/manifest.json", m)
                       .file("morvika-extension/manifest.json", m),
                   "morvika-extension"});
  cases.push_back({"older name only", ZipBuilder().file("tessaril-extension/manifest.json", m),
                   "tessaril-extension"});
  cases.push_back({"files at the top level", ZipBuilder().file("manifest.json", m), ""});
  cases.push_back(
      {"manifest.json is a folder", ZipBuilder().file("morvika-extension/manifest.json/x", m), ""});
  cases.push_back({"manifest.json is a folder, older name is fine",
                   ZipBuilder()
                       .folder("morvika-extension/manifest.json/")
                       .file("tessaril-extension/manifest.json", m),
                   "tessaril-extension"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    auto root = s.extract(c.zip);
    if (c.root.empty()) {
      ASSERT_FALSE(root.has_value());
      EXPECT_EQ(root.error().text(), "verify: zip 안에 morvika-extension/manifest.json 이 없음");
      EXPECT_TRUE(base::is(root.error(), Sentinel::verify));
    } else {
      ASSERT_TRUE(root.has_value()) << root.error().text();
      EXPECT_EQ(*root, s.dest() + "/" + c.root);
    }
  }
}

TEST(ExtractTest, HostileEntriesAreRefusedAndWriteNothingOutside) {
  const std::string m = testing::extension_manifest("1.0");
  struct Case {
    std::string name;
    bool link;
    std::string want;
  };
  TempDir elsewhere;
  const std::string absolute = elsewhere.sub("escaped.txt");
  const std::vector<Case> cases = {
      {"../escaped.txt", false, R"(verify: zip 안 경로가 위험함 "../escaped.txt")"},
      {"../../escaped.txt", false, R"(verify: zip 안 경로가 위험함 "../../escaped.txt")"},
      {"morvika-extension/../../escaped.txt", false,
       R"(verify: zip 안 경로가 위험함 "morvika-extension/../../escaped.txt")"},
      {absolute, false, "verify: zip 안 경로가 위험함 \"" + absolute + "\""},
      {"C:/escaped.txt", false, R"(verify: zip 안 경로가 위험함 "C:/escaped.txt")"},
      {"a:b", false, R"(verify: zip 안 경로가 위험함 "a:b")"},
      // Names are shown as the archive spells them.
      {"\\escaped.txt", false, R"(verify: zip 안 경로가 위험함 "\\escaped.txt")"},
      {"..\\..\\..\\escaped.txt", false,
       R"(verify: zip 안 경로가 위험함 "..\\..\\..\\escaped.txt")"},
      // No control character belongs in a name (NUL: see the central-directory test).
      {"morvika-extension/a\x1f"
       "b",
       false, R"(verify: zip 안 경로가 위험함 "morvika-extension/a\x1fb")"},
      {"morvika-extension/a\x7f", false,
       R"(verify: zip 안 경로가 위험함 "morvika-extension/a\x7f")"},
      {"morvika-extension/link", true, R"(verify: zip 안 심볼릭 링크 "morvika-extension/link")"},
      {"../link", true, R"(verify: zip 안 경로가 위험함 "../link")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    ZipBuilder z;
    z.file("morvika-extension/manifest.json", m);
    if (c.link) {
      z.symlink(c.name, "../../escaped.txt");
    } else {
      z.file(c.name, "escaped");
    }
    z.file("morvika-extension/after.txt", "after");
    auto root = s.extract(z);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().text(), c.want);
    EXPECT_TRUE(base::is(root.error(), Sentinel::verify));
    EXPECT_THAT(s.strays(), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(s.dest() + "/morvika-extension/after.txt"))
        << "the first refused entry ends the call";
    EXPECT_EQ(read_text(s.dest() + "/morvika-extension/manifest.json"), m)
        << "entries before the refused one stay";
  }
}

TEST(ExtractTest, NamesAndOrderComeFromTheCentralDirectory) {
  using testing::raw_zip;
  const std::string m = testing::extension_manifest("1.0");
  const std::string root = "morvika-extension/";
  {
    // What a lister shows ("a.js") is not what the local header would install ("b.js").
    Stage s;
    auto r = s.extract(raw_zip({{root + "manifest.json", m}, {root + "a.js", "x", root + "b.js"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith("verify: zip 을 열지 못함: "));
    EXPECT_THAT(r.error().text(), HasSubstr(R"("morvika-extension/a.js")"));
    EXPECT_FALSE(fs::exists(s.dest() + "/morvika-extension/b.js"));
    EXPECT_FALSE(fs::exists(s.dest() + "/morvika-extension/manifest.json"));
  }
  {
    // A NUL would cut the name down to manifest.json.
    Stage s;
    auto r = s.extract(raw_zip(
        {{root + "manifest.json", m}, {root + std::string("manifest.json\0.txt", 18), "{}"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              R"(verify: zip 안 경로가 위험함 "morvika-extension/manifest.json\x00.txt")");
    EXPECT_EQ(read_text(s.dest() + "/morvika-extension/manifest.json"), m);
  }
  {
    // Of two entries with one name, the later in directory order wins, wherever its data
    // stands in the file.
    const std::vector<testing::RawZipEntry> twice = {{root + "manifest.json", m},
                                                     {root + "a.js", "stored first"},
                                                     {root + "a.js", "stored last"}};
    for (const auto& [order, want] :
         {std::pair{std::vector<std::size_t>{0, 1, 2}, "stored last"},
          std::pair{std::vector<std::size_t>{0, 2, 1}, "stored first"}}) {
      Stage s;
      auto r = s.extract(raw_zip(twice, order));
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(read_text(*r + "/a.js"), want);
    }
  }
}

// Little-endian fields of a zip file written by hand.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(ExtractTest, OneDirectoryForBothReaders) {
  using testing::raw_zip;
  const std::string m = testing::extension_manifest("1.0");
  const std::string root = "morvika-extension/";
  const std::vector<testing::RawZipEntry> both = {{root + "manifest.json", m},
                                                  {root + "notes.txt", "notes, not a manifest"}};
  // Directory A lists the manifest at offset 0, directory B the notes after it; B's end
  // record closes the file, its comment length as given.
  const auto twoDirectories = [&](std::uint16_t comment) {
    std::string a = raw_zip(both, {0});
    const std::string b = raw_zip(both, {1});
    const std::size_t cdB = get32(b, b.size() - 6);
    const std::size_t at = a.size();
    a += b.substr(cdB);
    put32(a, a.size() - 6, static_cast<std::uint32_t>(at));
    a[a.size() - 2] = static_cast<char>(comment & 0xff);
    a[a.size() - 1] = static_cast<char>(comment >> 8);
    return a;
  };
  const std::string plain = raw_zip(both);
  const std::size_t cd = get32(plain, plain.size() - 6);
  // Bytes before the archive, its offsets left as they were (libarchive would shift them).
  std::string prefixed = "#!/bin/sh\nexit 0\n" + plain;
  // The same with every offset counted from the start of the file: one reading only.
  std::string shifted = prefixed;
  {
    const std::uint32_t by = 17;
    put32(shifted, shifted.size() - 6, get32(shifted, shifted.size() - 6) + by);
    for (std::size_t at = by + cd; get32(shifted, at) == 0x02014b50;) {
      put32(shifted, at + 42, get32(shifted, at + 42) + by);
      at += 46 + (static_cast<unsigned char>(shifted[at + 28]) |
                  static_cast<unsigned char>(shifted[at + 29]) << 8);
    }
  }
  // A record counting one entry fewer than the directory holds.
  std::string undercounted = plain;
  undercounted[undercounted.size() - 12] = 1;
  undercounted[undercounted.size() - 14] = 1;

  struct Case {
    const char* what;
    std::string zip;
    const char* error;  // nullptr: unpacks
  } cases[] = {
      {"comment past the end", twoDirectories(100), "zip: the end record's comment"},
      {"last directory wins", twoDirectories(0),
       "zip 안에 morvika-extension/manifest.json 이 없음"},
      {"trailing bytes", plain + "tail", "zip: the end record's comment"},
      {"prefixed", prefixed, "zip: the directory does not end where the end record begins"},
      {"prefixed with shifted offsets", shifted, nullptr},
      {"undercounted", undercounted, "zip: the directory holds more than its count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage s;
    auto r = s.extract(c.zip);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(read_text(*r + "/manifest.json"), m);
      EXPECT_EQ(read_text(*r + "/notes.txt"), "notes, not a manifest");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    EXPECT_TRUE(base::is(r.error(), Sentinel::verify));
    EXPECT_FALSE(fs::exists(s.dest() + "/morvika-extension/manifest.json"));
  }
}

TEST(ExtractTest, EntriesThatCannotBeOpenedCreateNothing) {
  const std::string m = testing::extension_manifest("1.0");
  const testing::RawZipEntry cases[] = {
      {"morvika-extension/a.js", "x", "", 99},    // a method the reader does not know
      {"morvika-extension/a.js", "x", "", 0, 1},  // encrypted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Stage s;
    auto r = s.extract(testing::raw_zip({{"morvika-extension/manifest.json", m}, c}));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), StartsWith("verify: zip: "));
    EXPECT_TRUE(base::is(r.error(), Sentinel::verify));
    EXPECT_FALSE(fs::exists(s.dest() + "/morvika-extension/a.js"));
  }
}

TEST(ExtractTest, DamagedOrUnreadableArchives) {
  {
    Stage s;
    auto root = s.extract(testing::corrupt_crc_zip("morvika-extension/manifest.json",
                                                   testing::extension_manifest("1.0")));
    ASSERT_FALSE(root.has_value());
    EXPECT_THAT(root.error().text(),
                StartsWith(R"(verify: 풀기 실패 "morvika-extension/manifest.json": )"));
    EXPECT_THAT(root.error().text(), HasSubstr("CRC"));
    EXPECT_TRUE(base::is(root.error(), Sentinel::verify));
  }
  {
    Stage s;
    auto root = s.extract(std::string("this is not a zip file"));
    ASSERT_FALSE(root.has_value());
    EXPECT_THAT(root.error().text(), StartsWith("verify: zip 을 열지 못함: "));
    EXPECT_FALSE(fs::exists(s.dest()));
  }
  {
    Stage s;
    // Cut in the middle of the central directory.
    std::string bytes = ZipBuilder().file("morvika-extension/manifest.json", "{}").bytes();
    auto root = s.extract(bytes.substr(0, bytes.size() - 30));
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(base::is(root.error(), Sentinel::verify)) << root.error().text();
  }
  {
    // libarchive does not take a zip without entries; it is refused like any bad archive.
    Stage s;
    auto root = s.extract(ZipBuilder());
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(base::is(root.error(), Sentinel::verify)) << root.error().text();
  }
  {
    Stage s;
    auto root = Extract(s.zip(), s.dest());  // no archive at all
    ASSERT_FALSE(root.has_value());
    EXPECT_THAT(root.error().text(), StartsWith("verify: zip 을 열지 못함: open "));
    EXPECT_TRUE(base::is(root.error(), Sentinel::verify));
  }
}

TEST(ExtractTest, LocalFilesThatCannotBeMadeAreWriteFailures) {
  {
    Stage s;
    testing::write_text(s.tmp.sub("work"), "a file where the staging folder should be");
    ZipBuilder().file("morvika-extension/manifest.json", "{}").write(s.zip());
    auto root = Extract(s.zip(), s.dest());
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(base::is(root.error(), Sentinel::write)) << root.error().text();
  }
  {
    Stage s;
    auto root = s.extract(ZipBuilder().file("a", "file").file("a/b", "below a file"));
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(base::is(root.error(), Sentinel::write)) << root.error().text();
  }
  {
    Stage s;
    auto root = s.extract(ZipBuilder().file("a", "file").folder("a/"));
    ASSERT_FALSE(root.has_value());
    EXPECT_TRUE(base::is(root.error(), Sentinel::write)) << root.error().text();
  }
}

TEST(ExtractTest, AFullDiskIsAWriteFailureNotABadRelease) {
  // The staging folder on a 64 KiB file system of its own, in a mount namespace of a child.
  Stage s;
  fs::create_directories(s.tmp.sub("work"));
  ZipBuilder()
      .file("morvika-extension/manifest.json", "{}")
      .file("morvika-extension/big.bin", std::string(1 << 20, 'x'))
      .write(s.zip());
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", s.tmp.sub("work").c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(77);
    }
    auto root = Extract(s.zip(), s.dest());
    const bool full = !root && base::is(root.error(), Sentinel::write) &&
                      root.error().code() == std::errc::no_space_on_device;
    ::_exit(full ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mounts here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ExtractTest, BudgetCountsBytesWritten) {
  {
    Stage s;
    auto root = s.extract(testing::budget_zip(testing::kUnpackBudgetBytes));
    ASSERT_TRUE(root.has_value()) << root.error().text();
    EXPECT_EQ(fs::file_size(*root + "/a.bin") + fs::file_size(*root + "/b.bin") +
                  fs::file_size(*root + "/manifest.json"),
              static_cast<std::uintmax_t>(testing::kUnpackBudgetBytes));
  }
  {
    Stage s;
    auto root = s.extract(testing::budget_zip(testing::kUnpackBudgetBytes + 1));
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().text(), "verify: 풀린 크기가 너무 큼");
    // The crossing entry stops one byte past what was left.
    const auto written = fs::file_size(s.dest() + "/morvika-extension/a.bin") +
                         fs::file_size(s.dest() + "/morvika-extension/b.bin") +
                         fs::file_size(s.dest() + "/morvika-extension/manifest.json");
    EXPECT_EQ(written, static_cast<std::uintmax_t>(testing::kUnpackBudgetBytes + 1));
  }
}

TEST(ExtractTest, BudgetIsTheCallersToSet) {
  EXPECT_EQ(kUnpackBudget, testing::kUnpackBudgetBytes);
  Stage s;
  auto over = s.extract(ZipBuilder().file("a", "12345").file("b", "123456"), 10);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "verify: 풀린 크기가 너무 큼");
  EXPECT_EQ(read_text(s.dest() + "/b"), "123456");  // remaining 5, so 5 + 1 bytes written
}

// An archive large enough to be written on two threads: the manifest, 200 small deflated
// files and three stored blobs among them. Each blob opens with a marker that flip_byte can
// spoil; by size the middle blob goes to one thread and the other two to the other.
struct ManyFiles {
  struct File {
    std::string name;
    std::string data;
    bool store = false;
  };
  std::vector<File> files;  // in archive order

  ManyFiles() {
    files.push_back({"morvika-extension/manifest.json", testing::extension_manifest("1.0")});
    for (int i = 0; i < 200; ++i) {
      if (i == 40) blob("early", 5 << 19);
      if (i == 100) blob("middle", 3 << 20);
      if (i == 160) blob("late", 2 << 20);
      std::string text = fmt::format("file {}\n", i);
      while (text.size() < static_cast<std::size_t>(100 + i * 37 % 3000))
        text += fmt::format("line {} of file {}\n", text.size(), i);
      files.push_back({fmt::format("morvika-extension/js/{}/f{}.js", i % 7, i), text});
    }
  }
  void blob(const std::string& marker, std::size_t size) {
    std::string data = "<<" + marker + ">>";
    // Consecutive bytes always differ, so no marker turns up by chance.
    for (std::size_t i = data.size(); i < size; ++i)
      data.push_back(static_cast<char>(i * 7));
    files.push_back({"morvika-extension/big/" + marker + ".bin", std::move(data), true});
  }
  ZipBuilder zip() const {
    ZipBuilder z;
    for (const File& f : files)
      z.file(f.name, f.data, f.store);
    return z;
  }
  std::int64_t total() const {
    std::int64_t n = 0;
    for (const File& f : files)
      n += static_cast<std::int64_t>(f.data.size());
    return n;
  }
  std::size_t indexOf(std::string_view name) const {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].name == name) return i;
    }
    throw std::out_of_range(std::string(name));
  }
  // Every file before the end-th is there byte for byte.
  void expectWritten(const Stage& s, std::size_t end) const {
    for (std::size_t i = 0; i < end; ++i)
      ASSERT_EQ(read_text(s.dest() + "/" + files[i].name), files[i].data) << files[i].name;
  }
  // The bytes of every file under dest.
  static std::uintmax_t written(const Stage& s) {
    std::uintmax_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(s.dest())) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }
};

TEST(TwoThreadTest, ManyFilesComeOutWhole) {
  const ManyFiles many;
  Stage s;
  auto root = s.extract(many.zip());
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(extractThreads(), 2);
  many.expectWritten(s, many.files.size());
  EXPECT_EQ(ManyFiles::written(s), static_cast<std::uintmax_t>(many.total()));
}

TEST(TwoThreadTest, TheEarliestDamagedEntryIsReportedAsOneThreadReportsIt) {
  const ManyFiles many;
  const std::string bytes = many.zip().bytes();
  struct Case {
    std::vector<std::string> spoiled;
    std::string reported;
  };
  const Case cases[] = {
      {{"early"}, "early"},
      {{"middle"}, "middle"},
      {{"middle", "late"}, "middle"},  // the later failure on the other thread is not reported
      {{"middle", "early"}, "early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    std::string zip = bytes;
    for (const std::string& marker : c.spoiled)
      zip = testing::flip_byte(zip, "<<" + marker + ">>");
    const ManyFiles::File& bad =
        many.files[many.indexOf("morvika-extension/big/" + c.reported + ".bin")];
    // The same entry damaged alone, unpacked on one thread.
    Stage alone;
    auto want = alone.extract(testing::flip_byte(
        ZipBuilder().file(bad.name, bad.data, true).bytes(), "<<" + c.reported + ">>"));
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(extractThreads(), 1);
    ASSERT_THAT(want.error().text(), HasSubstr("CRC"));

    Stage s;
    auto got = s.extract(zip);
    EXPECT_EQ(extractThreads(), 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), want.error().text());
    EXPECT_TRUE(base::is(got.error(), Sentinel::verify));
    many.expectWritten(s, many.indexOf(bad.name));
  }
}

TEST(TwoThreadTest, BudgetHoldsAcrossBothThreads) {
  const ManyFiles many;
  const std::int64_t total = many.total();
  for (const std::int64_t budget : {total, total - 1, total / 2, std::int64_t{1} << 20}) {
    SCOPED_TRACE(budget);
    Stage s;
    auto root = s.extract(many.zip(), budget);
    EXPECT_EQ(extractThreads(), 2);
    if (budget == total) {
      EXPECT_TRUE(root.has_value()) << root.error().text();
      continue;
    }
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().text(), "verify: 풀린 크기가 너무 큼");
    EXPECT_LE(ManyFiles::written(s), static_cast<std::uintmax_t>(budget + 1));
  }
}

TEST(TwoThreadTest, ARefusedNameAfterManyFilesEndsTheCall) {
  const ManyFiles many;
  ZipBuilder z = many.zip();
  z.file("../escaped.txt", "escaped").file("morvika-extension/after.txt", "after");
  Stage s;
  auto root = s.extract(z);
  EXPECT_EQ(extractThreads(), 2);
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().text(), R"(verify: zip 안 경로가 위험함 "../escaped.txt")");
  many.expectWritten(s, many.files.size());
  EXPECT_FALSE(fs::exists(s.dest() + "/morvika-extension/after.txt"));
  EXPECT_THAT(s.strays(), ::testing::IsEmpty());
}

TEST(TwoThreadTest, FilesWhoseOrderMattersAreWrittenOnOneThread) {
  // Where case is ignored, or names are case folded and normalised, these name one file, or a
  // file and a folder above another file: which is written first decides the outcome. ASCII
  // pairs put the whole archive on one thread; a name beyond ASCII and what it may meet go to
  // the first thread.
  const std::pair<const char*, const char*> cases[] = {
      {"morvika-extension/Case.js", "morvika-extension/case.js"},
      {"morvika-extension/a.", "morvika-extension/A/b.js"},
      // KELVIN SIGN folds to "k"; a long s to "s"; "ß" to "ss".
      {"morvika-extension/\u212a.js", "morvika-extension/k.js"},
      {"morvika-extension/\u017f/x.js", "morvika-extension/S"},
      {"morvika-extension/lib/a\u00df.js", "morvika-extension/LIB/ASS.js"},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first);
    ZipBuilder z = ManyFiles().zip();
    z.file(first, "first").file(second, "second");
    Stage s;
    auto root = s.extract(z);
    ASSERT_TRUE(root.has_value()) << root.error().text();  // this file system keeps case
    EXPECT_THAT(extractedBySecondThread(), ::testing::Not(::testing::Contains(first)));
    EXPECT_THAT(extractedBySecondThread(), ::testing::Not(::testing::Contains(second)));
    const std::string_view name = first;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c > 0; })) {
      EXPECT_EQ(extractThreads(), 1);
    }
    EXPECT_EQ(read_text(s.dest() + "/" + second), "second");
  }
}

TEST(TwoThreadTest, NamesBeyondAsciiAreAllWrittenByTheFirstThread) {
  // Composed and decomposed "café.js" are one file where names are normalised; so may be any
  // two names beyond ASCII. None meets an ASCII name here, so two threads still write.
  ZipBuilder z = ManyFiles().zip();
  const std::vector<std::string> wide = {
      "morvika-extension/caf\u00e9.js",          "morvika-extension/cafe\u0301.js",
      "morvika-extension/\ud55c/\uae00.js",      "morvika-extension/\ud55c/\u1112\u1161\u11ab.js",
      "morvika-extension/\u00e9t\u00e9/big.bin", "morvika-extension/\u00c9T\u00c9/big.bin"};
  for (std::size_t i = 0; i < wide.size(); ++i)
    z.file(wide[i], std::string(200 * 1024 + i, 'w'));
  Stage s;
  auto root = s.extract(z);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(extractThreads(), 2);
  EXPECT_THAT(extractedBySecondThread(), ::testing::Not(::testing::IsEmpty()));
  for (const std::string& name : extractedBySecondThread())
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return c > 0; })) << name;
}

}  // namespace
}  // namespace morvika::archive
