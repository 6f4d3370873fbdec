#!/usr/bin/env python3
"""Puts a macOS program into its app bundle and zips the bundle: the darwin-universal asset.

    scripts/darwin-bundle.py <generated folder> <program> <bundle folder> <out.zip>

The bundle's names come from the build's identity settings (identity_settings.hpp in the
generated folder of a configured build): the folder "<updater name>.app", the program's
own name inside it, the launchd agent's label as CFBundleIdentifier (the agent names the
bundle by it); the version from build_settings.hpp beside it. The bundle is written into
the bundle folder and packed as "ditto -c -k --keepParent" packs it: the bundle's folder at the top,
Unix modes kept, fixed times so that equal inputs give equal zips.
"""
import os
import plistlib
import re
import shutil
import stat
import sys
import zipfile

MIN_MACOS = "11.0"


def settings(path):
    """The string constants of a generated header: {"kName": "value"}."""
    text = open(path, encoding="utf-8").read()
    return {m[0]: m[1] for m in re.findall(r'constexpr std::string_view (k\w+) = "([^"]*)";', text)}


def entry(arc, path, mode_type):
    zi = zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0))
    zi.create_system = 3
    zi.external_attr = (stat.S_IMODE(os.stat(path).st_mode) | mode_type) << 16
    if mode_type == stat.S_IFDIR:
        zi.external_attr |= 0x10
    else:
        zi.compress_type = zipfile.ZIP_DEFLATED
    return zi


def main(generated, program, build, out):
    ident = settings(os.path.join(generated, "identity_settings.hpp"))
    version = settings(os.path.join(generated, "build_settings.hpp"))["kVersion"]
    app = os.path.join(build, ident["kBundleName"])
    shutil.rmtree(app, ignore_errors=True)
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    exe = os.path.join(app, "Contents", "MacOS", ident["kProgramName"])
    shutil.copyfile(program, exe)
    os.chmod(exe, 0o755)
    info = {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleExecutable": ident["kProgramName"],
        "CFBundleIdentifier": ident["kLaunchdLabel"],
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": ident["kUpdaterName"],
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": MIN_MACOS,
    }
    with open(os.path.join(app, "Contents", "Info.plist"), "wb") as f:
        plistlib.dump(info, f)

    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(entry(os.path.basename(app) + "/", app, stat.S_IFDIR), b"")
        for root, dirs, files in os.walk(app):
            dirs.sort()
            for name in dirs:
                path = os.path.join(root, name)
                z.writestr(entry(os.path.relpath(path, build) + "/", path, stat.S_IFDIR), b"")
            for name in sorted(files):
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    z.writestr(entry(os.path.relpath(path, build), path, stat.S_IFREG), f.read())
    os.replace(tmp, out)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit("usage: darwin-bundle.py <generated folder> <program> <bundle folder> <out.zip>")
    main(*sys.argv[1:])
