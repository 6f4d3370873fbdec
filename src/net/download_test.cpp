#include "net/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/sha256.hpp"
#include "feed/signed.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/support/zip_builder.hpp"

namespace {

using namespace std::chrono_literals;
using morvika::Error;
using morvika::Sentinel;
using morvika::net::Client;
using morvika::net::DownloadLimit;
using morvika::testing::HttpsServer;
using morvika::testing::TempDir;
namespace fs = std::filesystem;

// A transfer as the updater's downloads make it: over c, to the release hosts only.
morvika::net::Transfer updater(Client& c) {
  return {c, morvika::feed::allowed_url, {}};
}

std::string upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Download : public ::testing::Test {
 protected:
  Download() {
    auto o = srv.client_options(morvika::feed::ClientOptions());
    o.timeout = 10s;
    client = std::make_unique<Client>(o);
  }

  morvika::Result<void> download(const std::string& path, std::string_view expected,
                                 std::int64_t limit, std::stop_token stop = {}) {
    return DownloadLimit(stop, updater(*client), "https://dl.morvika.app" + path, expected, dest,
                         limit);
  }

  HttpsServer srv;
  TempDir dir;
  const std::string dest = dir.sub("ext.zip");
  std::unique_ptr<Client> client;
};

TEST_F(Download, StreamsTheFileAndChecksItsDigest) {
  const std::string body(300'000, 'z');
  srv.serve("/ext.zip", body);
  morvika::testing::write_text(dest, "an older, longer file that gets replaced entirely....");
  // Letter case and surrounding white space of the expected digest do not matter.
  auto r = download("/ext.zip", " " + upper(morvika::base::sha256_hex(body)) + "\n", 300'000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(morvika::testing::read_text(dest), body);
  EXPECT_EQ(srv.last_header("/ext.zip", "User-Agent"), "MorvikaUpdater/1.0.2");
}

TEST_F(Download, SizeLimit) {
  const std::int64_t limit = 5000;
  const std::string exact(limit, 'e'), over(limit + 1, 'o');
  srv.serve("/exact", exact);            // declared length equal to the limit
  srv.chunked("/exact-chunked", exact);  // no length declared
  srv.serve("/declared-over", over);
  srv.chunked("/chunked-over", over + std::string(100000, 'o'));
  // A length that understates the body: only the declared bytes are read.
  srv.cut("/understated", over, 10);

  EXPECT_TRUE(download("/exact", morvika::base::sha256_hex(exact), limit));
  EXPECT_TRUE(download("/exact-chunked", morvika::base::sha256_hex(exact), limit));
  EXPECT_EQ(fs::file_size(dest), static_cast<std::uintmax_t>(limit));
  fs::remove(dest);

  auto declared = download("/declared-over", morvika::base::sha256_hex(over), limit);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().text(), "verify: 파일이 너무 큼(5001)");
  EXPECT_FALSE(fs::exists(dest));

  auto streamed = download("/chunked-over", morvika::base::sha256_hex(over), limit);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), "verify: 파일이 너무 큼");
  EXPECT_TRUE(is(streamed.error(), Sentinel::verify));
  EXPECT_FALSE(fs::exists(dest));

  auto understated = download("/understated", morvika::base::sha256_hex(over), limit);
  ASSERT_FALSE(understated);
  EXPECT_THAT(understated.error().text(), ::testing::StartsWith("verify: sha256 이 다름"));
}

