#!/usr/bin/env bash
# The program and the front end installed as a user installs them, then used from elsewhere:
#   front_end_installed.sh BUILD_DIR SOURCE_DIR WORK
# installs the build into WORK/prefix, the Python package (from a copy of SOURCE_DIR/python)
# into a venv that sees the system's packages, and runs `kelvor --help`, `kelvor run`,
# `kelvor analyse` and a small `kelvor scan` in an unrelated folder, with no PYTHONPATH, no
# KELVOR_* variable, and only the prefix's and the venv's bin/ before the system's on the PATH.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
work=$3
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
prefix=$work/prefix
venv=$work/venv
home=$work/home

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Runs a command as the user would (a clean environment); its output goes to $work/out.txt.
as_user() {
  (cd "$home" && env -i HOME="$home" PATH="$prefix/bin:$venv/bin:/usr/bin:/bin" MPLBACKEND=Agg \
     "$@") >"$work/out.txt" 2>&1 || fail "$* (status $?):$(printf '\n')$(cat "$work/out.txt")"
}

expect_output() {
  grep -qF -- "$1" "$work/out.txt" || fail "the output lacks \"$1\":$(printf '\n')$(cat "$work/out.txt")"
}

# -- the program and its names ---------------------------------------------------------------
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/kelvor_03" ] || fail "no bin/kelvor_03 under the prefix"
[ -f "$prefix/share/kelvor/names.json" ] || fail "no share/kelvor/names.json under the prefix"
cmp -s "$prefix/share/kelvor/names.json" "$build/names.json" || fail "the installed names differ from the build's"

# -- the front end, from a copy of its source (pip builds in the folder it is given) ----------
cp -r "$source/python" "$work/python"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --quiet --no-build-isolation --no-index "$work/python" >"$work/pip.txt" 2>&1 \
  || fail "pip install:$(printf '\n')$(cat "$work/pip.txt")"
installed=$("$venv/bin/python" -c 'import kelvor, pathlib; print(pathlib.Path(kelvor.__file__).parent)')
case $installed in
  "$venv"/*) ;;
  *) fail "kelvor is imported from $installed, not from the venv" ;;
esac
# Every module of the package's source is in the installed package.
(cd "$source/python/kelvor" && find . -name '*.py' | sort) >"$work/modules-source.txt"
(cd "$installed" && find . -name '*.py' | sort) >"$work/modules-installed.txt"
diff "$work/modules-source.txt" "$work/modules-installed.txt" >&2 || fail "the installed package lacks modules"

# -- used from an unrelated folder ------------------------------------------------------------
mkdir -p "$home"
as_user kelvor --help
expect_output "run"
expect_output "scan"

cp -r "$source/examples/lightdark" "$home/case"
as_user kelvor run case --hours 240
expect_output "outputs in case"
# The example is ten days under a 12:12 light-dark cycle: entrained, its period is the cycle's.
as_user kelvor analyse case --species MnPo --json
"$venv/bin/python" - "$work/out.txt" <<'EOF' || fail "kelvor analyse: $(cat "$work/out.txt")"
import json, sys
[mnpo] = json.load(open(sys.argv[1]))
assert mnpo["entrained"] and abs(mnpo["period_peaks"] - 24) < 0.05, mnpo
EOF

# The runs in-process, when the build has the extension module: found from the program installed.
if compgen -G "$build/python/kelvor/_core*.so" >/dev/null; then
  compgen -G "$prefix/lib/kelvor/_core*.so" >/dev/null || fail "no lib/kelvor/_core*.so under the prefix"
  cp -r "$source/examples/lightdark" "$home/inprocess"
  as_user python3 -c 'import kelvor; print("rows", len(kelvor.simulate(kelvor.Case.from_dir("inprocess"), 24)))'
  expect_output "rows "
fi

cp -r "$source/examples/lightdark" "$home/base"
cat >"$home/light.json" <<'EOF'
{"case": "base", "hours": 240, "outputs": ["MnPo"], "grid": {"light": [0.05, 0.1, 0.2]}}
EOF
as_user kelvor scan light.json -j 3 --no-bar
as_user kelvor scan status light.scan
expect_output "3 runs, 3 ok, 0 failed, 0 not recorded"
as_user kelvor scan export light.scan -o light.csv
"$venv/bin/python" - "$home/light.csv" "$home/light.scan/scan.json" "$prefix/bin/kelvor_03" <<'EOF' \
  || fail "kelvor scan's results"
import csv, json, sys
rows = list(csv.DictReader(open(sys.argv[1])))
assert sorted(float(r["light"]) for r in rows) == [0.05, 0.1, 0.2], rows
for r in rows:   # each entrained to the 24 h cycle
    assert r["status"] == "ok" and r["entrained"] == "1" and abs(float(r["period"]) - 24) < 0.05, r
# The controller and its workers ran the program the PATH gave.
assert json.load(open(sys.argv[2]))["binary"] == sys.argv[3]
EOF
echo "installed front end: ok"
