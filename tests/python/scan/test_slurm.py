"""The Slurm engine end to end on this machine: a cluster of one node started for the test, a
scan submitted as a throttled job array of chunks, collected afterwards. Where the daemons cannot
be started (Slurm not installed, not root, a build root without services) the tests that need
them are skipped, naming why; with KELVOR_REQUIRE_SLURM=1 they fail instead."""
import json
import subprocess

import pytest

from kelvor.scan import Scan, load_recipe
from kelvor.scan.engines.slurm import array_recipe

from slurm_cluster import cluster  # noqa: F401 (the fixture)


@pytest.mark.parametrize("indices,throttle,expected", [
    ([0, 1, 2, 3], 2, "0-3%2"),
    ([0, 2, 3, 4, 7], None, "0,2-4,7"),
    ([5], 1, "5%1"),
])
def test_array_recipe(indices, throttle, expected):
    assert array_recipe(indices, throttle) == expected


def test_job_array_runs_the_scan_and_collect_fills_the_database(cluster, tmp_path, base_case,
                                                                 binary, monkeypatch):
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    recipe = {"case": str(base_case), "hours": 24, "grid": {"light": [0.0, 0.05, 0.1, 0.2, 0.4]}}
    s = Scan.create(load_recipe(recipe), tmp_path / "cluster.scan", binary)
    job = s.submit_slurm(chunk=2, throttle=2, wait=True)
    assert job.isdigit()
    # Five runs in chunks of two: tasks 0, 1 and 2, each with its own log.
    logs = sorted(p.name for p in (s.dir / "slurm").glob(f"{job}_*.out"))
    assert logs == [f"{job}_{i}.out" for i in range(3)]
    with s.db() as db:
        assert db.counts()["ok"] == 5

    # The array tasks wrote results only; a second collect finds nothing new, and a second
    # submission has nothing to submit.
    assert s.collect() == 0
    assert s.submit_slurm(chunk=2) == ""
    local = Scan.create(load_recipe(recipe), tmp_path / "local.scan", binary)
    local.run_local(jobs=2)
    with s.db() as a, local.db() as b:
        assert a.rows() == b.rows()
        assert all(r[2] == "ok" for r in a.rows())


def test_collect_after_tasks_that_only_wrote_results(cluster, tmp_path, base_case, binary,
                                                     monkeypatch):
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    recipe = {"case": str(base_case), "hours": 12, "grid": {"light": [0.0, 0.1, 0.3, 0.6]}}
    s = Scan.create(load_recipe(recipe), tmp_path / "c.scan", binary)
    job = s.submit_slurm(chunk=1, throttle=1, wait=False)
    # Wait for the array through squeue, then collect by hand as a user would.
    for _ in range(240):
        q = subprocess.run(["squeue", "-h", "-j", job], capture_output=True, text=True,
                           env=cluster.env)
        if not q.stdout.strip():
            break
        subprocess.run(["sleep", "0.5"])
    with s.db() as db:
        assert db.counts()["ok"] == 0, "array tasks must not write the database"
    assert s.collect() == 4
    assert s.collect() == 0
    with s.db() as db:
        rows = db.rows()
    assert [json.loads(r[1])["light"] for r in rows] == [0.0, 0.1, 0.3, 0.6]
    assert [r[2] for r in rows] == ["ok"] * 4


def test_cancelled_array_resubmitted_finishes_what_is_left(cluster, tmp_path, base_case, binary,
                                                           monkeypatch):
    """scancel in the middle of the array, then the same scan again: only the chunks with runs
    left are submitted, and the database ends as a local scan's."""
    import time
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    recipe = {"case": str(base_case), "hours": 480, "outputs": ["MnPo"],
            "grid": {"light": [round(0.01 * i, 2) for i in range(12)]}}
    s = Scan.create(load_recipe(recipe), tmp_path / "cancel.scan", binary)
    job = s.submit_slurm(chunk=1, throttle=2, wait=False)
    deadline = time.monotonic() + 120
    while len(s.pending()) > 9 and time.monotonic() < deadline:
        time.sleep(0.05)
    subprocess.run(["scancel", job], env=cluster.env, check=True)
    for _ in range(200):
        if not subprocess.run(["squeue", "-h", "-j", job], capture_output=True, text=True,
                              env=cluster.env).stdout.strip():
            break
        time.sleep(0.1)
    left = s.pending()
    assert 0 < len(left) < 12, "the cancel should fall in the middle of the array"
    finished = s.finished()
    assert sorted(finished) == [i for i in range(12) if i not in left]
    again = s.submit_slurm(wait=True)
    assert again and again != job
    assert s.pending() == []
    # What had finished before the cancel was not run again: one journal line per run, and
    # those of before the cancel as they were.
    lines = [line for p in (s.dir / "journal").iterdir() for line in p.read_bytes().splitlines()]
    assert len(lines) == 12
    assert {i: r for i, r in s.finished().items() if i in finished} == finished
    local = Scan.create(load_recipe(recipe), tmp_path / "local.scan", binary)
    local.run_local(jobs=4)
    with s.db() as a, local.db() as b:
        assert a.rows() == b.rows()


def test_command_line_submits_waits_and_collects(cluster, tmp_path, base_case, binary):
    import sys
    from pathlib import Path
    recipe = tmp_path / "cli.json"
    recipe.write_text(json.dumps({"case": str(base_case), "hours": 24,
                                "grid": {"light": [0.0, 0.1, 0.2]}}))
    env = {**cluster.env, "PYTHONPATH": str(Path(__file__).resolve().parents[3] / "python")}
    run = lambda *a: subprocess.run([sys.executable, "-m", "kelvor", *map(str, a)], env=env,
                                    capture_output=True, text=True, timeout=300)
    p = run("scan", recipe, "--engine", "slurm", "--chunk", 2, "--throttle", 1, "--submit-wait")
    assert p.returncode == 0, p.stdout + p.stderr
    assert "submitted job array" in p.stdout
    p = run("scan", "status", tmp_path / "cli.scan")
    assert p.returncode == 0 and "3 runs, 3 ok" in p.stdout
    p = run("scan", recipe, "--engine", "slurm")
    assert p.returncode == 0 and "nothing to submit" in p.stdout