TEST_F(Download, StatusesDecideTheSentinel) {
  const std::pair<int, std::string> cases[] = {
      {503, "network: 503"},
      {500, "network: 500"},
      {429, "network: 429"},
      // Announced but not on the server yet: a later run finds it.
      {404, "network: not available yet: \"https://dl.morvika.app/s404\" → 404"},
      {410, "network: not available yet: \"https://dl.morvika.app/s410\" → 410"},
      {403, "verify: zip 주소 응답 403"},
      {204, "verify: zip 주소 응답 204"},
      {304, "verify: zip 주소 응답 304"},
  };
  for (const auto& [code, want] : cases) {
    const std::string path = "/s" + std::to_string(code);
    srv.status(path, code, code == 204 || code == 304 ? "" : "body");
    auto r = download(path, std::string(64, '0'), 100);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().text(), want);
    EXPECT_EQ(morvika::net::NotYetAvailable(r.error()), code == 404 || code == 410);
    EXPECT_FALSE(fs::exists(dest)) << code;
  }
}

// A cache that holds a gzip copy hands it to every request: the caps and the digest hold
// for the decoded bytes, and a body that does not decode says so.
TEST_F(Download, CompressedAnswersAreDecodedAndChecked) {
  const std::string body(200'000, 'g');
  const std::string packed = morvika::testing::gzip(body);
  ASSERT_LT(packed.size(), 1000u);
  srv.fixed("/gz", 200, {{"Content-Encoding", "gzip"}}, packed);
  auto r = download("/gz", morvika::base::sha256_hex(body), 200'000);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(morvika::testing::read_text(dest), body);
  EXPECT_EQ(srv.last_header("/gz", "Accept-Encoding"), "gzip");
  fs::remove(dest);

  // Small on the wire, over the limit once decoded.
  auto over = download("/gz", morvika::base::sha256_hex(body), 100'000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "verify: 파일이 너무 큼");
  EXPECT_FALSE(fs::exists(dest));

  auto other = download("/gz", morvika::base::sha256_hex("other"), 200'000);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().text(), ::testing::HasSubstr("gzip 압축을 풀어 받은 바이트"));

  srv.fixed("/broken", 200, {{"Content-Encoding", "gzip"}}, packed.substr(0, 20) + "garbage!");
  auto broken = download("/broken", morvika::base::sha256_hex(body), 200'000);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(is(broken.error(), Sentinel::network));
  EXPECT_THAT(broken.error().text(), ::testing::HasSubstr("compressed answer"));
  EXPECT_THAT(broken.error().text(), ::testing::HasSubstr("gzip"));
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, DigestMismatchShowsTheExpectedTextAsPassed) {
  srv.serve("/ext.zip", "payload");
  const std::string expected = upper(morvika::base::sha256_hex("other")) + "\n";
  auto r = download("/ext.zip", expected, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "verify: sha256 이 다름(기대 " + expected + ", 받은 " +
                                  morvika::base::sha256_hex("payload") + ")");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, RefusedAddressesNeverConnect) {
  for (const std::string address :
       {"http://dl.morvika.app/x.zip", "https://u@dl.morvika.app/x.zip",
        "https://dl.morvika.app:8443/x.zip", "https://evil.example/x.zip",
        "https://dl.morvika.app:x/", "x.zip", "https://DL.morvika.app/x.zip"}) {
    auto r = DownloadLimit({}, updater(*client), address, "", dest, 100);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().text(), "verify: 허용 안 된 주소 " + address);
  }
  EXPECT_EQ(srv.connections(), 0);
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, TheTransfersCheckDecidesTheAddress) {
  srv.serve("/local.zip", "abc");
  const morvika::net::Transfer local{
      *client, [](std::string_view a) { return a.starts_with("https://localhost/"); }, {}};
  auto ok = DownloadLimit({}, local, "https://localhost/local.zip",
                          morvika::base::sha256_hex("abc"), dest, 10);
  auto refused = DownloadLimit({}, local, "https://dl.morvika.app/local.zip",
                               morvika::base::sha256_hex("abc"), dest, 10);
  // An address the check lets through still needs to parse before a request is made.
  const morvika::net::Transfer any{*client, [](std::string_view) { return true; }, {}};
  auto unbuildable = DownloadLimit({}, any, "https://localhost:x/", "", dest, 10);
  // A transfer without a check fetches nothing.
  const morvika::net::Transfer unchecked{*client, {}, {}};
  auto none = DownloadLimit({}, unchecked, "https://localhost/local.zip",
                            morvika::base::sha256_hex("abc"), dest, 10);
  ASSERT_FALSE(unbuildable);
  EXPECT_EQ(unbuildable.error().text(),
            "verify: parse \"https://localhost:x/\": invalid port \":x\" after host");
  EXPECT_TRUE(ok) << ok.error().text();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "verify: 허용 안 된 주소 https://dl.morvika.app/local.zip");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "verify: 허용 안 된 주소 https://localhost/local.zip");
  EXPECT_EQ(srv.requests("/local.zip"), 1);
}

TEST_F(Download, RefusedRedirectIsTheClientsError) {
  srv.redirect("/moved", "https://evil.example/ext.zip");
  auto r = download("/moved", "", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"https://evil.example/ext.zip\": verify: 허용 안 된 주소로 넘겨 줌 evil.example");

  srv.serve("/ext.zip", "x");
  srv.redirect("/hop", "https://morvika.app/ext.zip", 301);
  EXPECT_TRUE(download("/hop", morvika::base::sha256_hex("x"), 100));
}

TEST_F(Download, DestinationThatCannotBeCreated) {
  srv.serve("/ext.zip", "x");
  const std::string missing = dir.sub("no/such/folder/ext.zip");
  auto r = DownloadLimit({}, updater(*client), "https://dl.morvika.app/ext.zip",
                         morvika::base::sha256_hex("x"), missing, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), Sentinel::write));
  EXPECT_EQ(r.error().text(), "write: open " + missing + ": no such file or directory");
}

