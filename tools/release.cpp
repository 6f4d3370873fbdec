/*
 * Implements the morvika-release command line, which makes signing keys, signs documents, packs
 * and publishes extension and updater releases, re-signs and stages published documents, and
 * serves a folder for testing. Main starts libsodium, looks up the first argument in kCommands by
 * each entry's help name, and hands the remaining arguments to that entry's cmd_ function. Each
 * cmd_ function follows the same order: parse flags, answer --help, check flag forms and required
 * values, load the key file, call the worker from publish, keyfile, pack or serve, and print.
 * Results go to io.out and warnings to io.err. The codes are kExitOK, kExitFailure from failure()
 * and kExitUsage from usage_error().
 */
#include "tools/release.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/timefmt.hpp"
#include "tools/cli.hpp"
#include "tools/extid.hpp"
#include "tools/extkey.hpp"
#include "tools/keyfile.hpp"
#include "tools/pack.hpp"
#include "tools/publish.hpp"
#include "tools/serve.hpp"

#include "build_settings.hpp"

namespace morvika::maker {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// Main matches each help constant's name against the first argument, and print_overview lists its
// summary, so changing a name here changes the command users type.
constexpr CommandHelp kKeygen{
    "keygen", "keygen --out FILE", "make a new Ed25519 signing key pair",
    "Makes a new Ed25519 key pair. The secret key, the Base64 of its 32-byte seed, is written\n"
    "to FILE with permission 0600; an existing FILE is never overwritten and the secret is never\n"
    "printed. The public key is printed on standard output as the Base64 text that the build\n"
    "setting MORVIKA_PUBLIC_KEYS takes.\n"
    "\n"
    "Keep the key file to yourself: every command that signs refuses a key file that its group\n"
    "or other users can read.\n"};

constexpr CommandHelp kSign{
    "sign", "sign --key FILE DOC", "sign a document, writing DOC.sig",
    "Signs DOC with the key in FILE and writes DOC.sig: the Base64 of the detached Ed25519\n"
    "signature and a line feed, as the updater expects beside each document it fetches. The\n"
    "signature is checked with the updater's own verification before it is written.\n"};

constexpr CommandHelp kPackExt{
    "pack-ext", "pack-ext DIR --out ZIP", "pack an extension folder into a release zip",
    "Packs the extension folder DIR into ZIP under the root folder \"morvika-extension/\",\n"
    "where the updater looks for it. DIR must hold the extension's manifest.json (with its\n"
    "\"key\") and pass every rule of the browser's load (see publish-ext); symbolic links are\n"
    "refused, and the updater's status file \"morvika-updater.json\" is left out.\n"};

// The checks this text describes are made by PublishExt. cmd_publish_ext itself only checks the
// form of the flags before calling it.
constexpr CommandHelp kPublishExt{
    "publish-ext",
    "publish-ext --key FILE --zip ZIP --version V --out DIR [--min-version V] "
    "[--rollout N] [--notes TEXT ...] [--released-at T] [--patches N]",
    "check and publish a release of the extension",
    "Publishes the extension release ZIP into DIR as the download server serves it:\n"
    "  DIR/downloads/<zip name>, DIR/downloads/latest.json, DIR/downloads/latest.json.sig\n"
    "latest.json holds version, minVersion, file (\"/downloads/<zip name>\"), sha256 and size\n"
    "(computed), releasedAt (now unless given), notes (one per --notes) and rollout: the share\n"
    "of installs, in percent, that take the release now (--rollout, 100 unless given; raise it\n"
    "later with the rollout command).\n"
    "\n"
    "Each release is kept in DIR/releases. latest.json also carries the digest of the\n"
    "release's files (\"tree\") and \"patches\": from each of the last N releases published\n"
    "into DIR (default 3), DIR/downloads/patches/<from>-to-<V>.patch holds only what\n"
    "changed; an updater holding <from> fetches that patch instead of the zip. A patch that\n"
    "would be half the zip or more is left out.\n"
    "\n"
    "DIR/downloads/<zip name>.index lists each file's entry in the zip (\"index\" in\n"
    "latest.json): an updater whose folder holds no release with a patch fetches only the\n"
    "entries it lacks, by range requests on the zip's address, so the server must answer\n"
    "range requests (206). A zip whose files are not all stored or deflated entries of their\n"
    "own gets no index and is taken whole.\n"
    "\n"
    "Before signing, the archive goes through the checks every updater runs: at most 50 MiB,\n"
    "unpacked safely within 150 MiB, a \"morvika-extension\" root holding manifest.json with\n"
    "the extension's key, and a \"version\" exactly equal to V. Then the unpacked extension is\n"
    "checked as the browser loads it: manifest.json plain JSON (no comments), manifest_version\n"
    "3, a name, a version of 1 to 4 numbers up to 65535 without leading zeros, a \"key\" giving\n"
    "this build's extension ID, every file the manifest names present, default_locale and\n"
    "_locales together, no other top-level name starting with \"_\" than _locales and _metadata.\n"
    "A release that updaters or the browser would reject is refused with exit code 1, naming\n"
    "the rule, and nothing is written.\n"
    "\n"
    "A published file never changes: a version (or a zip name) already published with other\n"
    "bytes is refused with exit code 1, and the same bytes again write nothing. Every file of\n"
    "the release is written before latest.json.sig, and that before latest.json, each by\n"
    "rename and with modification times in that order, so an upload copying the oldest first\n"
    "never exposes the document before its files.\n"};

// The ordering rule for T is enforced by SetRollout. cmd_rollout only checks that a given T parses
// as RFC 3339.
constexpr CommandHelp kRollout{
    "rollout", "rollout --key FILE --out DIR N [--released-at T]",
    "change the share of installs that take the current extension release",
    "Signs DIR/downloads/latest.json again with \"rollout\" set to N (0 to 100) and\n"
    "\"releasedAt\" set to T, which must be later than the document's own (unless given: now,\n"
    "or a second after the document's time when now is not later);\n"
    "the archive and everything else stay as they are. Each install takes a staged release\n"
    "when its place, drawn from a random ID kept on that computer and the release's version,\n"
    "falls under N: raising N adds installs and keeps those that had it, 0 halts the release\n"
    "(installs that have it keep it), 100 releases it to all.\n"};

constexpr CommandHelp kPublishUpdater{
    "publish-updater",
    "publish-updater --key FILE --version V --out DIR --asset PLATFORM=PATH ... "
    "[--notes TEXT ...] [--released-at T]",
    "publish a release of the updater",
    "Copies each asset to DIR/downloads/updater/<V>/<file name> and writes\n"
    "DIR/downloads/updater.json (version, releasedAt, notes, files: {PLATFORM: {url, sha256,\n"
    "size}}) and updater.json.sig.\n"
    "\n"
    "PLATFORM is one of windows-amd64 (the .exe itself), darwin-universal (a zip holding\n"
    "\"Morvika Updater.app\"), linux-amd64 and linux-arm64 (a .tar.gz holding the file\n"
    "\"morvika-updater\"); each asset is checked for that form. The updater takes size plus\n"
    "1 MiB as its cap for the download and, on Linux, for the unpacked executable, so a\n"
    "Linux asset announces the larger of the archive's and the executable's size.\n"
    "\n"
    "Once DIR holds both latest.json and updater.json, this and publish-ext also write\n"
    "DIR/first-install/PLATFORM.zip for each platform updater.json offers: the newest\n"
    "release's extension folder and that platform's updater, what a new user downloads,\n"
    "unpacks and loads unpacked. The same address always offers the newest of both.\n"};

// The ordering and ahead-of-clock rules for T are enforced in two places: check_released_at when T
// is given, and Resign when it is not.
constexpr CommandHelp kResign{
    "resign", "resign --key FILE --out DIR DOC [--released-at T]",
    "sign the current release again with a later releasedAt",
    "Signs DIR/downloads/DOC (latest.json or updater.json) again, with \"releasedAt\" set to T\n"
    "(now unless given, and never more than 5 minutes ahead of this computer's clock), which\n"
    "must be later than the document's own unless that lies ahead of the clock (a document\n"
    "dated wrongly). Everything else in the document stays as it is, and the document must\n"
    "carry a valid signature of this key.\n"
    "\n"
    "Updaters refuse a document older than the newest one they have verified, and builds with\n"
    "MORVIKA_MAX_DOCUMENT_AGE_DAYS refuse documents older than that many days: re-signing the\n"
    "current release more often than that keeps it acceptable, so a mirror that keeps serving\n"
    "an old document is noticed.\n"};

constexpr CommandHelp kExtID{
    "ext-id", "ext-id MANIFEST_OR_KEYFILE",
    "print the extension ID and identity marker of a manifest or key",
    "Prints the Chromium extension ID (from the SHA-256 of the DER public key) and the\n"
    "identity marker (the 46 Base64 characters of the key from offset 64) of an extension\n"
    "manifest's \"key\", or of a file holding that Base64 key. They are the values of the\n"
    "build settings MORVIKA_EXTENSION_ID and MORVIKA_EXTENSION_MARKER.\n"};

constexpr CommandHelp kExtKey{
    "ext-key", "ext-key --out FILE", "make the extension's RSA key pair and its manifest \"key\"",
    "Makes the extension's own RSA-2048 key pair. The private key is written to FILE as PEM\n"
    "with permission 0600; an existing FILE is never overwritten. Printed on standard output:\n"
    "the manifest's \"key\" (the Base64 of the DER public key) on a line \"key: ...\", then the\n"
    "extension ID and identity marker that key gives, as ext-id prints them.\n"
    "\n"
    "Put the \"key\" into the extension's manifest.json before its first release: it keeps the\n"
    "extension's ID the same in every folder it is loaded from. Keep FILE to yourself and safe;\n"
    "it is the key the Chrome Web Store would ask for to publish the same extension there.\n"};

// cmd_serve passes only the port, the certificate pair and DIR to Serve. The throwaway certificate
// and the CA file described here are Serve's work.
constexpr CommandHelp kServe{
    "serve", "serve DIR [--port N] [--cert PEM --key PEM]",
    "serve a published folder over HTTPS on loopback (development only)",
    "DEVELOPMENT ONLY: serves the files of DIR over HTTPS on 127.0.0.1 for trying releases\n"
    "with a development build of the updater. It is not a production web server.\n"
    "\n"
    "Without --cert and --key it makes a throwaway CA and a certificate for localhost,\n"
    "127.0.0.1 and the build's site and CDN hosts on start, and prints where the CA file is\n"
    "(removed again when the server stops). Point a\n"
    "development build at it with MORVIKA_DEV_CA_FILE=<ca file> and\n"
    "MORVIKA_DEV_CONNECT_TO=<the printed connect-to line>. Stops on Ctrl-C or SIGTERM.\n"};

// A rollout share: a whole number from 0 to 100.
Result<int> share(std::string_view text) {
  // from_chars leaves n unchanged on failure, but the result is never read then, because ec is
  // checked first.
  int n = -1;
  // from_chars rejects a leading '+', leading spaces and an empty text. For example, "+5" and ""
  // fail here, while "-1" parses but fails the range test.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring end to reach the last character refuses partial numbers. "50%" stops at '%' and is
  // refused. "100" passes and "101" does not.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 100) {
    return base::fail(Error(fmt::format("rollout {} is not a whole percent from 0 to 100", text)));
  }
  return n;
}

