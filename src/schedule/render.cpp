#include <fmt/format.h>

#include "base/utf8.hpp"
#include "schedule/schedule.hpp"

namespace morvika::schedule {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_xml_range(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void put_unit(std::string& out, char16_t u) {
  out.push_back(static_cast<char>(u & 0xFF));
  out.push_back(static_cast<char>(u >> 8));
}

}  // namespace

std::string xmlEsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [c, n] = base::decode_utf8(text);
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (c == base::kInvalidRune || !in_xml_range(c)) {
          base::append_utf8(out, kReplacement);
        } else {
          out.append(text.substr(0, n));
        }
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string utf16LE(std::string_view text) {
  std::string out = "\xFF\xFE";
  out.reserve(2 + 2 * text.size());
  while (!text.empty()) {
    auto [c, n] = base::decode_utf8(text);
    if (c == base::kInvalidRune) c = kReplacement;
    if (c > 0xFFFF) {
      const char32_t v = c - 0x10000;
      put_unit(out, static_cast<char16_t>(0xD800 + (v >> 10)));
      put_unit(out, static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put_unit(out, static_cast<char16_t>(c));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string RenderWindowsTask(std::string_view exePath, std::string_view user,
                              base::TimePoint now) {
  const std::string u = xmlEsc(user);
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>{product}</Author>
    <Description>{product} extension updater</Description>
    <URI>\{task}</URI>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <UserId>{user}</UserId>
    </LogonTrigger>
    <TimeTrigger>
      <Repetition>
        <Interval>PT6H</Interval>
        <StopAtDurationEnd>false</StopAtDurationEnd>
      </Repetition>
      <StartBoundary>{start}</StartBoundary>
      <Enabled>true</Enabled>
    </TimeTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>{user}</UserId>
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
      <Command>"{exe}"</Command>
      <Arguments>--background</Arguments>
    </Exec>
  </Actions>
</Task>
)",
      fmt::arg("task", xmlEsc(kTaskName)), fmt::arg("user", u),
      fmt::arg("product", xmlEsc(identity::current().product_name)),
      fmt::arg("start", base::local_seconds(now)), fmt::arg("exe", xmlEsc(exePath)));
}

std::string RenderLaunchd(std::string_view exePath, std::string_view logPath) {
  const std::string log = xmlEsc(logPath);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{label}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{exe}</string>\n"
      "\t\t<string>--background</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>StartInterval</key>\n"
      "\t<integer>21600</integer>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{log}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{log}</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "\t<key>LowPriorityIO</key>\n"
      "\t<true/>\n"
      "\t<key>AssociatedBundleIdentifiers</key>\n"
      "\t<array>\n"
      "\t\t<string>{label}</string>\n"
      "\t</array>\n"
      "</dict>\n"
      "</plist>\n",
      fmt::arg("label", kLabel), fmt::arg("exe", xmlEsc(exePath)), fmt::arg("log", log));
}

std::pair<std::string, std::string> RenderSystemd(std::string_view exePath) {
  std::string service = fmt::format(
      "[Unit]\n"
      "Description={} extension updater\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={} --background\n"
      "Nice=10\n",
      identity::current().product_name, systemdQuote(exePath));
  std::string timer =
      "[Unit]\n"
      "Description=" +
      std::string(identity::current().product_name) +
      " extension updater (every 6 hours)\n"
      "\n"
      "[Timer]\n"
      "OnBootSec=2min\n"
      "OnUnitActiveSec=6h\n"
      "RandomizedDelaySec=30min\n"
      "Persistent=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n";
  return {std::move(service), std::move(timer)};
}

std::string systemdQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

bool writable(std::string_view text) {
  while (!text.empty()) {
    const auto [c, n] = base::decode_utf8(text);
    if (c == base::kInvalidRune || c < 0x20 || c == 0x7F || !in_xml_range(c)) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace morvika::schedule
