"""Nothing lost, nothing done twice: a scan killed at random moments (SIGKILL of the controlling
process, of GNU parallel, of a worker, of a run's binary) and started again ends with exactly one row per run,
the rows of the same scan run without interruption. So too when the workers run their runs
in-process (no binary to kill then), against the uninterrupted scan of a process per run."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from kelvor.scan import Scan, ScanError, load_recipe
from kelvor.scan.inprocess_runner import module_found
from kelvor.scan.journal import JOURNAL_DIR, read_finished
from kelvor.scan.layout import DirectoryLock, ScanBusy

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"
KILL_SEED = int(os.environ.get("KELVOR_KILL_SEED", "20261222"))
ROUNDS = 20
TARGETS = ("controller", "parallel", "worker", "run")


def recipe_for(base_case):
    # 120 runs of 40 days, a third of which fail (an unknown solver): failures are results too.
    return {"case": str(base_case), "hours": 960,
            "grid": {"light": [round(0.01 * i, 2) for i in range(40)],
                     "setting.solver": ["ode45", "bogus", "ode23"]}}


def start_controller(recipe_file, scan_dir, binary, scratch="auto", runner="process"):
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR), "KELVOR_BINARY": binary}
    return subprocess.Popen(
        [sys.executable, "-m", "kelvor", "scan", str(recipe_file), "--dir",
         str(scan_dir), "-j", "4", "--chunk", "2", "--wait", "--no-bar", "--scratch", scratch,
         "--runner", runner],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def processes():
    """(pid, parent pid, argv, cwd) of every process we may look at."""
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            ppid = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            argv = (d / "cmdline").read_bytes().split(b"\0")
            cwd = os.readlink(d / "cwd")
        except (OSError, IndexError, ValueError):
            continue
        out.append((int(d.name), ppid, [a.decode(errors="replace") for a in argv if a], cwd))
    return out


def descendants(root_pid):
    table = processes()
    found, frontier = [], {root_pid}
    while frontier:
        kids = [p for p in table if p[1] in frontier]
        found += kids
        frontier = {p[0] for p in kids}
    return found


def find_target(kind, controller, scan_dir, binary):
    if kind == "controller":
        return controller.pid
    if kind == "parallel":
        for pid, _, argv, _ in descendants(controller.pid):
            if len(argv) > 1 and argv[1] == "/usr/bin/parallel":
                return pid
        return None
    if kind == "worker":
        for pid, _, argv, _ in descendants(controller.pid):
            if "kelvor.scan.chunk" in argv:
                return pid
        return None
    # A run works in its directory under the scan, or in its worker's scratch folder.
    for pid, _, argv, _ in descendants(controller.pid):
        if argv and argv[0] == binary:
            return pid
    return None


def finished_count(scan_dir):
    return len(read_finished(scan_dir))


def journal_records(scan_dir):
    """(run number, outcome) of every whole line of every journal, repeats included."""
    records = []
    for path in sorted(Path(scan_dir, JOURNAL_DIR).iterdir()):
        lines = path.read_bytes().split(b"\n")[:-1]
        records += [(int(n), json.loads(r)) for n, _, r in (line.partition(b"\t") for line in lines)]
    return records


def kill_when(kind, controller, scan_dir, binary, goal):
    """SIGKILL the target once ``goal`` runs have finished; whether it landed mid-scan."""
    while controller.poll() is None:
        pid = find_target(kind, controller, scan_dir, binary)
        if pid is not None and finished_count(scan_dir) >= goal:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                continue
            return True
        time.sleep(0.002)
    return False


def kill_once(kind, recipe_file, scan_dir, binary, rng, n_runs, scratch, runner):
    """Start the scan, let a few more runs finish, then SIGKILL the target. A scan whose run was
    killed goes on with the others, so its controller is killed a little later too. Returns
    whether the kill of the target landed while the scan was still going."""
    goal = min(n_runs, finished_count(scan_dir) + rng.randint(1, 4))
    controller = start_controller(recipe_file, scan_dir, binary, scratch, runner)
    try:
        landed = kill_when(kind, controller, scan_dir, binary, goal)
        if landed and kind in ("run", "worker"):
            kill_when("controller", controller, scan_dir, binary, goal + rng.randint(0, 3))
        return landed
    finally:
        controller.wait(timeout=120)


@pytest.fixture
def memory_folder():
    path = Path(tempfile.mkdtemp(prefix="kelvor-test-", dir="/dev/shm"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def run_files(scan_dir):
    return {str(p.relative_to(scan_dir)): p.read_bytes() for p in sorted(scan_dir.glob("runs/*/*"))}


def in_process(*values, id):
    return pytest.param(*values, "inprocess", id=id, marks=pytest.mark.skipif(
        not module_found(), reason="no extension module kelvor._core"))


# Runs in place, and in scratch folders on a memory file system whose files land in the scan
# (those of the failed runs, or all when the outputs are kept); by the program's process, or
# in-process.
@pytest.mark.parametrize("in_scratch,keep,runner", [
    pytest.param(False, False, "process", id="in place"),
    pytest.param(True, False, "process", id="in scratch"),
    pytest.param(True, True, "process", id="in scratch, outputs kept"),
    in_process(False, True, id="in-process, in place, kept"),
    in_process(True, False, id="in-process, in scratch")])
def test_killed_scans_resume_to_the_uninterrupted_result(tmp_path, base_case, binary, in_scratch,
                                                         keep, runner, memory_folder):
    scratch = str(memory_folder) if in_scratch else "none"
    targets = TARGETS if runner == "process" else TARGETS[:-1]  # in-process: no binary
    recipe = {**recipe_for(base_case), "keep_outputs": keep}
    recipe_file = tmp_path / "kills.json"
    recipe_file.write_text(json.dumps(recipe))
    n_runs = len(load_recipe(recipe).input_sets)

    reference = Scan.create(load_recipe(recipe), tmp_path / "reference.scan", binary)
    reference.run_local(jobs=4, chunk=2, scratch="none", runner="process")

    scan_dir = tmp_path / "killed.scan"
    rng = random.Random(KILL_SEED)
    landed = {t: 0 for t in targets}
    for i in range(ROUNDS):
        kind = targets[i % len(targets)]
        if finished_count(scan_dir) >= n_runs - 2:
            break
        landed[kind] += kill_once(kind, recipe_file, scan_dir, binary, rng, n_runs, scratch,
                                  runner)
    print(f"kills landed mid-scan (seed {KILL_SEED}): {landed}")
    assert all(landed[t] >= 2 for t in targets), f"too few kills landed mid-scan: {landed}"

    final = start_controller(recipe_file, scan_dir, binary, scratch, runner)
    _, err = final.communicate(timeout=300)
    assert final.returncode == 0, err.decode()
    assert list(memory_folder.iterdir()) == []  # every worker removed its scratch folder

    s = Scan(scan_dir)
    with s.db() as db, reference.db() as ref:
        rows, ref_rows = db.rows(), ref.rows()
        timings = db.timings()
    assert [r[0] for r in rows] == list(range(n_runs))
    assert rows == ref_rows, f"kill seed {KILL_SEED}"
    assert {r[2] for r in rows} == {"ok", "failed"}
    # A run redone after it was recorded would leave a second journal line, or (had the first
    # line been lost) one whose timing differs from the first recording's, kept by the database.
    records = journal_records(scan_dir)
    assert sorted(run_id for run_id, _ in records) == list(range(n_runs))
    recorded = {run_id: outcome["timing"] for run_id, outcome in records}
    for run_id, _, finished, seconds, _ in timings:
        timing = recorded[run_id]
        assert (timing["finished"], timing["seconds"]) == (finished, seconds), run_id
    # What the runs left: as in the uninterrupted scan, file for file.
    files = run_files(scan_dir)
    assert files == run_files(reference.dir)
    assert ("runs/000000/Time.txt" in files) == keep and "runs/000001/ReturnMsg.txt" in files


def test_a_scan_directory_in_use_is_refused(tmp_path, base_case, binary):
    recipe = recipe_for(base_case)
    s = Scan.create(load_recipe(recipe), tmp_path / "busy.scan", binary)
    with DirectoryLock(s.dir).acquire():
        with pytest.raises(ScanBusy, match="in use by another scan"):
            s.run_local(jobs=2)
    with pytest.raises(ScanError, match="holds a different scan"):
        Scan.create(load_recipe({**recipe, "hours": 12}), s.dir, binary)


def test_a_worker_stopped_by_sigterm_cleans_up_after_itself(tmp_path, base_case, binary,
                                                            memory_folder):
    """An engine stopping its jobs (SIGTERM): the worker kills its running binary, writes the
    rows of the runs it finished, removes its scratch folder and leaves the chunk undone."""
    recipe = {"case": str(base_case), "hours": 24, "outputs": ["MnPo"],
              "sets": [{"light": 0.05}, {"light": 0.06}, {"hours": 1e6}, {"light": 0.07}]}
    s = Scan.create(load_recipe(recipe), tmp_path / "stopped.scan", binary)
    worker = subprocess.Popen(
        [sys.executable, "-m", "kelvor.scan.chunk", str(s.dir), "0", "3",
         "--scratch", str(memory_folder)],
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)}, stderr=subprocess.PIPE)
    running = []
    try:
        deadline = time.monotonic() + 60
        while not running and time.monotonic() < deadline:
            running = [pid for pid, _, argv, _ in descendants(worker.pid)
                       if argv[:1] == [binary] and 1 in read_finished(s.dir)]
            time.sleep(0.01)
        assert running, "the long run never started"
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
        assert worker.returncode == 75, err.decode()
        assert not Path(f"/proc/{running[0]}").exists()
    finally:  # nothing of a failed test goes on running
        if worker.poll() is None:
            worker.kill()
        worker.wait()
        for pid, _, argv, _ in processes():
            if pid in running and argv[:1] == [binary]:
                os.kill(pid, signal.SIGKILL)
    assert list(memory_folder.iterdir()) == []
    with s.db() as db:
        assert [r[0] for r in db.rows()] == [0, 1]
    assert sorted(read_finished(s.dir)) == [0, 1]