// Help is an answer, not an error, so it exits with kExitOK after printing the flags registered so
// far.
int show_help(const Io& io, const CommandHelp& help, const Flags& flags) {
  print_help(io.out, help, flags);
  return kExitOK;
}

// The default release time is this computer's clock in RFC 3339 form with its local offset. Being
// exactly now, it always passes check_released_at.
std::string released_at_now() {
  return base::rfc3339_local(std::chrono::system_clock::now());
}

// Checks a --released-at value; returns an empty text when it is fine.
std::string check_released_at(std::string_view released_at) {
  const auto t = base::parse_rfc3339(released_at);
  if (!t) return fmt::format("--released-at {} is not an RFC 3339 time", released_at);
  const auto now = std::chrono::system_clock::now();
  // The bound is strict. With now at 12:00:00, 12:05:00 passes and 12:05:01 is refused. Any past
  // time passes this test.
  if (*t > now + kMostAheadOfClock) {
    return fmt::format(
        "--released-at {} is ahead of this computer's clock ({}): a document dated in the future "
        "holds back the releases after it",
        released_at, base::rfc3339_local(now));
  }
  return "";
}

// Prints a heading line, then each path on its own line indented by two spaces, in the order the
// worker returned them.
void print_written(const Io& io, std::string_view what, const std::vector<fs::path>& files) {
  io.out << what << "\n";
  for (const auto& f : files)
    io.out << "  " << f.string() << "\n";
  io.out.flush();
}