TEST_F(Download, BrokenTransfersLeaveNoFile) {
  srv.cut("/cut", std::string(1000, 'c'), 5000);
  auto cut = download("/cut", std::string(64, '0'), 10000);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), Sentinel::network)) << cut.error().text();
  EXPECT_FALSE(fs::exists(dest));

  srv.slow("/slow", std::string(200, 's'), 20ms, 1);
  std::stop_source stop;
  std::jthread canceller([&] {
    // Cancel once the transfer is under way and the file exists.
    for (int i = 0; i < 200 && !fs::exists(dest); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto cancelled = download("/slow", std::string(64, '0'), 10000, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(),
            "network: Get \"https://dl.morvika.app/slow\": context canceled");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Download, TimeLimitCoversTheBody) {
  srv.slow("/slow", std::string(100, 's'), 50ms, 1);
  auto o = srv.client_options(morvika::feed::ClientOptions());
  o.timeout = 500ms;
  Client impatient(o);
  auto r = DownloadLimit({}, updater(impatient), "https://dl.morvika.app/slow",
                         std::string(64, '0'), dest, 1000);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), Sentinel::network)) << r.error().text();
  EXPECT_FALSE(fs::exists(dest));
}

// A failing write (here: the file-size limit of the process) is a failed copy.
TEST_F(Download, WriteFaultIsAFailedCopy) {
  srv.serve("/big", std::string(100'000, 'b'));
  const std::string got = morvika::testing::in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Client c(srv.client_options(morvika::feed::ClientOptions()));
    auto r = DownloadLimit({}, updater(c), "https://dl.morvika.app/big", std::string(64, '0'), dest,
                           1'000'000);
    std::string out = r ? "ok" : r.error().text();
    out += fs::exists(dest) ? "|exists" : "|gone";
    return out;
  });
  EXPECT_EQ(got, "network: write " + dest + ": file too large|gone");
}

// A download cut short is kept beside its description and finished by the next call with
// a range request; whatever cannot be continued starts again from zero.
class Resume : public Download {
 protected:
  Resume() {
    body.resize(1'000'000);
    randombytes_buf(body.data(), body.size());
    digest = morvika::base::sha256_hex(body);
  }

  morvika::Result<void> get(const std::string& expected) {
    return DownloadLimit({}, updater(*client), "https://dl.morvika.app/ext.zip", expected, dest,
                         2'000'000, partial);
  }

