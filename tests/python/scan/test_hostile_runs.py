"""A scan against what goes wrong around its runs: journal lines that are no records, broken or
locked files of the scan directory, a directory the user can only read, a machine without the
program or the case, a full disk, a program stopped from outside, outputs that are not finite
numbers, a worker killed under its program. Only a run's own failure is a result; the rest
leaves runs undone with the reason said, and nothing stops a collect."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from kelvor.scan import Scan, load_recipe, worker
from kelvor.scan.journal import JOURNAL_DIR, read_finished
from kelvor.scan.layout import ScanBusy
from slurm_cluster import cluster  # noqa: F401 (the fixture)

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


def kelvor(*args, user=None):
    """The front end's command line: (exit status, standard error)."""
    cmd = [sys.executable, "-m", "kelvor", *map(str, args)]
    if user is not None:
        cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *cmd]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": str(PYTHON_DIR),
                               "PYTHONDONTWRITEBYTECODE": "1"})
    return proc.returncode, proc.stdout + proc.stderr


def recipe(case, n=3, **more):
    return {"case": str(case), "hours": 24, "outputs": ["MnPo"],
            "sets": [{"light": 0.04 + 0.001 * i} for i in range(n)], **more}


def rows_of(s):
    with s.db() as db:
        return {r[0]: (r[2], r[3]) for r in db.rows()}


def stand_in(folder, script):
    """A program in the simulator's place: a shell script run as the simulator is, in the
    run's directory, with the model and the hours as its arguments."""
    path = Path(folder) / "stand-in"
    path.write_text("#!/bin/sh\nrm -f LD.txt\n" + script)
    path.chmod(0o755)
    return str(path)


# Ten rows of outputs at times 0 to 9 (the shell's $t), one column: {data}.
TABLE = "for t in 0 1 2 3 4 5 6 7 8 9; do echo $t >> Time.txt; echo {data} >> Data.txt; done\n"


# -- journal lines that are no records -------------------------------------------------------

def outcome(s, run_id, **fields):
    return {"run_id": run_id, "inputs": s.description["input_sets"][run_id], "status": "ok",
            "message": "", "analysis": {}, **fields}


def journal_line(run_id, value):
    return f"{run_id}\t{value if isinstance(value, str) else json.dumps(value)}\n"


@pytest.mark.parametrize("bad,reason", [
    (lambda s: "{}", "the outcome is of run None"),
    (lambda s: "not json", "the outcome is not JSON"),
    (lambda s: outcome(s, 1), "the outcome is of run 1"),
    (lambda s: outcome(s, 0, status="weird"), "unknown status 'weird'"),
    (lambda s: outcome(s, 0, analysis={"bogus": 1}), "unknown analysis keys 'bogus'"),
    (lambda s: outcome(s, 0, inputs={"light": 9.0}), "its inputs are not the run's"),
], ids=["empty object", "not JSON", "another run's id", "unknown status",
        "unknown analysis key", "another run's inputs"])
def test_a_journal_line_that_is_no_record_is_named_and_the_others_are_collected(
        tmp_path, base_case, bad, reason):
    s = Scan.create(load_recipe(recipe(base_case)), tmp_path / "j.scan", "/bin/true")
    (s.dir / JOURNAL_DIR).mkdir(exist_ok=True)
    (s.dir / JOURNAL_DIR / "000000-000002.h.1.aa").write_text(
        journal_line(0, bad(s)) + journal_line(2, outcome(s, 2, message="kept")))
    status, said = kelvor("scan", "collect", s.dir)
    assert status == 6, said  # runs 0 and 1 are still to do
    assert f"journal/000000-000002.h.1.aa line 1: run 0: {reason}; left out" in said
    assert rows_of(s) == {2: ("ok", "kept")}
    assert sorted(s.finished()) == [2]


def test_a_run_with_neither_a_line_nor_a_row_is_run_again_whatever_the_job_log_says(
        tmp_path, base_case, binary):
    s = Scan.create(load_recipe(recipe(base_case)), tmp_path / "lost.scan", binary)
    s.run_local(jobs=3, chunk=1)
    before = rows_of(s)
    # Run 1's line and row lost (a crash of the machine), its chunk ended well in the job log.
    for path in (s.dir / JOURNAL_DIR).iterdir():
        path.write_bytes(b"".join(ln for ln in path.read_bytes().splitlines(keepends=True)
                                  if not ln.startswith(b"1\t")))
    with s.db() as db:
        db.forget([1])
    assert "\t0\t" in (s.dir / "joblog").read_text()
    counts = s.run_local(jobs=3, chunk=1)
    assert counts["pending"] == 0 and rows_of(s) == before