// Only a warning: the signature is already written and the command still exits OK. An updater
// built without this public key will refuse it.
void warn_if_untrusted(const Io& io, const SigningKey& key) {
  if (key.trusted_by_build()) return;
  io.err << "warning: this build does not trust the signing key " << key.public_base64()
         << "; only updaters whose MORVIKA_PUBLIC_KEYS include it accept the signature.\n";
  io.err.flush();
}

// The public key is the only text on io.out, so a script can capture it alone. The notice about
// the secret file goes to io.err.
int cmd_keygen(const Io& io, const Args& args) {
  std::string out;
  Flags flags;
  flags.String("out", &out, "FILE", "where to write the secret key (must not exist)");
  if (auto r = flags.Parse(args); !r) return usage_error(io, kKeygen, r.error().text());
  // The help test comes after parsing but before the required-flag tests, so "keygen --help" works
  // without --out.
  if (flags.help()) return show_help(io, kKeygen, flags);
  if (!flags.positional().empty()) return usage_error(io, kKeygen, "unexpected arguments");
  if (out.empty()) return usage_error(io, kKeygen, "--out is required");
  // generate_key_file writes the secret and returns the key. Per the help text, it refuses an
  // existing FILE.
  auto key = generate_key_file(out);
  if (!key) return failure(io, kKeygen, key.error().text());
  io.err << "secret key written to " << out
         << " (mode 0600); keep it safe. Public key for MORVIKA_PUBLIC_KEYS:\n";
  io.err.flush();
  io.out << key->public_base64() << "\n";
  io.out.flush();
  return kExitOK;
}

