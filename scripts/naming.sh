#!/usr/bin/env bash
# Keeps the one naming rule of ARCHITECTURE.md ("Names") over every C++ file of the tree.
#
#   scripts/naming.sh --check   lists each identifier that breaks the rule; exit 1 if any
#   scripts/naming.sh --fix     renames them all, then formats the files it changed
#
# The rule is checked by clang-tidy-19's readability-identifier-naming, which follows each
# name through the compiler's view of the code, so a rename reaches every use the compiler
# sees. Each translation unit is checked once per build that compiles code the others do
# not:
#   - the Linux dev build (src, tests, tools, bench, with the test hooks);
#   - the fuzz targets (fuzz/, the fuzz preset);
#   - the Windows-only files and the Windows branches of shared files (the windows-test
#     preset, MinGW-w64; clang is pointed at the MinGW target and its headers);
#   - the macOS branches of shared files (parsed for an Apple target with the C library and
#     C++ library headers Zig ships, which is what the macOS build compiles with).
# With --fix, the fixes of every unit are written with -export-fixes and applied once by
# clang-apply-replacements-19, which merges the same fix seen from many units. What the
# compiler cannot follow (a member named inside a template through a dependent type) is
# renamed by a second pass over the names the first pass renamed; the fix then re-checks until
# nothing is left, so running it again changes nothing.
#
# A renamed field can be hidden by a parameter or local of the new name, which silently
# changes what the code refers to. --fix checks for that by parsing every unit with -Wshadow
# before and after (clang-19, syntax only) and fails, naming each new shadow, if one appears.
#
# Environment: JOBS (parallel clang-tidy runs, default 2); NAMING_ONLY, a regular expression,
# checks only the units whose paths match it (for trying the script on a few files);
# NAMING_RESUME=1 keeps the units an interrupted run of the same tree already checked;
# NAMING_SHADOW=0 leaves out the -Wshadow parse (when a -Wshadow build follows anyway).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-}
case "$mode" in
--check | --fix) ;;
*)
  echo "usage: scripts/naming.sh --check | --fix" >&2
  exit 2
  ;;
esac
jobs=${JOBS:-2}
tidy=clang-tidy-19
apply=clang-apply-replacements-19
command -v "$tidy" >/dev/null || {
  echo "naming: $tidy is needed (apt-get install clang-tidy-19)" >&2
  exit 2
}

work=$root/build/naming
mkdir -p "$work"
config=$work/tidy.yaml
# Names the rule leaves alone: the program's entry points, the fuzz entry point, GoogleTest's
# static hooks, and the member names that the standard library, range-for and fmt look for.
std_types='value_type|size_type|difference_type|iterator|const_iterator|reference|const_reference|pointer|const_pointer|iterator_category|is_transparent|element_type|char_type|traits_type|key_type|mapped_type|allocator_type'
fixed_functions='main|wmain|WinMain|wWinMain|LLVMFuzzerTestOneInput|LLVMFuzzerInitialize|SetUpTestSuite|TearDownTestSuite|SetUpTestCase|TearDownTestCase'
cat >"$config" <<EOF
Checks: '-*,readability-identifier-naming'
HeaderFilterRegex: '^$root/(src|tools|tests|bench|fuzz)/'
CheckOptions:
  readability-identifier-naming.NamespaceCase: lower_case
  readability-identifier-naming.ClassCase: CamelCase
  readability-identifier-naming.StructCase: CamelCase
  readability-identifier-naming.UnionCase: CamelCase
  readability-identifier-naming.EnumCase: CamelCase
  readability-identifier-naming.TypeAliasCase: CamelCase
  readability-identifier-naming.TypeAliasIgnoredRegexp: '^($std_types)\$'
  readability-identifier-naming.TypedefCase: CamelCase
  readability-identifier-naming.TypedefIgnoredRegexp: '^($std_types)\$'
  readability-identifier-naming.TemplateParameterCase: CamelCase
  readability-identifier-naming.FunctionCase: lower_case
  readability-identifier-naming.FunctionIgnoredRegexp: '^($fixed_functions)\$'
  readability-identifier-naming.MethodCase: lower_case
  readability-identifier-naming.MethodIgnoredRegexp: '^($fixed_functions)\$'
  readability-identifier-naming.ParameterCase: lower_case
  readability-identifier-naming.LocalVariableCase: lower_case
  readability-identifier-naming.LocalConstantCase: lower_case
  readability-identifier-naming.MemberCase: lower_case
  readability-identifier-naming.VariableCase: lower_case
  readability-identifier-naming.ConstexprVariableCase: CamelCase
  readability-identifier-naming.ConstexprVariablePrefix: k
  readability-identifier-naming.GlobalConstantCase: CamelCase
  readability-identifier-naming.GlobalConstantPrefix: k
  readability-identifier-naming.StaticConstantCase: CamelCase
  readability-identifier-naming.StaticConstantPrefix: k
  readability-identifier-naming.EnumConstantCase: CamelCase
  readability-identifier-naming.PrivateMemberSuffix: _
  readability-identifier-naming.ProtectedMemberSuffix: _