  // The first answer breaks off after 400,000 bytes; they stay in the partial file.
  void cut_first() {
    srv.resumable("/ext.zip", body, "\"v1\"", 400'000);
    auto r = get(digest);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), Sentinel::network)) << r.error().text();
    EXPECT_FALSE(fs::exists(dest));
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), 400'000u);
  }

  std::string body, digest;
  const std::string partial = dir.sub("ext.zip.part");
};

TEST_F(Resume, SecondCallFetchesOnlyTheRest) {
  cut_first();
  ASSERT_TRUE(get(digest));
  EXPECT_EQ(morvika::testing::read_text(dest), body);
  EXPECT_EQ(srv.last_header("/ext.zip", "Range"), "bytes=400000-");
  EXPECT_EQ(srv.last_header("/ext.zip", "If-Range"), "\"v1\"");
  EXPECT_EQ(srv.bytes_sent("/ext.zip"), static_cast<std::int64_t>(body.size()));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial + ".json"));
}

TEST_F(Resume, KeptBytesThatAreTheWholeFileNeedNoRequest) {
  cut_first();
  // The run was cut after the last byte arrived and before the file was checked.
  morvika::testing::write_text(partial, body);
  const int before = srv.requests("/ext.zip");
  ASSERT_TRUE(get(digest));
  EXPECT_EQ(srv.requests("/ext.zip"), before);
  EXPECT_EQ(morvika::testing::read_text(dest), body);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(partial + ".json"));
}

TEST_F(Resume, WhatCannotContinueStartsFromZero) {
  struct Case {
    const char* what;
    std::function<void()> change;
    int requests;      // requests the second call made
    bool last_ranged;  // its last request asked for the rest
  };
  const std::vector<Case> cases = {
      {"another release",
       [this] {
         body[0] ^= 1;
         digest = morvika::base::sha256_hex(body);
         srv.resumable("/ext.zip", body, "\"v2\"");
       },
       1, false},
      {"the same file published again", [this] { srv.resumable("/ext.zip", body, "\"v2\""); }, 1,
       true},
      {"kept bytes damaged",
       [this] {
         std::string kept = morvika::testing::read_text(partial);
         kept[10] ^= 1;
         morvika::testing::write_text(partial, kept);
       },
       2, false},
      {"a description that does not parse",
       [this] { morvika::testing::write_text(partial + ".json", "{"); }, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    randombytes_buf(body.data(), body.size());
    digest = morvika::base::sha256_hex(body);
    cut_first();
    c.change();
    const int before = srv.requests("/ext.zip");
    auto r = get(digest);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(morvika::testing::read_text(dest), body);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(srv.requests("/ext.zip") - before, c.requests);
    EXPECT_EQ(srv.last_header("/ext.zip", "Range").empty(), !c.last_ranged);
  }
}

// The rest asked for by a range comes as the cache's gzip copy of the whole file: those bytes
// continue nothing, and the file comes again from zero, decoded.
TEST_F(Resume, ACompressedAnswerToTheRestStartsFromZero) {
  cut_first();
  srv.fixed("/ext.zip", 200, {{"Content-Encoding", "gzip"}}, morvika::testing::gzip(body));
  const int before = srv.requests("/ext.zip");
  auto r = get(digest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(morvika::testing::read_text(dest), body);
  EXPECT_EQ(srv.requests("/ext.zip") - before, 2);
  EXPECT_EQ(srv.last_header("/ext.zip", "Range"), "");
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(Resume, RefusedFilesAreNotKept) {
  cut_first();
  // The rest would make the file larger than the limit: refused, and nothing is kept.
  srv.resumable("/ext.zip", body, "\"v1\"");
  auto r = DownloadLimit({}, updater(*client), "https://dl.morvika.app/ext.zip", digest, dest,
                         700'000, partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "verify: 파일이 너무 큼(1000000)");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