# -- broken and locked files of the scan directory ---------------------------------------------

@pytest.fixture
def done_scan(tmp_path, base_case, binary):
    s = Scan.create(load_recipe(recipe(base_case)), tmp_path / "done.scan", binary)
    s.run_local(jobs=3)
    return s


@pytest.mark.parametrize("name,action,message", [
    ("results.sqlite", "status", "results.sqlite: not a usable results database"),
    ("scan.json", "status", "scan.json: not a scan's description"),
    ("chunks.txt", "start", "chunks.txt: not a chunk list"),
])
def test_a_broken_file_of_the_scan_is_named(done_scan, name, action, message):
    for leftover in ("results.sqlite-wal", "results.sqlite-shm"):
        (done_scan.dir / leftover).unlink(missing_ok=True)
    (done_scan.dir / name).write_bytes(b"\x00garbage\xff" * 200)
    if action == "start":
        with pytest.raises(Exception, match=message):
            done_scan.run_local(jobs=1)
        status, said = kelvor("scan", "retry-failed", done_scan.dir)
    else:
        status, said = kelvor("scan", action, done_scan.dir)
    assert status == 3 and message in said and "Traceback" not in said, said


def test_rebuild_makes_the_database_again_from_the_journals(done_scan):
    before = rows_of(done_scan)
    with done_scan.db() as db:
        timings = db.timings()
    (done_scan.dir / "results.sqlite").write_bytes(b"not a database" * 100)
    status, said = kelvor("scan", "rebuild", done_scan.dir)
    assert status == 0, said
    assert rows_of(done_scan) == before and len(before) == 3
    with done_scan.db() as db:
        assert db.timings() == timings and db.meta("fingerprint") == \
            done_scan.description["fingerprint"]
    assert (done_scan.dir / "results.sqlite.broken").read_bytes().startswith(b"not a database")


def test_a_database_locked_by_another_process_is_waited_for_then_named(done_scan, monkeypatch):
    from kelvor.scan.db import DatabaseLocked
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sqlite3, sys, time\n"
         f"c = sqlite3.connect({str(done_scan.dir / 'results.sqlite')!r}, isolation_level=None)\n"
         "c.execute('BEGIN EXCLUSIVE'); print('held', flush=True); time.sleep(120)\n"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        monkeypatch.setattr("kelvor.scan.db.LOCK_WAIT", 0.3)
        with pytest.raises(DatabaseLocked, match=r"results.sqlite: locked by another process "
                                                 r"for more than 0.3 s"):
            Scan(done_scan.dir).collect()
    finally:
        holder.kill()
        holder.wait()


def test_status_and_export_serve_a_scan_directory_the_user_can_only_read(base_case, binary):
    top = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        top.chmod(0o755)
        s = Scan.create(load_recipe(recipe(base_case)), top / "ro.scan", binary)
        s.run_local(jobs=3)
        with s.db() as db:
            db.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        nobody = 65534
        status, said = kelvor("scan", "status", s.dir, user=nobody)
        assert status == 0 and "3 runs, 3 ok" in said, said
        status, said = kelvor("scan", "export", s.dir, user=nobody)
        assert status == 0, said
        assert [ln.split(",")[0] for ln in said.splitlines()] == ["run_id", "0", "1", "2"]
    finally:
        shutil.rmtree(top)


# -- what surrounds the runs -------------------------------------------------------------------

@pytest.mark.parametrize("missing,reason", [
    ("kelvor_03", "the program {program} is not here"),
    ("names.json", "the model's names file was not found"),
], ids=["program", "names"])
def test_a_machine_without_the_program_or_its_names_leaves_the_runs_undone(
        tmp_path, base_case, binary, missing, reason, monkeypatch):
    monkeypatch.delenv("KELVOR_NAMES", raising=False)  # the names beside the program, as found
    program = tmp_path / "bin" / "kelvor_03"
    program.parent.mkdir()
    shutil.copy(binary, program)
    shutil.copy(Path(binary).parent / "names.json", program.parent)
    s = Scan.create(load_recipe(recipe(base_case)), tmp_path / "np.scan", str(program))
    (program.parent / missing).rename(tmp_path / missing)
    assert s.run_local(jobs=2, chunk=2)["pending"] == 3
    status, said = kelvor("scan", "status", s.dir)
    assert status == 6 and "3 left undone" in said and reason.format(program=program) in said, \
        said
    (tmp_path / missing).rename(program.parent / missing)  # the machine mended
    assert s.run_local(jobs=2)["pending"] == 0
    assert {st for st, _ in rows_of(s).values()} == {"ok"}


