#!/usr/bin/env python3
"""Checks that the macOS bundle and the updater agree on its names, for two makers: the
project's own identity and another one (tests/e2e's "Kestrel"). scripts/darwin-bundle.py
packs a stand-in program with each identity's settings; the zip must hold the bundle and
program the updater of that identity installs (darwin_layout, built with the same identity),
its Info.plist must name the bundle as the launchd agent does, and the release tool (built
with the project's identity) takes its own updater's zip and refuses the other maker's.

    bundle_check.py <darwin-bundle.py> <generated folder> <other identity folder>
                    <darwin_layout> <other darwin_layout> <morvika-release> <signing key>
"""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import zipfile


def main() -> int:
    bundler, generated, other_identity, layout, other_layout, release, key = sys.argv[1:]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    makers = [
        # identity folder, darwin_layout, (bundle, program, CFBundleIdentifier), data folder
        (generated, layout, ("Morvika Updater.app", "morvika-updater", "com.morvika.updater"),
         "Morvika"),
        (other_identity, other_layout,
         ("Kestrel Updater.app", "kestrel-updater", "com.kestrel.updater"), "Kestrel"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        zips = []
        for n, (identity, program, (bundle, exe_name, bundle_id), data_name) in enumerate(makers):
            work = os.path.join(tmp, str(n))
            gen = os.path.join(work, "generated")
            os.makedirs(gen)
            shutil.copy(os.path.join(identity, "identity_settings.hpp"), gen)
            shutil.copy(os.path.join(generated, "build_settings.hpp"), gen)
            stand_in = os.path.join(work, "program")
            with open(stand_in, "wb") as f:
                f.write(b"\xcf\xfa\xed\xfe stand-in")
            out = os.path.join(work, "darwin-universal.zip")
            subprocess.run([sys.executable, bundler, gen, stand_in, work, out], check=True)
            zips.append(out)

            inside = f"{bundle}/Contents/MacOS/{exe_name}"
            with zipfile.ZipFile(out) as z:
                names = z.namelist()
                check(inside in names, f"{data_name}: no {inside} in {names}")
                check(z.read(inside) == open(stand_in, "rb").read() if inside in names else True,
                      f"{data_name}: the bundle's program is not the one given")
                mode = z.getinfo(inside).external_attr >> 16 if inside in names else 0
                check(mode & 0o111 == 0o111, f"{data_name}: program mode {oct(mode)}")
                info = plistlib.loads(z.read(f"{bundle}/Contents/Info.plist"))
            check(info.get("CFBundleExecutable") == exe_name
                  and info.get("CFBundleIdentifier") == bundle_id
                  and info.get("CFBundleName") == bundle.removesuffix(".app"),
                  f"{data_name}: Info.plist {info}")

            # Where that maker's updater installs itself, and how its agent names the bundle.
            home = os.path.join(work, "home")
            os.mkdir(home)
            ran = subprocess.run([program, home], capture_output=True, text=True, check=True)
            got = dict(line.split("\t", 1) for line in ran.stdout.splitlines())
            data = os.path.join(home, "Library", "Application Support", data_name)
            check(got.get("exe") == os.path.join(data, inside),
                  f"{data_name}: the updater installs {got.get('exe')!r}, the zip holds {inside}")
            with open(got.get("plist", os.devnull), "rb") as f:
                agent = plistlib.load(f)
            check(agent.get("AssociatedBundleIdentifiers") == [bundle_id],
                  f"{data_name}: the agent names {agent.get('AssociatedBundleIdentifiers')}")

        key_copy = os.path.join(tmp, "key")
        shutil.copy(key, key_copy)
        os.chmod(key_copy, 0o600)
        for n, (zip_path, accepted) in enumerate(zip(zips, (True, False))):
            pub = subprocess.run([release, "publish-updater", "--key", key_copy, "--version",
                                  "1.0.2", "--out", os.path.join(tmp, f"site{n}"), "--asset",
                                  f"darwin-universal={zip_path}"],
                                 capture_output=True, text=True, check=False)
            check((pub.returncode == 0) == accepted,
                  f"release tool on maker {n}'s zip: exit {pub.returncode}: {pub.stderr}")
            if not accepted:
                check("Morvika Updater.app/Contents/MacOS/morvika-updater" in pub.stderr,
                      f"the refusal does not name the bundle looked for: {pub.stderr}")

    for f in failures:
        print(f"bundle: {f}", file=sys.stderr)
    print(f"darwin bundle: {'ok' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
