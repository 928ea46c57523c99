"""The command line against what a user can get wrong or do to it: numbers outside their domain
are usage errors naming the option (exit 2), data that are not numbers are refused naming the
file, column and row (exit 3), no command writes over a case's files, a figure has the format its
extension names, a failed pulse run is one point of a curve, and Ctrl-C in the middle of a scan
ends with status 130 and one line, leaving no process and no scratch folder behind."""

import csv
import ctypes
import math
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import REPO, SHIPPED
from kelvor import Result
from test_cli import ran as ran_through_cli  # noqa: F401  (a fixture)

ENV = dict(os.environ, PYTHONPATH=str(REPO / "python"), MPLBACKEND="Agg")
EXIT_USAGE, EXIT_FILES, EXIT_INTERRUPTED = 2, 3, 130


def kelvor_cli(*args, cwd=None, env=None):
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], cwd=cwd,
                          env=env or ENV, capture_output=True, text=True, timeout=600)


def assert_refused(done, status, *words):
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    for w in words:
        assert w in done.stderr, done.stderr


@pytest.fixture(scope="module")
def ran(ran_through_cli):
    """Ten days of the shipped case, run through the command line."""
    return ran_through_cli[0]


# -- numbers outside their domain: exit 2, the option named, before any run ------------------

OUT_OF_DOMAIN = [
    (["follow", "CASE", "tmc", "0.4", "0.5", "--steps", "0"], "--steps"),
    (["follow", "CASE", "tmc", "0.4", "0.5", "--min-step", "-1"], "--min-step"),
    (["follow", "CASE", "tmc", "nan", "0.5"], "FROM"),
    (["follow", "CASE", "tmc", "0.4", "inf"], "TO"),
    (["orbit", "CASE", "--points", "0"], "--points"),
    (["orbit", "CASE", "--nmax", "0"], "--nmax"),
    (["prc", "CASE", "-j", "0"], "--jobs"),
    (["entrainment", "CASE", "-j", "-2"], "--jobs"),
    (["scan", "RECIPE", "-j", "0"], "--jobs"),
    (["prc", "CASE", "--length", "0"], "--length"),
    (["prc", "CASE", "--length", "-1"], "--length"),
    (["prc", "CASE", "--cycles-after", "0"], "--cycles-after"),
    (["prc", "CASE", "--cycles-after", "-3"], "--cycles-after"),
    (["prc", "CASE", "--strength", "nan"], "--strength"),
    (["prc", "CASE", "--marker-ct", "nan"], "--marker-ct"),
    (["prc", "CASE", "--ct", "0,nan,6"], "--ct"),
    (["prc", "CASE", "--ct", "0:1e9:1e-3"], "--ct"),
    (["entrainment", "CASE", "--periods", "24,0"], "--periods"),
    (["entrainment", "CASE", "--lights", "inf"], "--lights"),
    (["entrainment", "CASE", "--days", "nan"], "--days"),
    (["entrainment", "CASE", "--fraction", "1.5"], "--fraction"),
    (["analyse", "CASE", "--start", "nan"], "--start"),
    (["analyse", "CASE", "--tolerance", "-1"], "--tolerance"),
    (["plot", "CASE", "--species", "MnPo", "-o", "f.png", "--end", "inf"], "--end"),
    (["analyse", "CASE", "--start", "100", "--end", "50"], "--end"),
    (["plot", "CASE", "--species", "MnPo", "-o", "figure.jpg"], "--output"),
    (["orbit", "CASE", "--plot", "orbit.eps"], "--plot"),
    (["prc", "CASE", "-o", "curve.txt"], "--output"),
]


@pytest.mark.parametrize("args,option", OUT_OF_DOMAIN, ids=lambda v: " ".join(v)
                         if isinstance(v, list) else v)
def test_a_number_outside_its_domain_is_a_usage_error_naming_the_option(args, option, tmp_path):
    case = tmp_path / "case"
    shutil.copytree(SHIPPED, case)
    recipe = tmp_path / "r.json"
    recipe.write_text('{"case": "%s", "hours": 24, "sets": [{}]}' % case)
    argv = [str(case) if a == "CASE" else str(recipe) if a == "RECIPE" else a for a in args]
    done = kelvor_cli(*argv, cwd=tmp_path)
    assert_refused(done, EXIT_USAGE, option)
    # Refused before anything ran: the case as it was, no study's folder made.
    assert sorted(p.name for p in case.iterdir()) == sorted(p.name for p in SHIPPED.iterdir())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["case", "r.json"]


# -- data that are not numbers: exit 3 naming file, column and row ------------------------------

def spoiled_copy(ran, tmp_path, row, column, value):
    """The run with one value of Data.txt (row counted from 1, column from 0) replaced."""
    d = tmp_path / "spoiled"
    shutil.copytree(ran, d)
    lines = (d / "Data.txt").read_text().splitlines()
    cells = lines[row - 1].split()
    cells[column] = value
    lines[row - 1] = "\t".join(cells)
    (d / "Data.txt").write_text("\n".join(lines) + "\n")
    return d