def test_a_case_with_a_file_missing_leaves_the_runs_undone(tmp_path, base_case, binary):
    case = tmp_path / "case"
    shutil.copytree(base_case, case)
    s = Scan.create(load_recipe(recipe(case)), tmp_path / "nc.scan", binary)
    (case / "States.txt").rename(tmp_path / "States.txt")
    assert worker.run_chunk(s.dir, 0, 2) == worker.EXIT_LEFT_UNDONE
    assert rows_of(s) == {}
    undone = s.status()["undone"]
    assert undone[0]["runs"] == 3 and "States.txt" in undone[0]["reason"]
    (tmp_path / "States.txt").rename(case / "States.txt")
    assert worker.run_chunk(s.dir, 0, 2) == 0 and len(rows_of(s)) == 3


@pytest.mark.parametrize("script,reason,rest_undone", [
    # the simulator's own message that the disk took no more, or that it was stopped
    ('printf \'Could not write "Data.txt": No space left on device.\' > ReturnMsg.txt; exit 1\n',
     "No space left on device", True),
    ("printf 'Run stopped by signal 15.' > ReturnMsg.txt; exit 1\n",
     "Run stopped by signal 15.", False),
    # a program that ends badly with no message: the loader, not the run
    ("echo 'error while loading shared libraries: libfoo.so' >&2; exit 127\n",
     "status 127 and no message: error while loading shared libraries", True),
    # killed from outside
    ("kill -TERM $$\n", "the program was stopped by SIGTERM", False),
], ids=["disk full", "stopped by a signal", "no message", "killed from outside"])
def test_a_run_its_surroundings_stopped_is_not_a_result(tmp_path, base_case, script, reason,
                                                        rest_undone):
    program = stand_in(tmp_path, script)
    s = Scan.create(load_recipe(recipe(base_case)), tmp_path / "st.scan", program)
    assert worker.run_chunk(s.dir, 0, 2, scratch_setting="none") == worker.EXIT_LEFT_UNDONE
    assert rows_of(s) == {} and read_finished(s.dir) == {}
    undone = s.status()["undone"]
    assert [e["runs"] for e in undone] == [3] and reason in undone[0]["reason"]
    # A machine at fault leaves the rest of the chunk untried; a run stopped alone does not.
    tried = len(list((s.dir / "runs").iterdir())) if (s.dir / "runs").exists() else 0
    assert tried == (1 if rest_undone else 3)


def test_a_full_disk_under_the_runs_leaves_them_undone(tmp_path, base_case, binary, small_disk):
    with small_disk() as place:
        s = Scan.create(load_recipe({**recipe(base_case), "hours": 240}),
                        tmp_path / "full.scan", binary)
        assert worker.run_chunk(s.dir, 0, 2, scratch_setting=str(place)) == \
            worker.EXIT_LEFT_UNDONE
        assert rows_of(s) == {}
        assert "No space left on device" in s.status()["undone"][0]["reason"]
    assert worker.run_chunk(s.dir, 0, 2, scratch_setting="none") == 0
    assert {st for st, _ in rows_of(s).values()} == {"ok"}


@pytest.mark.parametrize("data,found", [
    ("$( [ $t = 4 ] && echo nan || echo 1.5)", "nan at row 5, column 1 (MnPo)"),
    ("$( [ $t = 0 ] && echo -inf || echo 1.5)", "-inf at row 1, column 1 (MnPo)"),
    ("$( [ $t = 7 ] && echo -nan || echo 1.5)", "-nan at row 8, column 1 (MnPo)"),
], ids=["nan inside", "inf in the first row", "-nan"])
def test_outputs_with_a_number_that_is_not_finite_fail_the_run_naming_it(
        tmp_path, base_case, data, found):
    program = stand_in(tmp_path, TABLE.format(data=data))
    s = Scan.create(load_recipe(recipe(base_case, 1)), tmp_path / "nan.scan", program)
    assert worker.run_chunk(s.dir, 0, 0, scratch_setting="none") == 0
    (status, message), = rows_of(s).values()
    assert status == "failed" and message.endswith(f"Data.txt: {found}: not a finite number")


