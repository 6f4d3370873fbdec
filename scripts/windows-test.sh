#!/usr/bin/env bash
# Builds the Windows executable and its tests with MinGW-w64 and runs them under wine:
#   1. scripts/deps.sh windows cross-builds the libraries (cached under /var/cache/morvika);
#   2. the release tool is built for this machine (it publishes and serves the smoke run's
#      release);
#   3. the windows-test preset: unit tests, the resource check and the smoke run, by ctest;
#   4. the windows-release preset: the shipped MorvikaUpdater.exe, whose resources are
#      checked too.
# A wine prefix of its own lives in build/windows-wine, served by one persistent wineserver
# for the length of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh windows

# MORVIKA_TOOLS_BUILD may name a configured Linux build to take the release tool from (CI
# passes build/dev, which it has just built); otherwise build/windows-tools is made.
tools=${MORVIKA_TOOLS_BUILD:-build/windows-tools}
if [ ! -f "$tools/CMakeCache.txt" ]; then
  cmake --preset dev -B "$tools" -DMORVIKA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$tools" --target morvika-release

export WINEPREFIX=$root/build/windows-wine
export WINEDEBUG=-all
# No Mono or Gecko installers (nothing here needs .NET or a browser engine), and no menu
# entries written into the home folder.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# One wineserver for every wine start of this run (it may already be up from a run before).
wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows-test: preparing the wine prefix" >&2
  wineboot -i >/dev/null 2>&1 || true
  # Wine 8 starts the Task Scheduler service only while no other shared service host runs;
  # the Event Log service, started at every boot, would be one. The tests need no event log.
  wine reg add 'HKLM\System\CurrentControlSet\Services\EventLog' /v Start /t REG_DWORD /d 4 \
    /f >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w
  wineserver -p >/dev/null 2>&1
fi
# A console window of its own (a double-clicked program opens one) needs a display driver;
# wine's null driver serves without a display.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
# Wine's background processes (services.exe and what it starts) outlive the program that
# brings them up and keep its standard handles: started here, they hold /dev/null rather than
# the output pipe of the first test, which ctest would otherwise wait on until its time-out.
wineboot >/dev/null 2>&1 </dev/null || true

cmake --preset windows-test "-DMORVIKA_LINUX_RELEASE_TOOL=$root/$tools/tools/morvika-release" >/dev/null
cmake --build --preset windows-test
ctest --preset windows-test

cmake --preset windows-release >/dev/null
cmake --build --preset windows-release
exe=build/windows-release/src/app/MorvikaUpdater.exe
wine build/windows-test/tests/windows/windows_resources_tests.exe "$root/$exe" \
  "$root/build/windows-release/generated/app.manifest"
version=$(wine "$exe" --version)
[ "$version" = "1.0.2" ] || { echo "windows-test: release --version printed '$version'" >&2; exit 1; }
echo "windows-test: $exe ($(stat -c %s "$exe") bytes) is ready"