int cmd_sign(const Io& io, const Args& args) {
  std::string key_file;
  Flags flags;
  flags.String("key", &key_file, "FILE", "secret key file made by keygen");
  if (auto r = flags.Parse(args); !r) return usage_error(io, kSign, r.error().text());
  if (flags.help()) return show_help(io, kSign, flags);
  if (key_file.empty()) return usage_error(io, kSign, "--key is required");
  // The key is loaded only after the argument count is checked, so a usage error never reads the
  // key file.
  if (flags.positional().size() != 1) return usage_error(io, kSign, "give exactly one DOC");
  auto key = load_key_file(key_file);
  if (!key) return failure(io, kSign, key.error().text());
  auto sig = SignFile(*key, flags.positional()[0]);
  if (!sig) return failure(io, kSign, sig.error().text());
  warn_if_untrusted(io, *key);
  io.out << "wrote " << sig->string() << "\n";
  io.out.flush();
  return kExitOK;
}

// PackExt's own refusals exit with failure. A reload_warning is printed but still exits OK with
// the summary line.
int cmd_pack_ext(const Io& io, const Args& args) {
  std::string out;
  Flags flags;
  flags.String("out", &out, "ZIP", "the release archive to write");
  if (auto r = flags.Parse(args); !r) return usage_error(io, kPackExt, r.error().text());
  if (flags.help()) return show_help(io, kPackExt, flags);
  if (out.empty()) return usage_error(io, kPackExt, "--out is required");
  if (flags.positional().size() != 1) return usage_error(io, kPackExt, "give exactly one DIR");
  auto packed = PackExt(flags.positional()[0], out);
  if (!packed) return failure(io, kPackExt, packed.error().text());
  if (!packed->reload_warning.empty()) {
    io.err << "warning: " << packed->reload_warning << "\n";
    io.err.flush();
  }
  io.out << fmt::format("packed version {} ({} files) into {}\n", packed->version, packed->files,
                        out);
  io.out.flush();
  return kExitOK;
}

// Flags shared by both publish commands.
struct Common {
  std::string key_file, version, out, released_at;
  std::vector<std::string> notes;
};

void common_flags(Flags& flags, Common& c) {
  flags.String("key", &c.key_file, "FILE", "secret key file made by keygen");
  flags.String("version", &c.version, "V", "the version being released");
  flags.String("out", &c.out, "DIR", "the folder the download server serves");
  flags.List("notes", &c.notes, "TEXT", "a line of release notes (repeatable)");
  flags.String("released-at", &c.released_at, "T", "release time, RFC 3339 (default: now)");
}

// Checks the shared flags; returns an empty text when they are fine.
std::string check_common(Common& c) {
  if (c.key_file.empty()) return "--key is required";
  if (c.version.empty()) return "--version is required";
  if (c.out.empty()) return "--out is required";
  if (c.released_at.empty()) c.released_at = released_at_now();
  return check_released_at(c.released_at);
}