@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_analyse_refuses_a_value_that_is_not_a_number_naming_column_and_row(ran, tmp_path,
                                                                           value):
    labels = Result.read(ran).labels
    column = labels.index("Po")
    d = spoiled_copy(ran, tmp_path, 1000, column, value)
    done = kelvor_cli("analyse", d, "--species", "MnPo,Po")
    assert_refused(done, EXIT_FILES, "column Po", "row 1000", value.lstrip("-"))
    assert done.stdout == ""


def test_analyse_asked_to_takes_the_finite_rows_before_the_first_bad_one_and_says_so(ran,
                                                                                     tmp_path):
    whole = Result.read(ran)
    bad_row = 15000
    d = spoiled_copy(ran, tmp_path, bad_row, whole.labels.index("MnPo"), "nan")
    done = kelvor_cli("analyse", d, "--species", "MnPo", "--finite-part", "--json")
    assert done.returncode == 0, done.stderr
    assert f"row {bad_row}" in done.stderr and "finite part" in done.stderr
    assert f"{bad_row - 1} rows" in done.stderr
    # The same as the analysis of the run cut before that row: the rows before it, nothing else.
    end = float(whole.times[bad_row - 2])
    same = kelvor_cli("analyse", ran, "--species", "MnPo", "--end", repr(end), "--json")
    assert done.stdout == same.stdout


@pytest.mark.parametrize("emptied,words", [
    (["Time.txt", "Data.txt", "LD.txt"], ["no rows"]),
    (["kelvor_03.ops"], ["no columns", ".ops"]),
])
def test_analyse_on_emptied_files_is_refused_without_a_traceback(ran, tmp_path, emptied, words):
    d = tmp_path / "empty"
    shutil.copytree(ran, d)
    for name in emptied:
        (d / name).write_text("")
    done = kelvor_cli("analyse", d)
    assert_refused(done, EXIT_FILES, str(d), *words)
    assert len(done.stderr.strip().splitlines()) == 1


# -- commands never damage their inputs ---------------------------------------------------------

def test_orbit_out_is_refused_where_it_would_write_over_a_case(tmp_path):
    case = tmp_path / "case"
    shutil.copytree(SHIPPED, case)
    other = tmp_path / "other"
    shutil.copytree(SHIPPED, other)
    (tmp_path / "link").symlink_to(case)
    before = {p.name: p.read_bytes() for p in case.iterdir()}
    for out in (case, tmp_path / "link", other, case / "Params.txt"):
        done = kelvor_cli("orbit", case, "--hours", 48, "--out", out)
        assert_refused(done, EXIT_USAGE, "--out", str(out))
    assert {p.name: p.read_bytes() for p in case.iterdir()} == before
    assert {p.name: p.read_bytes() for p in other.iterdir()} == before


def test_orbit_out_replaces_a_planted_link_instead_of_writing_through_it(tmp_path):
    case = tmp_path / "case"
    shutil.copytree(SHIPPED, case)
    out = tmp_path / "orbit"
    out.mkdir()
    (out / "LD.txt").symlink_to(case / "LD.txt")
    light = (case / "LD.txt").read_bytes()
    done = kelvor_cli("orbit", case, "--hours", 240, "--out", out)
    assert done.returncode == 0, done.stderr
    assert (case / "LD.txt").read_bytes() == light
    assert not (out / "LD.txt").is_symlink()


FIGURE_SIGNATURES = {".png": b"\x89PNG\r\n\x1a\n", ".pdf": b"%PDF-", ".svg": b"<?xml"}


@pytest.mark.parametrize("suffix", [".pdf", ".svg"])
def test_plot_writes_the_format_its_extension_names(ran, tmp_path, suffix):
    out = tmp_path / f"figure{suffix.upper() if suffix == '.pdf' else suffix}"
    done = kelvor_cli("plot", ran, "--species", "MnPo", "-o", out)
    assert done.returncode == 0, done.stderr
    head = out.read_bytes()[:16]
    assert head.startswith(FIGURE_SIGNATURES[suffix])
    if suffix == ".svg":
        assert b"<svg" in out.read_bytes()[:2000]


# -- a failed pulse run is a point of the curve, not the end of it ------------------------------

def prc_rows(path):
    with open(path) as f:
        return {row["ct"]: row for row in csv.DictReader(f)}


