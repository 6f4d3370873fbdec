#!/usr/bin/env bash
# Builds the shipped macOS program for both processors, cross-built with Zig (presets
# release-darwin-arm64 and release-darwin-amd64, libraries from scripts/deps.sh darwin-<arch>),
# joins them with llvm-lipo into one universal file, puts that into "Morvika Updater.app" and
# zips the bundle: the darwin-universal asset of the release tool.
#
#   scripts/darwin-universal.sh <build folder> <out.zip> [cmake -D settings...]
#
# The settings go to both configurations (a maker's site, keys and extension, as for the
# other presets). Under <build folder>: arm64/ and amd64/ (the two builds), the universal
# morvika-updater and the bundle. The program carries an ad-hoc signature only (Zig's linker
# adds it; Apple processors run nothing unsigned): a maker signs the bundle with their
# Developer ID on a Mac before publishing it (docs/makers.md).
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: scripts/darwin-universal.sh <build folder> <out.zip> [cmake -D settings...]" >&2
  exit 1
fi
mkdir -p "$1" "$(dirname "$2")"
build=$(cd "$1" && pwd)
out=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
cd "$(dirname "$0")/.."

lipo=$(command -v llvm-lipo || ls /usr/lib/llvm-*/bin/llvm-lipo 2>/dev/null | sort -V | tail -n1)
[ -n "$lipo" ] || { echo "darwin-universal: no llvm-lipo (package llvm)" >&2; exit 1; }

for arch in arm64 amd64; do
  scripts/deps.sh "darwin-$arch"
  cmake --preset "release-darwin-$arch" -B "$build/$arch" "$@" >/dev/null
  cmake --build "$build/$arch" --target morvika-updater
done
"$lipo" -create -output "$build/morvika-updater.tmp" \
  "$build/arm64/src/app/morvika-updater" "$build/amd64/src/app/morvika-updater"
mv "$build/morvika-updater.tmp" "$build/morvika-updater"

version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$build/arm64/generated/build_settings.hpp")
python3 - "$build" "$version" "$out" <<'PY'
import os, plistlib, shutil, stat, sys, zipfile

build, version, out = sys.argv[1:]
app = os.path.join(build, "Morvika Updater.app")
shutil.rmtree(app, ignore_errors=True)
os.makedirs(os.path.join(app, "Contents", "MacOS"))
exe = os.path.join(app, "Contents", "MacOS", "morvika-updater")
shutil.copyfile(os.path.join(build, "morvika-updater"), exe)
os.chmod(exe, 0o755)
info = {
    "CFBundleDevelopmentRegion": "en",
    "CFBundleExecutable": "morvika-updater",
    "CFBundleIdentifier": "com.morvika.updater",  # the launchd agent names this bundle
    "CFBundleInfoDictionaryVersion": "6.0",
    "CFBundleName": "Morvika Updater",
    "CFBundlePackageType": "APPL",
    "CFBundleShortVersionString": version,
    "CFBundleVersion": version,
    "LSMinimumSystemVersion": "11.0",
}
with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
    plistlib.dump(info, f)

# As "ditto -c -k --keepParent" packs it: the bundle's folder at the top, Unix modes kept.
tmp = out + ".tmp"
def dir_entry(z, arc, path):
    zi = zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0))
    zi.create_system = 3
    zi.external_attr = ((stat.S_IMODE(os.stat(path).st_mode) | stat.S_IFDIR) << 16) | 0x10
    z.writestr(zi, b"")

with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
    dir_entry(z, os.path.basename(app) + "/", app)
    for root, dirs, files in os.walk(app):
        dirs.sort()
        for name in [d + "/" for d in dirs] + sorted(files):
            path = os.path.join(root, name.rstrip("/"))
            arc = os.path.relpath(path, build) + ("/" if name.endswith("/") else "")
            if name.endswith("/"):
                dir_entry(z, arc, path)
                continue
            zi = zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0))
            zi.create_system = 3
            zi.external_attr = (stat.S_IMODE(os.stat(path).st_mode) | stat.S_IFREG) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(zi, f.read())
os.replace(tmp, out)
PY
echo "darwin-universal: $out ($(stat -c %s "$out") bytes; program $(stat -c %s "$build/morvika-updater") bytes)"