def test_outputs_that_are_finite_numbers_stay_a_result(tmp_path, base_case):
    program = stand_in(tmp_path, TABLE.format(data="1.5e-05"))
    s = Scan.create(load_recipe(recipe(base_case, 1)), tmp_path / "fin.scan", program)
    assert worker.run_chunk(s.dir, 0, 0, scratch_setting="none") == 0
    assert [st for st, _ in rows_of(s).values()] == ["ok"]


def children_of(pid):
    found = []
    for entry in Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rpartition(")")[2].split()
        except (OSError, ValueError):
            continue
        if entry.name.isdigit() and int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


def alive(pid):
    """Whether the process runs (a zombie that no one reaps has ended)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_a_program_dies_with_its_worker(tmp_path, base_case, binary, sig):
    """Killed outright, the worker takes its program with it; stopped by the engine (SIGTERM),
    it also says so in the scan's status."""
    s = Scan.create(load_recipe(recipe(base_case, 1, hours=1e6)), tmp_path / "pd.scan", binary)
    w = subprocess.Popen([sys.executable, "-m", "kelvor.scan.chunk", str(s.dir), "0", "0",
                          "--scratch", "none"], env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    running = []
    try:
        deadline = time.monotonic() + 60
        while not running and time.monotonic() < deadline:
            running = [p for p in children_of(w.pid)
                       if Path(f"/proc/{p}/cmdline").read_bytes().startswith(binary.encode())]
            time.sleep(0.02)
        assert running, "the program never started"
        w.send_signal(sig)
        w.wait(timeout=30)
        deadline = time.monotonic() + 30
        while alive(running[0]) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not alive(running[0])
        if sig == signal.SIGTERM:
            assert [e["reason"] for e in s.status()["undone"]] == \
                ["the worker was stopped by SIGTERM"]
    finally:
        if w.poll() is None:
            w.kill()
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# -- recorded failures, run again on demand ----------------------------------------------------

def test_retry_failed_runs_the_recorded_failures_again(tmp_path, base_case):
    # The first attempt fails by the program's own message; once mended, it goes well.
    mended = tmp_path / "mended"
    program = stand_in(tmp_path, f"[ -e {mended} ] || {{ printf 'Integration failed.' "
                       "> ReturnMsg.txt; exit 1; }\n" + TABLE.format(data="1.5"))
    s = Scan.create(load_recipe(recipe(base_case, 2)), tmp_path / "rf.scan", program)
    s.run_local(jobs=2)
    assert rows_of(s) == {0: ("failed", "Integration failed."), 1: ("failed",
                                                                    "Integration failed.")}
    status, said = kelvor("scan", "retry-failed", s.dir)
    assert status == 0 and "2 failed runs to run again" in said, said
    assert [st for st, _ in rows_of(s).values()] == ["failed", "failed"]  # not mended yet
    mended.touch()
    assert Scan(s.dir).retry_failed(jobs=2) == 2
    assert [st for st, _ in rows_of(s).values()] == ["ok", "ok"]
    # The earlier failures' lines are kept aside, and no longer count.
    retired = b"".join(p.read_bytes() for p in (s.dir / JOURNAL_DIR / "retried").iterdir())
    assert retired.count(b"Integration failed.") == 4
    assert {o["status"] for o in read_finished(s.dir).values()} == {"ok"}


def test_a_program_whose_named_parent_has_gone_stops_at_once(tmp_path, base_case, binary):
    work = tmp_path / "run"
    shutil.copytree(base_case, work)
    gone = subprocess.Popen(["true"])
    gone.wait()
    proc = subprocess.run([binary, "kelvor_03", "1e6"], cwd=work, capture_output=True,
                          timeout=60, env={**os.environ, "KELVOR_PARENT_PID": str(gone.pid)})
    assert proc.returncode == 1
    assert (work / "ReturnMsg.txt").read_text() == "Run stopped by signal 15."
    assert not (work / "Data.txt").exists()


def test_failures_are_not_retried_under_a_running_array(cluster, tmp_path, base_case, binary,
                                                         monkeypatch):
    """The journals of a scan whose array runs are its tasks': retry-failed waits for it."""
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    s = Scan.create(load_recipe(recipe(base_case, 1, hours=1e6)), tmp_path / "sl.scan", binary)
    job = s.submit_slurm(chunk=1, wait=False)
    try:
        with pytest.raises(ScanBusy, match=f"job array {job}: "):
            s.forget_failed()
    finally:
        subprocess.run(["scancel", job], env=cluster.env, check=True)