// Every usage check runs before the key file is loaded. Once PublishExt succeeds, the exit code is
// OK both when files were written and when the same bytes were already published.
int cmd_publish_ext(const Io& io, const Args& args) {
  Common c;
  ExtRelease r;
  std::string zip;
  Flags flags;
  common_flags(flags, c);
  flags.String("zip", &zip, "ZIP", "the release archive (see pack-ext)");
  flags.String("min-version", &r.min_version, "V", "the minVersion to announce (default empty)");
  // --patches and --rollout are bound as text with their defaults, so the checks below also decide
  // what counts as a number.
  std::string patches = "3";
  flags.String("patches", &patches, "N", "patches from this many earlier releases (default 3)");
  std::string rollout = "100";
  flags.String("rollout", &rollout, "N", "percent of installs that take it now (default 100)");
  if (auto p = flags.Parse(args); !p) return usage_error(io, kPublishExt, p.error().text());
  // One or two ASCII digits are accepted, so the values run from 0 to 99. For example, "07"
  // becomes 7, while "100", "-1" and "" are refused. This check runs before the --help test, so a
  // bad --patches is reported even with --help.
  if (patches.empty() || patches.size() > 2 ||
      !std::all_of(patches.begin(), patches.end(),
                   [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return usage_error(io, kPublishExt,
                       fmt::format("--patches {} is not a number up to 99", patches));
  }
  // stoi cannot throw here, because the text is already known to be one or two digits.
  r.patches = std::stoi(patches);
  if (flags.help()) return show_help(io, kPublishExt, flags);
  if (!flags.positional().empty()) return usage_error(io, kPublishExt, "unexpected arguments");
  if (auto bad = check_common(c); !bad.empty()) return usage_error(io, kPublishExt, bad);
  if (zip.empty()) return usage_error(io, kPublishExt, "--zip is required");
  if (!valid_extension_version(c.version)) {
    return usage_error(io, kPublishExt,
                       fmt::format("--version {} is not a version Chrome loads (one to four "
                                   "dot-separated numbers up to 65535)",
                                   c.version));
  }
  // An empty --min-version is the default and is passed on empty, without the version-form check.
  if (!r.min_version.empty() && !valid_extension_version(r.min_version)) {
    return usage_error(io, kPublishExt,
                       fmt::format("--min-version {} is not a version", r.min_version));
  }
  // The else branch keeps n in scope. An invalid share such as "abc" becomes a usage error
  // carrying share()'s message.
  if (auto n = share(rollout); !n) {
    return usage_error(io, kPublishExt, n.error().text());
  } else {
    r.rollout = *n;
  }
  r.zip = zip;
  // Only the last path component has to be safe, because it becomes part of the download address.
  // Directories before it may hold anything. For example, "dist/ext-1.2.zip" passes and "ext
  // 1.2.zip" is refused.
  if (!safe_file_name(r.zip.filename().string())) {
    return usage_error(
        io, kPublishExt,
        fmt::format("the zip's file name {} may hold only letters, digits and . _ - +",
                    r.zip.filename().string()));
  }
  r.version = c.version;
  r.notes = c.notes;
  r.released_at = c.released_at;

  // Up to here nothing has touched the disk except flag parsing. A bad key file is a failure (exit
  // 1), not a usage error.
  auto key = load_key_file(c.key_file);
  if (!key) return failure(io, kPublishExt, key.error().text());
  auto w = PublishExt(*key, r, c.out);
  if (!w) return failure(io, kPublishExt, w.error().text());
  // The untrusted-key warning is printed only after PublishExt succeeded, so a refused release
  // shows just its refusal.
  warn_if_untrusted(io, *key);
  if (!w->reload_warning.empty()) {
    io.err << "warning: " << w->reload_warning << "\n";
    io.err.flush();
  }
  // No file list is printed, because Written.files holds nothing to report. The message points to
  // rollout and resign for signing the same document again.
  if (w->unchanged) {
    io.out << fmt::format(
        "the extension {} is already published with these bytes; nothing written (rollout and "
        "resign sign its document again)\n",
        r.version);
    return kExitOK;
  }
  print_written(io, fmt::format("published the extension {}:", r.version), w->files);
  return kExitOK;
}

// Each --asset is split, checked and collected in order before the key is loaded. The first bad
// asset ends the command with a usage error.
int cmd_publish_updater(const Io& io, const Args& args) {
  Common c;
  std::vector<std::string> assets;
  Flags flags;
  common_flags(flags, c);
  flags.List("asset", &assets, "PLATFORM=PATH",
             "a file of the release for one platform (repeatable): windows-amd64, "
             "darwin-universal, linux-amd64, linux-arm64");
  if (auto p = flags.Parse(args); !p) return usage_error(io, kPublishUpdater, p.error().text());
  if (flags.help()) return show_help(io, kPublishUpdater, flags);
  if (!flags.positional().empty()) return usage_error(io, kPublishUpdater, "unexpected arguments");
  if (auto bad = check_common(c); !bad.empty()) return usage_error(io, kPublishUpdater, bad);
  if (!valid_updater_version(c.version)) {
    return usage_error(io, kPublishUpdater,
                       fmt::format("--version {} is not dot-separated numbers", c.version));
  }
  if (assets.empty()) return usage_error(io, kPublishUpdater, "at least one --asset is required");

  UpdaterRelease r;
  for (const auto& a : assets) {
    // The split is at the first '='. For "linux-amd64=a=b.tar.gz" the path is "a=b.tar.gz", which
    // safe_file_name then refuses for its '='.
    const auto eq = a.find('=');
    // With no '=' at all, substr takes the whole text, but the npos test on the next line stops it
    // before the platform is used.
    const std::string platform = a.substr(0, eq);
    // This refuses "linux-amd64" (no '=') and "linux-amd64=" (empty path). "=file" passes here but
    // has an empty platform, which known_platform then judges.
    if (eq == std::string::npos || eq + 1 == a.size()) {
      return usage_error(io, kPublishUpdater, fmt::format("--asset {} is not PLATFORM=PATH", a));
    }
    if (!known_platform(platform)) {
      return usage_error(io, kPublishUpdater, fmt::format("unknown platform {}", platform));
    }
    // A linear scan of the assets collected so far, so a second asset for the same platform is
    // refused even if it names a different file.
    for (const auto& [seen, path] : r.assets) {
      if (seen == platform) {
        return usage_error(io, kPublishUpdater, fmt::format("two assets for {}", platform));
      }
    }
    // The path keeps its directories for PublishUpdater to read. Only its file name is checked,
    // because that name is published under the version's folder.
    fs::path path = a.substr(eq + 1);
    if (!safe_file_name(path.filename().string())) {
      return usage_error(io, kPublishUpdater,
                         fmt::format("the file name {} may hold only letters, digits and . _ - +",
                                     path.filename().string()));
    }
    r.assets.emplace_back(platform, std::move(path));
  }
  r.version = c.version;
  r.notes = c.notes;
  r.released_at = c.released_at;

  auto key = load_key_file(c.key_file);
  if (!key) return failure(io, kPublishUpdater, key.error().text());
  auto w = PublishUpdater(*key, r, c.out);
  if (!w) return failure(io, kPublishUpdater, w.error().text());
  warn_if_untrusted(io, *key);
  print_written(io, fmt::format("published the updater {}:", r.version), w->files);
  return kExitOK;
}

// Resign gets the released_at text as given. An empty text means the time is chosen by Resign,
// against the document's own time.
int cmd_resign(const Io& io, const Args& args) {
  std::string key_file, out, released_at;
  Flags flags;
  flags.String("key", &key_file, "FILE", "secret key file made by keygen");
  flags.String("out", &out, "DIR", "the folder the download server serves");
  flags.String("released-at", &released_at, "T", "release time, RFC 3339 (default: now)");
  if (auto p = flags.Parse(args); !p) return usage_error(io, kResign, p.error().text());
  if (flags.help()) return show_help(io, kResign, flags);
  // The DOC count is checked before the required flags, the reverse of cmd_sign's order. Only the
  // first problem is reported.
  if (flags.positional().size() != 1) return usage_error(io, kResign, "give exactly one DOC");
  if (key_file.empty()) return usage_error(io, kResign, "--key is required");
  if (out.empty()) return usage_error(io, kResign, "--out is required");
  // Without a time, Resign takes now (or the second after the document's own).
  if (!released_at.empty()) {
    if (auto bad = check_released_at(released_at); !bad.empty()) {
      return usage_error(io, kResign, bad);
    }
  }
  auto key = load_key_file(key_file);
  if (!key) return failure(io, kResign, key.error().text());
  // The same clock reading serves as Resign's now for both the default time and the ahead-of-clock
  // bound, so the two agree.
  auto w = Resign(*key, out, flags.positional()[0], released_at, std::chrono::system_clock::now());
  if (!w) return failure(io, kResign, w.error().text());
  warn_if_untrusted(io, *key);
  // w->released_at is the time actually signed. It can differ from the flag when the flag was
  // empty, for example a second after the document's own time.
  print_written(
      io, fmt::format("re-signed {} as released at {}:", flags.positional()[0], w->released_at),
      w->files);
  return kExitOK;
}

// Takes the share as the single positional argument and passes it to SetRollout with the key and
// the optional time.
int cmd_rollout(const Io& io, const Args& args) {
  std::string key_file, out, released_at;
  Flags flags;
  flags.String("key", &key_file, "FILE", "secret key file made by keygen");
  flags.String("out", &out, "DIR", "the folder the download server serves");
  flags.String("released-at", &released_at, "T", "release time, RFC 3339 (default: now)");
  if (auto p = flags.Parse(args); !p) return usage_error(io, kRollout, p.error().text());
  if (flags.help()) return show_help(io, kRollout, flags);
  if (flags.positional().size() != 1) return usage_error(io, kRollout, "give exactly one N");
  if (key_file.empty()) return usage_error(io, kRollout, "--key is required");
  if (out.empty()) return usage_error(io, kRollout, "--out is required");
  const auto n = share(flags.positional()[0]);
  if (!n) return usage_error(io, kRollout, n.error().text());
  // Only the form of a given time is checked here. Unlike cmd_resign, the ahead-of-clock test is
  // not applied in this file and is left to SetRollout.
  if (!released_at.empty() && !base::parse_rfc3339(released_at)) {
    return usage_error(io, kRollout,
                       fmt::format("--released-at {} is not an RFC 3339 time", released_at));
  }
  auto key = load_key_file(key_file);
  if (!key) return failure(io, kRollout, key.error().text());
  auto w = SetRollout(*key, out, *n, released_at);
  if (!w) return failure(io, kRollout, w.error().text());
  warn_if_untrusted(io, *key);
  // A share of 0 gets its own wording, because it halts the release rather than reaching a
  // percentage of installs.
  print_written(io,
                *n == 0 ? std::string("halted the release:")
                        : fmt::format("the release now reaches {}% of installs:", *n),
                w->files);
  return kExitOK;
}

// Prints the ID and marker from whatever manifest or key file is given. A mismatch with this
// build's settings is only a note on io.err, and the exit stays OK.
int cmd_ext_id(const Io& io, const Args& args) {
  Flags flags;
  if (auto p = flags.Parse(args); !p) return usage_error(io, kExtID, p.error().text());
  if (flags.help()) return show_help(io, kExtID, flags);
  if (flags.positional().size() != 1) {
    return usage_error(io, kExtID, "give exactly one manifest or key file");
  }
  auto id = identity_of_file(flags.positional()[0]);
  if (!id) return failure(io, kExtID, id.error().text());
  io.out << "id: " << id->id << "\nmarker: " << id->marker << "\n";
  io.out.flush();
  // The comparison uses the values compiled into this build, so the same file can match one build
  // and not another.
  if (id->id != settings::kExtensionID || id->marker != settings::kExtensionMarker) {
    io.err << "note: this build expects ID " << settings::kExtensionID << " and marker "
           << settings::kExtensionMarker
           << " (its MORVIKA_EXTENSION_ID and MORVIKA_EXTENSION_MARKER); build the updater for "
              "this extension with the values above\n";
    io.err.flush();
  }
  return kExitOK;
}

// Makes the RSA key file, then derives the identity from the returned manifest key. If that
// derivation fails, the key file has already been written.
int cmd_ext_key(const Io& io, const Args& args) {
  std::string out;
  Flags flags;
  flags.String("out", &out, "FILE", "where to write the private key (must not exist)");
  if (auto r = flags.Parse(args); !r) return usage_error(io, kExtKey, r.error().text());
  if (flags.help()) return show_help(io, kExtKey, flags);
  if (!flags.positional().empty()) return usage_error(io, kExtKey, "unexpected arguments");
  if (out.empty()) return usage_error(io, kExtKey, "--out is required");
  auto key = generate_ext_key_file(out);
  if (!key) return failure(io, kExtKey, key.error().text());
  auto id = identity_of_key(*key);
  if (!id) return failure(io, kExtKey, id.error().text());
  io.err << "private key written to " << out
         << " (mode 0600); keep it safe. Put \"key\" into manifest.json:\n";
  io.err.flush();
  // The manifest key, ID and marker go to io.out, one "label: value" line each, so they can be
  // read by a script. The advice line goes to io.err.
  io.out << "key: " << *key << "\nid: " << id->id << "\nmarker: " << id->marker << "\n";
  io.out.flush();
  return kExitOK;
}

int cmd_serve(const Io& io, const Args& args) {
  ServeOptions o;
  // The port is bound as text and parsed below, so a non-number gets this command's own message.
  // "8443" is the default.
  std::string port = "8443";
  Flags flags;
  flags.String("port", &port, "N", "port on 127.0.0.1, 0 for any free one (default 8443)");
  flags.String("cert", &o.cert_file, "PEM", "server certificate (default: a throwaway one)");
  flags.String("key", &o.key_file, "PEM", "the certificate's private key");
  if (auto p = flags.Parse(args); !p) return usage_error(io, kServe, p.error().text());
  if (flags.help()) return show_help(io, kServe, flags);
  if (flags.positional().size() != 1) return usage_error(io, kServe, "give exactly one DIR");
  // Comparing the two emptiness tests refuses exactly one of --cert and --key. Both given or both
  // omitted passes.
  if (o.cert_file.empty() != o.key_file.empty()) {
    return usage_error(io, kServe, "--cert and --key go together");
  }
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
  // The whole text must be digits within 0 to 65535. Per the flag's text, 0 asks for any free
  // port. "8443x" and "70000" are refused.
  if (ec != std::errc() || end != port.data() + port.size() || o.port < 0 || o.port > 65535) {
    return usage_error(io, kServe, fmt::format("--port {} is not a port number", port));
  }
  o.dir = flags.positional()[0];
  // Serve's return value becomes the exit code. Per the help text, it runs until Ctrl-C or
  // SIGTERM.
  return Serve(io, o);
}

// Pairs a command's help text with its entry point. The help's name doubles as the dispatch key.
struct Command {
  const CommandHelp* help;
  int (*run)(const Io&, const Args&);
};

// The order here is the order of the overview listing. Main takes the first entry whose name
// matches, so names must stay distinct.
constexpr Command kCommands[] = {
    {&kKeygen, cmd_keygen},
    {&kSign, cmd_sign},
    {&kPackExt, cmd_pack_ext},
    {&kPublishExt, cmd_publish_ext},
    {&kPublishUpdater, cmd_publish_updater},
    {&kResign, cmd_resign},
    {&kRollout, cmd_rollout},
    {&kExtID, cmd_ext_id},
    {&kExtKey, cmd_ext_key},
    {&kServe, cmd_serve},
};

// Each name is left-aligned in a 16-character column before its summary. "publish-updater", at 15
// characters, still leaves a space.
void print_overview(std::ostream& out) {
  out << "usage: morvika-release <command> [arguments]\n\n"
         "The maker's release tool for morvika-updater: it makes the signing key and the signed\n"
         "releases the updater trusts, checking them with the updater's own code.\n\n"
         "commands:\n";
  for (const auto& c : kCommands)
    out << fmt::format("  {:<16} {}\n", c.help->name, c.help->summary);
  out << "\nRun 'morvika-release <command> --help' for a command's flags.\n"
         "Exit codes: 0 success, 1 failure, 2 usage error.\n";
  out.flush();
}

}  // namespace

// args holds the arguments after the program name: args[0] is the command, and the rest go to that
// command. The streams are injected, so Main can run against test buffers.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Io io{out, err};
  // sodium_init returns a negative value only on failure. It returns 1 when libsodium was already
  // started, which must not count as an error here.
  if (sodium_init() < 0) {
    err << "morvika-release: libsodium cannot start\n";
    return kExitFailure;
  }
  // With no command at all, the overview goes to err and the exit is a usage error, unlike an
  // explicit help request.
  if (args.empty()) {
    print_overview(err);
    return kExitUsage;
  }
  const std::string& name = args[0];
  if (name == "-h" || name == "-help" || name == "--help" || name == "help") {
    // "help publish-ext" runs that command with only "--help", which prints its flags. "help" with
    // an unknown name falls through to the overview with exit OK.
    if (name == "help" && args.size() > 1) {
      for (const auto& c : kCommands) {
        if (c.help->name == args[1]) return c.run(io, {"--help"});
      }
    }
    print_overview(out);
    return kExitOK;
  }
  for (const auto& c : kCommands) {
    // The command name is dropped, so each cmd_ function's Flags sees only its own arguments.
    if (c.help->name == name) return c.run(io, Args(args.begin() + 1, args.end()));
  }
  // An unknown command reports its name, then the overview, both on err, and exits with
  // kExitUsage.
  err << "morvika-release: unknown command " << name << "\n";
  print_overview(err);
  return kExitUsage;
}

}  // namespace morvika::maker
