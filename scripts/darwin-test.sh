#!/usr/bin/env bash
# Builds the shipped macOS program (darwin-universal: both processors, cross-built with Zig)
# and checks what can be checked without a Mac, by reading the Mach-O files:
#   - the universal file holds an arm64 and an x86-64 program;
#   - each loads libSystem alone (no framework, no other library, no path of this machine
#     among its load commands: no rpath, no build folder);
#   - each states macOS 11 as its oldest system;
#   - the arm64 program carries a code signature (ad-hoc; Apple processors run nothing
#     unsigned; the x86-64 one has none, which Intel Macs accept);
#   - every symbol it leaves undefined is one macOS 11's libSystem exports;
#   - the zipped bundle holds the program and an Info.plist as the release tool and the
#     updater's self-update expect.
# The launchd agent and the files under ~/Library are checked on Linux by the CTest
# darwin_layout (tests/darwin). Nothing here runs the program: see README.md for what only a
# Mac can check.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release-darwin}
zip=$build/morvika-updater-darwin-universal.zip

export CCACHE_DIR=${CCACHE_DIR:-${MORVIKA_CACHE:-/var/cache/morvika}/ccache} CCACHE_BASEDIR=$PWD
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
scripts/darwin-universal.sh "$build" "$zip"

llvm_tool() {  # the newest of Debian's LLVM tools of that name
  command -v "$1" 2>/dev/null || ls /usr/lib/llvm-*/bin/"$1" 2>/dev/null | sort -V | tail -n1
}
objdump=$(llvm_tool llvm-objdump) nm=$(llvm_tool llvm-nm) lipo=$(llvm_tool llvm-lipo)
zig_tbd=$(ls -d "${MORVIKA_CACHE:-/var/cache/morvika}"/zig/*/lib/libc/darwin/libSystem.11.tbd |
  tail -n1)

python3 - "$build/morvika-updater" "$zip" "$objdump" "$nm" "$lipo" "$zig_tbd" \
  "$build/arm64/generated/identity_settings.hpp" <<'PY'
import plistlib, re, subprocess, sys, zipfile

exe, zip_path, objdump, nm, lipo, tbd, identity = sys.argv[1:]
names = dict(re.findall(r'constexpr std::string_view (k\w+) = "([^"]*)";',
                        open(identity, encoding="utf-8").read()))
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


archs = run(lipo, "-archs", exe).split()
check(sorted(archs) == ["arm64", "x86_64"], f"universal file holds arm64 and x86_64: {archs}")

# What libSystem exports on macOS 11 (Zig's stub of it, the one the programs link against).
text = open(tbd, encoding="utf-8").read()
exported = set()
for block in re.findall(r"(?:symbols|weak-symbols|thread-local-symbols):\s*\[([^\]]*)\]", text):
    exported.update(s.strip().strip("'\"") for s in block.split(","))

for arch in archs:
    heads = run(objdump, "--macho", f"--arch={arch}", "--private-headers", exe)
    commands = re.findall(r"^\s*cmd (LC_\w+)", heads, re.M)
    dylibs = re.findall(r"cmd LC_(?:LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD)_DYLIB\n.*\n\s*name (\S+) \(offset",
                        heads)
    paths = re.findall(r"^\s*(?:name|path) (\S+) \(offset", heads, re.M)
    check(dylibs == ["/usr/lib/libSystem.B.dylib"], f"{arch}: loads libSystem alone: {dylibs}")
    check("LC_RPATH" not in commands, f"{arch}: no rpath")
    local = [p for p in paths if re.match(r"/(var|tmp|work|root|home|build)/", p)]
    check(not local, f"{arch}: no path of this machine in the load commands: {local}")
    minos = re.findall(r"^\s*minos (\S+)", heads, re.M) or re.findall(
        r"cmd LC_VERSION_MIN_MACOSX\n.*\n\s*version (\S+)", heads)
    check(minos == ["11.0"], f"{arch}: oldest macOS 11.0: {minos}")
    # Apple processors run nothing unsigned, so Zig's linker signs the arm64 program (ad-hoc);
    # Intel Macs run unsigned programs and it signs none. The maker's codesign on a Mac signs
    # both before release.
    if arch == "arm64":
        check("LC_CODE_SIGNATURE" in commands, f"{arch}: carries a code signature")
    else:
        signed = "present" if "LC_CODE_SIGNATURE" in commands else "absent (Intel Macs run it)"
        print(f"note  {arch}: code signature {signed}")
    undefined = {l.split()[-1] for l in run(nm, "-u", f"--arch={arch}", exe).splitlines()
                 if l.strip() and not l.endswith(":")}
    outside = sorted(undefined - exported - {"dyld_stub_binder"})
    check(undefined and not outside,
          f"{arch}: {len(undefined)} undefined symbols, all from libSystem: {outside[:10]}")

with zipfile.ZipFile(zip_path) as z:
    app = names["kBundleName"] + "/Contents/"
    program = app + "MacOS/" + names["kProgramName"]
    check(program in z.namelist(), f"the zip holds the bundle's program {program}")
    mode = z.getinfo(program).external_attr >> 16
    check(mode & 0o111 == 0o111, f"the program is executable in the zip: {oct(mode)}")
    check(z.read(program) == open(exe, "rb").read(), "the bundle holds the universal program")
    info = plistlib.loads(z.read(app + "Info.plist"))
    check(info.get("CFBundleExecutable") == names["kProgramName"]
          and info.get("CFBundleIdentifier") == names["kLaunchdLabel"]
          and info.get("LSMinimumSystemVersion") == "11.0", f"Info.plist: {info}")

if failures:
    print(f"darwin-test: {len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
PY
# The release tool publishes it beside the Linux program (MORVIKA_TOOLS_BUILD: a configured
# Linux build holding the tool, build/dev unless set; the Linux program of build/release when
# it is there).
tools=${MORVIKA_TOOLS_BUILD:-build/dev}
cmake --build "$tools" --target morvika-release >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install -m 0600 tests/fixtures/TEST-ONLY-signing-key.txt "$work/key"
assets=(--asset "darwin-universal=$zip")
if [ -f build/release/src/app/morvika-updater ]; then
  tar -czf "$work/linux-amd64.tar.gz" -C build/release/src/app morvika-updater
  assets+=(--asset "linux-amd64=$work/linux-amd64.tar.gz")
fi
"$tools/tools/morvika-release" publish-updater --key "$work/key" --version 1.0.2 \
  --out "$work/site" "${assets[@]}" >/dev/null
python3 - "$work/site/downloads/updater.json" "$zip" <<'PY'
import hashlib, json, sys
doc = json.load(open(sys.argv[1]))
data = open(sys.argv[2], "rb").read()
mac = doc["files"].get("darwin-universal", {})
ok = mac.get("sha256") == hashlib.sha256(data).hexdigest() and mac.get("size") == len(data)
print(("ok    " if ok else "FAIL  ") + f"updater.json announces the zip as darwin-universal: {mac}")
sys.exit(0 if ok else 1)
PY
echo "darwin-test: $zip ($(stat -c %s "$zip") bytes) is ready"