def test_a_failed_pulse_run_is_reported_for_its_ct_and_the_curve_drawn_from_the_rest(tmp_path):
    """A curve measured once as it is, then again with a binary that fails, as the program
    fails (its message in ReturnMsg.txt, exit 1), the one run whose pulse starts when CT 6's
    pulse of the first curve did."""
    from kelvor.locate import find_binary, find_names_file
    case = tmp_path / "case"
    shutil.copytree(SHIPPED, case)
    study = ["prc", case, "--marker-ct", "0", "--ct", "0:18:6", "-j", "2"]
    plain = kelvor_cli(*study, "--dir", tmp_path / "plain")
    assert plain.returncode == 0, plain.stderr
    expected = prc_rows(tmp_path / "plain" / "prc.csv")
    wrapper = tmp_path / "failing_binary"
    wrapper.write_text(f"""#!/bin/sh
if awk -v t="$FAIL_AT" 'NF && ($1 - t) ^ 2 < 1e-6 {{ found = 1 }} END {{ exit !found }}' LD.txt
then echo "planted failure of the program" > ReturnMsg.txt; exit 1
fi
exec {find_binary()} "$@"
""")
    wrapper.chmod(0o755)
    env = dict(ENV, KELVOR_BINARY=str(wrapper), KELVOR_NAMES=str(find_names_file()),
               FAIL_AT=expected["6"]["pulse_start_h"])
    done = kelvor_cli(*study, "--dir", tmp_path / "failing", env=env)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    assert "CT 6" in done.stderr and "planted failure of the program" in done.stderr
    got = prc_rows(tmp_path / "failing" / "prc.csv")
    assert got["6"]["region"] == "run failed" and math.isnan(float(got["6"]["shift_h"]))
    assert "run failed" in done.stdout
    for ct in ("0", "12", "18"):
        assert got[ct] == expected[ct]
    assert (tmp_path / "failing" / "prc.png").read_bytes()[:8] == FIGURE_SIGNATURES[".png"]


# -- Ctrl-C in the middle of a scan ----------------------------------------------------------

PR_SET_CHILD_SUBREAPER = 36


def descendants(root):
    """The living (not zombie) processes below ``root``, by their parents as ps lists them
    (but for that ps)."""
    ps = subprocess.Popen(["ps", "-e", "-o", "pid=,ppid=,stat="], stdout=subprocess.PIPE,
                          text=True)
    listed, _ = ps.communicate()
    parents = {int(pid): (int(ppid), stat) for pid, ppid, stat in
               (line.split() for line in listed.split("\n") if line.strip())}
    parents.pop(ps.pid, None)
    found, frontier = [], [root]
    while frontier:
        p = frontier.pop()
        for pid, (ppid, stat) in parents.items():
            if ppid == p:
                frontier.append(pid)
                if not stat.startswith("Z"):
                    found.append(pid)
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


@pytest.fixture
def subreaper():
    """This test process as the subreaper of what it starts: a process whose parent dies is
    reparented here, so that every descendant of a command stays findable after it ended."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
    reap_orphans()


COMMANDS = {
    "prc": ["prc", "CASE", "--dir", "out", "--marker-ct", "0", "--ct", "0:23.5:0.5",
            "-j", "2"],
    "entrainment": ["entrainment", "CASE", "--dir", "out", "--periods", "20:28:0.5",
                    "--lights", "0.01,0.05,0.1", "--days", "20", "-j", "2"],
    "orbit": ["orbit", "CASE", "--hours", "4800"],   # no scan: its runs in a temporary folder
}
SIGINTS = {"kill -INT pid": (False, 1), "Ctrl-C at a terminal": (True, 1),
           "Ctrl-C twice": (True, 2)}


@pytest.mark.parametrize("how", sorted(SIGINTS))
@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_ctrl_c_mid_scan_ends_everything_with_130_and_one_line(command, how, tmp_path,
                                                                 subreaper):
    case = tmp_path / "case"
    shutil.copytree(SHIPPED, case)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    # The program's processes, whose ends are looked for (in-process runs have none).
    env = dict(ENV, KELVOR_SCRATCH=str(scratch), TMPDIR=str(scratch), KELVOR_RUNNER="process")
    argv = [str(case) if a == "CASE" else a for a in COMMANDS[command]]
    # In a session of its own, as a shell's foreground job is a process group of its own.
    proc = subprocess.Popen([sys.executable, "-m", "kelvor", *argv], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    deadline = time.monotonic() + 300
    while not any("kelvor_03" in command_line(p) for p in descendants(proc.pid)):
        assert proc.poll() is None, proc.stderr.read()
        assert time.monotonic() < deadline, "no run started"
        time.sleep(0.02)
    if command == "prc":   # the pulses' scan, after the reference's
        while not (tmp_path / "out" / "pulses.scan" / "runs").exists() or \
                not any("kelvor_03" in command_line(p) for p in descendants(proc.pid)):
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline, "the pulses' scan did not start"
            time.sleep(0.02)
    time.sleep(0.3)
    to_group, times = SIGINTS[how]
    for _ in range(times):
        if to_group:
            os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal(signal.SIGINT)
        time.sleep(0.05)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == EXIT_INTERRUPTED, err
    assert err.strip().splitlines() == [f"kelvor {command}: interrupted"]
    left = [(p, command_line(p)) for p in descendants(os.getpid())]
    assert left == []
    assert list(scratch.iterdir()) == []
