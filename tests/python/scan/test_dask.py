"""The Dask engine against a real cluster that the test starts on loopback (a scheduler on a
port of its choosing and three workers) and stops: a scan run there records what a local scan
records, and one whose Dask worker is killed in the middle of a chunk still completes with each
run recorded exactly once."""
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kelvor.scan import Scan, ScanError, load_recipe
from kelvor.scan.journal import JOURNAL_DIR, read_finished

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"
WORKERS = 3

pytest.importorskip("distributed", reason="Dask's distributed (python3-distributed)")


def dask_command(part):
    """`dask scheduler` / `dask worker`, or the older dask-scheduler / dask-worker."""
    if shutil.which("dask"):
        return ["dask", part]
    if shutil.which(f"dask-{part}"):
        return [f"dask-{part}"]
    pytest.skip(f"no dask {part} command")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def cluster(tmp_path):
    """The scheduler's address and the worker processes (started without a nanny, so that a
    killed worker stays dead)."""
    scheduler_file = tmp_path / "scheduler.json"
    started = []
    env = dict(os.environ)
    try:
        started.append(subprocess.Popen(
            [*dask_command("scheduler"), "--host", "127.0.0.1", "--port", "0",
             "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(scheduler_file)],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert scheduler_file.exists(), "the scheduler did not start"
        address = json.loads(scheduler_file.read_text())["address"]
        workers = [subprocess.Popen(
            [*dask_command("worker"), address, "--nthreads", "1", "--no-nanny",
             "--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0",
             "--local-directory", str(tmp_path / f"worker{k}")],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for k in range(WORKERS)]
        started += workers
        from distributed import Client
        with Client(address, timeout="30s") as client:
            client.wait_for_workers(WORKERS, timeout=60)
        yield address, workers
    finally:
        for process in reversed(started):
            stop(process)


def recipe_for(base_case):
    # ok runs, failed ones (an unknown solver) and analysed ones, long enough to be killed amid
    return {"case": str(base_case), "hours": 960, "outputs": ["MnPo"],
            "grid": {"light": [round(0.002 * i, 3) for i in range(40)],
                     "setting.solver": ["ode45", "bogus", "ode23"]}}


def export_of(scan):
    out = io.StringIO()
    scan.export(out)
    return out.getvalue()


def journal_run_ids(scan_dir):
    ids = []
    for path in sorted(Path(scan_dir, JOURNAL_DIR).iterdir()):
        ids += [int(line.partition(b"\t")[0]) for line in path.read_bytes().split(b"\n")[:-1]]
    return ids


def children_of(pid):
    kids = []
    for d in Path("/proc").iterdir():
        try:
            stat = (d / "stat").read_text()
            argv = (d / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if d.name.isdigit() and int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            kids.append((int(d.name), [a.decode(errors="replace") for a in argv]))
    return kids


def test_a_scan_on_dask_survives_a_killed_worker_and_matches_a_local_scan(tmp_path, base_case,
                                                                         binary, cluster):
    address, workers = cluster
    recipe = recipe_for(base_case)
    local = Scan.create(load_recipe(recipe), tmp_path / "local.scan", binary)
    local.run_local(jobs=2)

    recipe_file = tmp_path / "dask.json"
    recipe_file.write_text(json.dumps(recipe))
    scan_dir = tmp_path / "dask.scan"
    controller = subprocess.Popen(
        [sys.executable, "-m", "kelvor", "scan", str(recipe_file), "--dir", str(scan_dir),
         "--engine", "dask", "--scheduler", address, "--chunk", "10"],
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR), "KELVOR_BINARY": binary},
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    killed = None
    try:
        deadline = time.monotonic() + 120
        while killed is None and controller.poll() is None and time.monotonic() < deadline:
            done = len(read_finished(scan_dir)) if (scan_dir / "scan.json").exists() else 0
            for worker in workers:
                busy = [pid for pid, argv in children_of(worker.pid) if "kelvor.scan.chunk" in argv]
                if busy and done >= 15:
                    worker.send_signal(signal.SIGKILL)
                    killed = worker, busy[0], done
                    break
            time.sleep(0.005)
        out, err = controller.communicate(timeout=300)
    finally:
        if controller.poll() is None:
            controller.kill()
            controller.wait()
    assert killed is not None, "no worker was killed in the middle of a chunk"
    n_runs = len(load_recipe(recipe).input_sets)
    assert killed[2] < n_runs, "the kill landed after the scan had finished"
    assert controller.returncode == 0, err.decode()
    assert f"{n_runs} runs" in out.decode() and "0 not recorded" in out.decode()
    assert not Path(f"/proc/{killed[1]}").exists()  # the killed worker's chunk ended too

    s = Scan(scan_dir)
    assert sorted(journal_run_ids(scan_dir)) == list(range(n_runs))  # each run once
    with s.db() as db, local.db() as ref:
        assert db.rows() == ref.rows()
    assert export_of(s) == export_of(local)


def test_a_scheduler_that_is_not_there_is_named(tmp_path, base_case, binary):
    s = Scan.create(load_recipe({"case": str(base_case), "hours": 1, "grid": {"light": [0.1]}}),
                    tmp_path / "x.scan", binary)
    with pytest.raises(ScanError, match="no Dask scheduler reached at tcp://127.0.0.1:9"):
        s.run_dask("tcp://127.0.0.1:9", connect_timeout="2s")
