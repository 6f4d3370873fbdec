#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "schedule/schedule.hpp"

namespace morvika::schedule {
namespace {

using namespace std::chrono;

// Runs the renderers in a fixed zone nine hours east of UTC, without tz data.
class InSeoul : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "KST-9", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

using RenderWindowsTaskTest = InSeoul;

TEST_F(RenderWindowsTaskTest, WholeDocument) {
  const auto now = sys_days{2026y / October / 25} + 6h + 26min + 47s + 900ms;
  const std::string got = RenderWindowsTask("C:\\Apps\\A&B\\MorvikaUpdater.exe", "CORP\\kim", now);
  EXPECT_EQ(got, R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>Morvika</Author>
    <Description>Morvika extension updater</Description>
    <URI>\Morvika Updater</URI>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <UserId>CORP\kim</UserId>
    </LogonTrigger>
    <TimeTrigger>
      <Repetition>
        <Interval>PT6H</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
      <StartBoundary>2026-10-25T15:26:47</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>CORP\kim</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>
    <Priority>7</Priority>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>"C:\Apps\A&amp;B\MorvikaUpdater.exe"</Command>
      <Arguments>--background</Arguments>
    </Exec>
  </Actions>
</Task>
)");
}

TEST_F(RenderWindowsTaskTest, EscapesUserAndLeavesItEmptyWhenUnknown) {
  const auto now = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  const std::string odd = RenderWindowsTask("x", "a<b>'\"", now);
  EXPECT_NE(odd.find("      <UserId>a&lt;b&gt;&#39;&#34;</UserId>\n"), std::string::npos);
  EXPECT_NE(odd.find("<StartBoundary>2026-01-02T12:04:05</StartBoundary>"), std::string::npos);

  const std::string empty = RenderWindowsTask("x", "", now);
  std::size_t count = 0;
  for (auto at = empty.find("<UserId></UserId>\n"); at != std::string::npos;
       at = empty.find("<UserId></UserId>\n", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

TEST(XmlEsc, CodePointByCodePoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain C:\\dir\\a.exe", "plain C:\\dir\\a.exe"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"한글 \xF0\x9F\x98\x80", "한글 \xF0\x9F\x98\x80"},
      // Outside the XML range or not UTF-8 at all: the replacement character.
      {std::string("\x01\x1F") + "z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // stray byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD stays
      {std::string(1, '\0'), "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xmlEsc(c.in), c.want) << c.in;
}

TEST(Utf16LE, MarkThenLowByteFirstUnits) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\xFF\xFE"},
      {"A",
       "\xFF\xFE"
       "A\0"s},
      {"한", "\xFF\xFE\x5C\xD5"},
      {"\xF0\x9F\x98\x80", "\xFF\xFE\x3D\xD8\x00\xDE"s},  // U+1F600 as D83D DE00
      {"a\xFF",
       "\xFF\xFE"
       "a\0\xFD\xFF"s},
      {"\xF4\x8F\xBF\xBF", "\xFF\xFE\xFF\xDB\xFF\xDF"},  // U+10FFFF as DBFF DFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf16LE(c.in), c.want) << c.in;
}

TEST(RenderLaunchd, WholeDocument) {
  EXPECT_EQ(RenderLaunchd("/Users/kim/Apps & <Tools>/Morvika Updater.app/Contents/MacOS/x",
                          "/Users/kim/Library/Application Support/Morvika/launchd.log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.morvika.updater</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Users/kim/Apps &amp; &lt;Tools&gt;/Morvika "
            "Updater.app/Contents/MacOS/x</string>\n"
            "\t\t<string>--background</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>StartInterval</key>\n"
            "\t<integer>21600</integer>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/Users/kim/Library/Application Support/Morvika/launchd.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/Users/kim/Library/Application Support/Morvika/launchd.log</string>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Background</string>\n"
            "\t<key>LowPriorityIO</key>\n"
            "\t<true/>\n"
            "\t<key>AssociatedBundleIdentifiers</key>\n"
            "\t<array>\n"
            "\t\t<string>com.morvika.updater</string>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
  const std::string amp = RenderLaunchd("/x", "/log & <1>");
  EXPECT_NE(amp.find("\t<string>/log &amp; &lt;1&gt;</string>\n\t<key>StandardErrorPath"),
            std::string::npos);
}

TEST(RenderSystemd, BothUnits) {
  const auto [service, timer] = RenderSystemd("/home/kim/.local/share/morvika/updater/x");
  EXPECT_EQ(service,
            "[Unit]\n"
            "Description=Morvika extension updater\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=\"/home/kim/.local/share/morvika/updater/x\" --background\n"
            "Nice=10\n");
  EXPECT_EQ(timer,
            "[Unit]\n"
            "Description=Morvika extension updater (every 6 hours)\n"
            "\n"
            "[Timer]\n"
            "OnBootSec=2min\n"
            "OnUnitActiveSec=6h\n"
            "RandomizedDelaySec=30min\n"
            "Persistent=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=timers.target\n");
}

TEST(SystemdQuote, EscapesBackslashQuoteAndPercent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/opt/my apps/x", R"("/opt/my apps/x")"},
      {R"(/a"b)", R"("/a\"b")"},
      {R"(/a\b)", R"("/a\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      // A backslash before a quote is doubled before the quote gets its own.
      {R"(/a\"%)", R"("/a\\\"%%")"},
      {"/$HOME/${HOME}/x", R"("/$HOME/${HOME}/x")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(systemdQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace morvika::schedule