EOF

# The compile databases, each configured if missing.
configure() { # preset
  local db=$root/build/$1/compile_commands.json
  if [ ! -f "$db" ]; then
    cmake --preset "$1" >"$work/configure-$1.log" 2>&1 || {
      echo "naming: cmake --preset $1 failed (see $work/configure-$1.log)" >&2
      exit 2
    }
  fi
}
configure dev
configure fuzz
configure windows-test

# The macOS units get the headers Zig ships for an Apple target (no SDK here either).
zig_lib=
for z in "${MORVIKA_CACHE:-/var/cache/morvika}"/zig/*/lib; do
  [ -d "$z/libcxx/include" ] && zig_lib=$z
done

# units.txt: one line per unit, "build<TAB>file": the dev build's units in full, and of each
# other build the units it alone compiles or that hold that build's own branches.
python3 - "$root" "$work/units.txt" <<'EOF'
import json, os, re, sys
root, out = sys.argv[1], sys.argv[2]
def db(preset):
    return json.load(open(f"{root}/build/{preset}/compile_commands.json"))
def ours(f):
    return f.startswith(root + "/") and not f.startswith(root + "/build/")
def has(f, pattern):
    try:
        return re.search(pattern, open(f, errors="replace").read()) is not None
    except OSError:
        return False
rows = []
dev = sorted({e["file"] for e in db("dev") if ours(e["file"])})
rows += [("dev", f) for f in dev]
for preset, pattern in (("fuzz", None), ("windows-test", r"_WIN32|__MINGW|_MSC_VER")):
    for f in sorted({e["file"] for e in db(preset) if ours(e["file"])}):
        if f not in dev or (pattern and has(f, pattern)):
            rows.append((preset, f))
# macOS: the shared units with Apple branches, parsed with the dev build's flags.
rows += [("darwin", f) for f in dev if has(f, r"__APPLE__")]
only = os.environ.get("NAMING_ONLY")
if only:
    rows = [r for r in rows if re.search(only, r[1])]
with open(out, "w") as o:
    for preset, f in rows:
        o.write(f"{preset}\t{f}\n")
EOF

mingw_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-Wno-unknown-warning-option
  --extra-arg=-Wno-error)
# The third-party headers the dev build finds in /usr/include, on their own (the rest of
# /usr/include is this machine's C library, not the target's).
third=$work/darwin-include
rm -rf "$third"
mkdir -p "$third"
for h in fmt gtest gmock curl sodium sodium.h simdjson.h archive.h archive_entry.h zstd.h \
  zstd_errors.h zlib.h zconf.h; do
  [ -e "/usr/include/$h" ] && ln -s "/usr/include/$h" "$third/$h"
done
darwin_args=()
if [ -n "$zig_lib" ]; then
  darwin_args=("--extra-arg=-isystem$third" --extra-arg=--target=aarch64-apple-macos11 --extra-arg=-nostdinc
    --extra-arg=-nostdinc++ --extra-arg=-D_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS
    "--extra-arg=-isystem$root/cmake/libcxx-compat"
    "--extra-arg=-isystem$zig_lib/libcxx/include" "--extra-arg=-isystem$zig_lib/libcxxabi/include"
    "--extra-arg=-isystem$zig_lib/include"
    "--extra-arg=-isystem$zig_lib/libc/include/aarch64-macos.11-none"
    "--extra-arg=-isystem$zig_lib/libc/include/any-macos.11-any"
    "--extra-arg=-isystem$zig_lib/libc/include/any-macos-any"
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error)
fi

# One clang-tidy run: unit <n> of units.txt; its findings go to out/<n>.txt (and, fixing,
# its fixes to fixes/<n>.yaml).
run_unit() { # n preset file
  local n=$1 preset=$2 file=$3 db=dev extra=()
  case "$preset" in
  fuzz) db=fuzz ;;
  windows-test) db=windows-test extra=("${mingw_args[@]}") ;;
  darwin)
    [ ${#darwin_args[@]} -gt 0 ] || {
      echo "naming: no Zig headers for the macOS units (scripts/deps.sh darwin-arm64)" >&2
      return 1
    }
    extra=("${darwin_args[@]}")
    ;;
  esac
  # Resuming, a unit already checked is kept.
  [ "${NAMING_RESUME:-}" = 1 ] && [ -f "$work/out/$n.txt" ] && return 0
  local fixes=()
  [ "$mode" = --fix ] && fixes=("--export-fixes=$work/fixes/$n.yaml")
  "$tidy" -p "$root/build/$db" --config-file="$config" --quiet "${extra[@]}" "${fixes[@]}" \
    "$file" >"$work/out/$n.txt" 2>"$work/out/$n.err" || true
}
export -f run_unit
export tidy config root work mode

tidy_all() {
  [ "${NAMING_RESUME:-}" = 1 ] || rm -rf "$work/out" "$work/fixes"
  mkdir -p "$work/out" "$work/fixes"
  local n=0
  while IFS=$'\t' read -r preset file; do
    n=$((n + 1))
    printf '%s\0%s\0%s\0' "$n" "$preset" "$file"
  done <"$work/units.txt" |
    NAMING_RESUME=${NAMING_RESUME:-} xargs -0 -n3 -P"$jobs" bash -c \
      "$(declare -p mingw_args darwin_args); $(declare -f run_unit); run_unit \"\$@\"" _
}

# The findings, one per identifier and place, sorted.
findings() {
  cat "$work"/out/*.txt 2>/dev/null |
    grep -E '^/.*: warning: invalid case style for .* \[readability-identifier-naming\]' |
    sed -E "s|^$root/||; s| \[readability-identifier-naming\]$||" | sort -u || true
}

# Units clang could not parse would hide names: they are an error in both modes.
parse_errors() {
  # (Warnings the build makes errors of with -Werror are not parse failures.)
  cat "$work"/out/*.txt 2>/dev/null | grep -E '^/.*: error: .*\[clang-diagnostic-error\]$' |
    sed -E "s|^$root/||" | sort -u || true
}

check_parsed() {
  local errs
  errs=$(parse_errors)
  if [ -n "$errs" ]; then
    echo "$errs" | head -40 >&2
    echo "naming: clang could not parse some units (above); their names are not checked" >&2
    exit 2
  fi
}

if [ "$mode" = --check ]; then
  tidy_all
  check_parsed
  list=$(findings)
  if [ -n "$list" ]; then
    echo "$list"
    echo "naming: $(echo "$list" | wc -l) names break the rule (scripts/naming.sh --fix renames them)" >&2
    exit 1
  fi
  echo "naming: every name follows the rule"
  exit 0
fi

# --fix
# The shadows the renames made: each unit of the dev and fuzz builds parsed by its own compiler
# with -Wshadow, keeping the warnings about a name this sweep gave out (a shadow between names
# it left alone was there before it).
new_shadows() {
  python3 - "$root" "$work/units.txt" "$work/renames.json" "$jobs" <<'EOF'
import json, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
root, units, renames, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
given = {new for news in json.load(open(renames)).values() for new in news}
cmds = {}
for preset in ("dev", "fuzz"):
    for e in json.load(open(f"{root}/build/{preset}/compile_commands.json")):
        cmds.setdefault((preset, e["file"]), e)
todo = []
for line in open(units):
    preset, f = line.rstrip("\n").split("\t")
    if (preset, f) in cmds:
        todo.append(cmds[(preset, f)])
def one(e):
    args = shlex.split(e["command"]) if "command" in e else e["arguments"]
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fsanitize") or a.startswith("-W") and a != "-Wshadow":
            continue
        keep.append(a)
    p = subprocess.run([args[0], "-fsyntax-only", "-Wshadow"] + keep,
                       cwd=e["directory"], capture_output=True, text=True)
    out = []
    for l in p.stderr.splitlines():
        m = re.search(r"declaration (?:of )?'(?:[\w:]*::)?(\w+)' shadows|'(\w+)' shadows", l)
        if "-Wshadow" in l and m and (m.group(1) or m.group(2)) in given:
            out.append(l.replace(root + "/", ""))
    return out
with ThreadPoolExecutor(jobs) as ex:
    lines = sorted({l for ls in ex.map(one, todo) for l in ls})
print("".join(l + "\n" for l in lines), end="")
EOF
}

start=$(date +%s)
tidy_all
check_parsed
if [ -z "$(findings)" ]; then
  echo "naming: every name follows the rule; nothing to rename" >&2
  exit 0
fi
echo "naming: $(findings | wc -l) names to rename" >&2
# The renames of this round, old -> new, from the fixes at each declaration.
python3 - "$work" <<'EOF'
import glob, json, re, sys, yaml
work = sys.argv[1]
renames = {}
for path in glob.glob(f"{work}/fixes/*.yaml"):
  doc = yaml.safe_load(open(path)) or {}
  for d in doc.get("Diagnostics") or []:
      msg = d.get("DiagnosticMessage") or {}
      m = re.match(r"invalid case style for ([\w ]+) '([A-Za-z_]\w*)'", msg.get("Message", ""))
      reps = msg.get("Replacements") or []
      if m and reps:
          renames.setdefault(m.group(2), {})[reps[0]["ReplacementText"]] = m.group(1)
json.dump({k: sorted(v) for k, v in sorted(renames.items())}, open(f"{work}/renames.json", "w"), indent=0)
EOF
"$apply" --format=false "$work/fixes"
# Members named through a dependent type in a template, which clang-tidy does not follow:
# after "." or "->", outside strings and comments, a name renamed one way only. Not after "::",
# where a namespace's type of the same name ("base::Result") must keep its name.
python3 - "$root" "$work/renames.json" <<'EOF'
import json, re, subprocess, sys
root, renames = sys.argv[1], json.load(open(sys.argv[2]))
# Only names with a capital letter, renamed to lower case: a lower-case name may be a member
# of the standard library or another library ("string"), and is left to the compiler.
one_way = {k: v[0] for k, v in renames.items()
         if len(v) == 1 and re.search(r"[A-Z]", k) and re.fullmatch(r"[a-z][a-z0-9_]*", v[0])}
if not one_way:
  sys.exit(0)
files = subprocess.run(["git", "ls-files", "*.cpp", "*.hpp", "*.h", "*.cc", "*.inc"], cwd=root,
                     capture_output=True, text=True, check=True).stdout.split()
token = re.compile(r'//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|(?P<acc>\.|->)(?P<sp>\s*)(?P<name>template\s+)?(?P<id>[A-Za-z_]\w*)', re.S)
for f in files:
  if not re.match(r"(src|tools|tests|bench|fuzz)/", f):
      continue
  path = f"{root}/{f}"
  text = open(path).read()
  def sub(m):
      if m.group("id") is None or m.group("id") not in one_way:
          return m.group(0)
      return m.group("acc") + m.group("sp") + (m.group("name") or "") + one_way[m.group("id")]
  new = token.sub(sub, text)
  if new != text:
      open(path, "w").write(new)
EOF
shadows=
[ "${NAMING_SHADOW:-1}" = 0 ] || shadows=$(new_shadows)
if [ -n "$shadows" ]; then
  echo "$shadows" >&2
  echo "naming: the renames made new shadows (above): a local or parameter now hides a member" >&2
  exit 1
fi

# Format what changed.
git ls-files -m -- src tools tests bench fuzz | grep -E '\.(cpp|hpp|h)$' | xargs -r clang-format -i
echo "naming: done in $(($(date +%s) - start)) s" >&2
