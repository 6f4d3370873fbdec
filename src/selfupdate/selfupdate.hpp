// The installed copy of the updater in the data directory, and its self-update from the
// signed updater manifest.
//
// The scheduler always starts the copy kept at a fixed place; this module copies the running
// program there, tells whether it is there, removes it, and replaces a file or folder that may
// be in use so that a failure leaves the previous copy working. Every outside effect (the
// running program's path, child processes, the clock) goes through the world Self holds, HTTP
// through its client, and every system branch is chosen from the world's system name at run
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "net/http.hpp"
#include "sys/world.hpp"

namespace morvika::selfupdate {

// Checks the code signature of a macOS app bundle against a team identifier.
using VerifyFunc = std::function<Result<void>(const std::string& app, const std::string& team)>;

struct Self {
  // os "windows", "darwin", anything else takes the Linux paths; arch, home, getenv; exe,
  // the running program's path; exec (New sets runCmd); now (null: the system clock).
  sys::World world;
  std::shared_ptr<net::Client> HTTP;
  std::string Current;  // this program's version
  std::string TeamID;   // Apple code-signing team a macOS bundle must be signed by
  VerifyFunc Verify;    // null: verifyApp

  // Makes sure the installed copy holds the program now running; returns InstalledExe().
  Result<std::string> Install() const;
  // Whether InstalledExe() exists.
  bool Installed() const;
  // "MorvikaUpdater.exe" in the data directory on Windows, the executable inside
  // bundlePath() on macOS, "morvika-updater" in the data directory elsewhere.
  std::string InstalledExe() const;
  // Removes the installed copy; nothing installed is success.
  Result<void> Uninstall() const;
  // Puts back a copy that a replacement on Windows or macOS moved aside to ".old" but did not
  // get to replace (the installed copy is missing and ".old" is there; on Windows also a new
  // copy beside it, since an uninstall there leaves a running copy as ".old" on purpose).
  // Reports nothing.
  void Repair() const;
  // Repair, then removes the ".old" copy and copies being prepared (".new" names) that were
  // left by earlier replacements; reports nothing.
  void CleanOld() const;
  // Replaces the installed copy with a newer signed release. True only when one was put in
  // place; false without error when there was nothing to do.
  Result<bool> Update(std::stop_token stop) const;

  // Internal steps, public so tests can drive them one by one.
  std::string dataDir() const;
  // "Morvika Updater.app" in the data directory.
  std::string bundlePath() const;
  // What is replaced as a whole: bundlePath() on macOS, InstalledExe() elsewhere.
  std::string unitPath() const;
  // Whether a copy being prepared for p (a ".new" name beside it) is there.
  bool hasNewCopy(const std::string& p) const;
  // The running program's path with symbolic links resolved where possible.
  Result<std::string> current() const;
  // Copies the app bundle src (the one running) over bundlePath() with ditto (macOS).
  Result<void> installBundle(const std::string& src) const;
  // Unpacks a downloaded zip with ditto, checks the bundle and its signature, swaps it in.
  Result<void> replaceBundle(const std::string& archive, const std::string& work) const;
  // Takes "morvika-updater" out of a downloaded tar.gz (at most limit bytes) and installs it.
  Result<void> replaceFromTar(const std::string& archive, const std::string& work,
                              std::int64_t limit) const;
  // The default of Verify: codesign on macOS, an error everywhere else.
  Result<void> verifyApp(const std::string& app, const std::string& team) const;
};

// A Self for the running program over world, its commands run through runCmd: version and
// team identifier from the build, and no Verify.
Self New(sys::World world, std::shared_ptr<net::Client> client);

// Runs program directly (no shell), capturing standard output and standard error together.
// A failure reads "<program's last element>: <failure> <trimmed output>".
Result<void> runCmd(const std::string& program, const std::vector<std::string>& args);

// Whether a and b name the same file: links resolved where they resolve, cleaned lexically by
// the rules of goos, compared without regard to case (simple case folding) on "windows" and
// "darwin" and byte for byte elsewhere.
bool samePath(std::string_view goos, const std::string& a, const std::string& b);

// The ".app" folder holding exe as <bundle>.app/Contents/MacOS/<exe>, else "".
std::string bundleOf(const std::string& exe);

// Copies src to a ".new" sibling of dst of this call's own (0755, flushed to stable storage)
// and puts it in place with replaceFile. A failed copy leaves no ".new" and dst untouched.
Result<void> copyExe(const std::string& src, const std::string& dst, std::string_view goos);

// Puts tmp in place of dst: one rename, or on "windows" (where a running executable can be
// renamed but not overwritten) dst moved aside to dst + ".old" first and restored when the
// second rename fails.
Result<void> replaceFile(const std::string& tmp, const std::string& dst, std::string_view goos);

// Puts the folder src in place of dst, moving dst aside to dst + ".old" and restoring it when
// the second rename fails; src is removed on failure.
Result<void> swapDir(const std::string& src, const std::string& dst);

// Whether a and b are equal under Unicode simple case folding (invalid bytes compare as bytes).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace morvika::selfupdate
