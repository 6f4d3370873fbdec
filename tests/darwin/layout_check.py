#!/usr/bin/env python3
"""Checks the files the macOS program writes under ~/Library, rendered on this machine by
darwin_layout through the program's own macOS branches: the launchd agent parses as a
property list and holds what launchd needs, and every place matches the README.

    layout_check.py <darwin_layout> <README.md>
"""
import os
import plistlib
import stat
import subprocess
import sys
import tempfile

LABEL = "com.morvika.updater"


def main() -> int:
    program, readme = sys.argv[1], sys.argv[2]
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    with open(readme, encoding="utf-8") as f:
        readme_text = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        # A home whose name needs escaping in XML and quoting in a shell.
        home = os.path.join(tmp, "Jo & Ann <Mac>")
        os.mkdir(home)
        out = subprocess.run([program, home], capture_output=True, text=True, check=False)
        if out.returncode != 0:
            print(out.stdout + out.stderr, file=sys.stderr)
            return 1
        got = {}
        ran = []
        for line in out.stdout.splitlines():
            key, value = line.split("\t", 1)
            if key == "run":
                ran.append(value)
            else:
                got[key] = value

        data = os.path.join(home, "Library", "Application Support", "Morvika")
        exe = os.path.join(data, "Morvika Updater.app", "Contents", "MacOS", "morvika-updater")
        plist = os.path.join(home, "Library", "LaunchAgents", LABEL + ".plist")
        check(got.get("data") == data, f"data folder {got.get('data')!r}, not {data!r}")
        check(got.get("exe") == exe, f"installed copy {got.get('exe')!r}, not {exe!r}")
        check(got.get("plist") == plist, f"agent {got.get('plist')!r}, not {plist!r}")
        check(got.get("enabled") == "yes", "Enabled() is false after Enable")
        check(os.path.isfile(exe) and os.stat(exe).st_mode & stat.S_IXUSR,
              "the installed copy is not an executable file")

        # The README names these places as a Mac user sees them.
        for place in (data, plist):
            shown = "~" + place[len(home):]
            check(shown in readme_text, f"README.md does not name {shown}")

        try:
            with open(plist, "rb") as f:
                agent = plistlib.load(f)
        except Exception as e:  # noqa: BLE001 - any failure to parse is the finding
            print(f"layout: {plist} is no property list: {e}", file=sys.stderr)
            return 1
        check(agent.get("Label") == LABEL, f"Label {agent.get('Label')!r}")
        args = agent.get("ProgramArguments")
        check(args == [exe, "--background"], f"ProgramArguments {args!r}")
        check(all(os.path.isabs(a) for a in (args or [])[:1]), "the program's path is relative")
        check(agent.get("RunAtLoad") is True, "RunAtLoad is not true")
        interval = agent.get("StartInterval")
        check(isinstance(interval, int) and 0 < interval <= 86400,
              f"StartInterval {interval!r} is no number of seconds up to a day")
        for key in ("StandardOutPath", "StandardErrorPath"):
            path = agent.get(key, "")
            # launchd opens the log but makes no folder for it.
            check(os.path.dirname(path) == data and os.path.isdir(os.path.dirname(path)),
                  f"{key} {path!r} is not in the existing data folder")
        check(agent.get("AssociatedBundleIdentifiers") == [LABEL],
              "AssociatedBundleIdentifiers does not name the agent's bundle")
        check(f"/bin/launchctl bootstrap gui/501 {plist}" in ran,
              f"launchctl was not asked to load the agent: {ran!r}")

    for f in failures:
        print(f"layout: {f}", file=sys.stderr)
    print(f"darwin layout: {'ok' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
