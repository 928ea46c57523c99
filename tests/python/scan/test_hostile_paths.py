"""Hostile names and planted links, tried as the user who owns the scan directory could plant
them: names reach GNU parallel, sbatch and the job script as data only (they work or are
refused, and never run), and the scan writes or deletes nothing through a link. The Slurm
cases run on a one-node cluster started for the test, as the other Slurm tests do."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

from kelvor.scan import Scan, load_recipe
from kelvor.scan.layout import ScanBusy

from slurm_cluster import cluster  # noqa: F401 (the fixture)

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"
CANARY = "ran"  # a name's code, if it ran, would make this file in the current directory


def kelvor(*args, cwd, env=None):
    env = {**(env or os.environ), "PYTHONPATH": str(PYTHON_DIR)}
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


def write_recipe(path: Path, base_case, lights=(0.0, 0.1), hours=24, **more) -> Path:
    path.write_text(json.dumps({"case": str(base_case), "hours": hours,
                                "grid": {"light": list(lights)}, **more}))
    return path


def ok_runs(scan_dir: Path) -> list[str]:
    with Scan(scan_dir).db() as db:
        return [r[2] for r in db.rows()]


# -- names as data: GNU parallel ---------------------------------------------------------------

LOCAL_NAMES = [
    pytest.param('{=system("touch ran")=}', id="perl-replacement"),
    pytest.param("{}", id="braces"),
    pytest.param("a {1} b {#}", id="positional-replacements"),
    pytest.param("it's", id="single-quote"),
    pytest.param('say "$(touch ran)" `touch ran`', id="command-substitution"),
    pytest.param("two\nlines", id="newline"),
]


@pytest.mark.parametrize("name", LOCAL_NAMES)
def test_a_recipe_name_is_never_code_for_parallel(name, tmp_path, base_case, binary):
    # The recipe's name sets the scan directory's: both reach the engine.
    recipe = write_recipe(tmp_path / f"{name}.json", base_case)
    p = kelvor("scan", recipe, "-j", 2, cwd=tmp_path)
    assert not (tmp_path / CANARY).exists(), "the name ran as code"
    assert p.returncode == 0, p.stderr
    assert ok_runs(tmp_path / f"{name}.scan") == ["ok", "ok"]


def test_a_scratch_folder_name_is_never_code(tmp_path, base_case, binary):
    scratch = tmp_path / "{} $(touch ran) {=system('touch ran')=}"
    scratch.mkdir()
    recipe = write_recipe(tmp_path / "s.json", base_case)
    p = kelvor("scan", recipe, "-j", 2, "--scratch", scratch, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert ok_runs(tmp_path / "s.scan") == ["ok", "ok"]
    assert not (tmp_path / CANARY).exists() and list(scratch.iterdir()) == []


# -- planted links: refused, naming them; what they point to left as it was --------------------

LINKED_FOLDERS = ["runs", "journal", "inputs", "pycache", "slurm", "runs/000001",
                  "journal/000000-000001.node.1.0"]
LINKED_FILES = ["results.sqlite", "scan.json", "chunks.txt", ".lock", "runs.lock", "joblog"]


def outside(tmp_path: Path) -> Path:
    target = tmp_path / "outside"
    target.mkdir()
    (target / "keep.txt").write_text("precious\n")
    return target


def left_alone(target: Path) -> bool:
    return [p.name for p in target.iterdir()] == ["keep.txt"] and \
        (target / "keep.txt").read_text() == "precious\n"


@pytest.mark.parametrize("name", LINKED_FOLDERS + LINKED_FILES)
def test_a_link_where_the_scan_keeps_its_own_is_refused(name, tmp_path, base_case, binary):
    target = outside(tmp_path)
    scan_dir = tmp_path / "l.scan"
    (scan_dir / name).parent.mkdir(parents=True, exist_ok=True)
    (scan_dir / name).symlink_to(target if name in LINKED_FOLDERS else target / "keep.txt")
    recipe = write_recipe(tmp_path / "l.json", base_case, keep_outputs=True)
    p = kelvor("scan", recipe, "-j", 2, cwd=tmp_path)
    assert p.returncode == 3, p.stderr
    assert f"{scan_dir / name}: is a link" in p.stderr
    assert left_alone(target)


def test_status_and_collect_refuse_a_link_planted_in_a_scan(tmp_path, base_case, binary):
    recipe = write_recipe(tmp_path / "c.json", base_case)
    assert kelvor("scan", recipe, cwd=tmp_path).returncode == 0
    target = outside(tmp_path)
    shutil.rmtree(tmp_path / "c.scan" / "runs", ignore_errors=True)
    (tmp_path / "c.scan" / "runs").symlink_to(target)
    for action in ("status", "collect", "export"):
        p = kelvor("scan", action, tmp_path / "c.scan", cwd=tmp_path)
        assert p.returncode == 3 and "runs: is a link" in p.stderr, (action, p.stderr)
    assert left_alone(target)


def run_worker(scan_dir: Path, *args):
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    return subprocess.run([sys.executable, "-m", "kelvor.scan.chunk", str(scan_dir), *args],
                          env=env, capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("name,scratch", [
    ("runs/000001", "auto"),     # an earlier attempt's directory, cleared before the run
    ("runs", "none"),            # where a run works in place
    ("journal", "auto"),         # where the worker's journal goes
])
def test_a_worker_follows_no_link_planted_behind_the_controller(name, scratch, tmp_path,
                                                                 base_case, binary):
    """A link planted after the scan's checks: the worker leaves its runs undone, names the
    link, and neither deletes nor writes anything where it points."""
    target = outside(tmp_path)
    recipe = load_recipe({"case": str(base_case), "hours": 24, "grid": {"light": [0.0, 0.1]}})
    s = Scan.create(recipe, tmp_path / "w.scan", binary)
    (s.dir / name).parent.mkdir(exist_ok=True)
    shutil.rmtree(s.dir / name, ignore_errors=True)  # the journal folder a scan begins with
    (s.dir / name).symlink_to(target)
    p = run_worker(s.dir, "0", "1", "--scratch", scratch)
    assert p.returncode == 75, p.stderr
    assert f"{s.dir / name}: is a link" in p.stderr
    assert left_alone(target)


# -- names as data: the job script's shell ------------------------------------------------------

SHELL_TEXT = st.text(st.characters(blacklist_characters="\0/", blacklist_categories=("Cs",)),
                     min_size=1).filter(lambda t: t not in (".", ".."))


@settings(max_examples=150, deadline=None, database=None)
@given(name=SHELL_TEXT)
def test_the_job_script_hands_any_name_to_its_worker_unchanged(name):
    """The script's variables, read by bash, are the paths and values as they were, whatever
    shell metacharacters they hold; bash runs nothing of them. A scan directory that its
    #SBATCH lines cannot hold makes no script."""
    from kelvor.scan.engines.slurm import SlurmError, TaskResources, script_text
    scan_dir = Path("/nonexistent-scan-root") / name
    if any(c in name for c in "\n\r\\"):
        with pytest.raises(SlurmError, match="give the scan another directory"):
            script_text(scan_dir, "slurm/c.txt", "0-1", TaskResources())
        return
    text = script_text(scan_dir, f"slurm/{name}.txt", "0-1", TaskResources(), scratch=name)
    prelude = text[:text.index("clean_scratch() {")]
    shown = subprocess.run(["bash", "-c", prelude + 'printf "%s\\0" "$KELVOR_SCAN_DIR" '
                            '"$chunks" "$KELVOR_SCRATCH"'], capture_output=True, timeout=30)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.split(b"\0")[:3] == [os.fsencode(p) for p in
                                             (str(scan_dir), f"slurm/{name}.txt", name)]


# -- Slurm --------------------------------------------------------------------------------------

def squeue_ids(cluster) -> str:
    return subprocess.run(["squeue", "-h", "-o", "%F"], capture_output=True, text=True,
                          env=cluster.env).stdout


def wait_gone(cluster, job: str, seconds: float = 120) -> None:
    deadline = time.monotonic() + seconds
    while job in squeue_ids(cluster).split() and time.monotonic() < deadline:
        time.sleep(0.2)


def job_fields(cluster, job: str) -> dict:
    text = subprocess.run(["scontrol", "show", "job", job], capture_output=True, text=True,
                          env=cluster.env).stdout
    return dict(f.split("=", 1) for f in text.split() if "=" in f)


SLURM_NAMES = [
    pytest.param("it's", id="single-quote"),
    pytest.param("$(touch ran) `touch ran`", id="command-substitution"),
    pytest.param("{} %j %x %%", id="braces-and-percent"),
    pytest.param('a "b" c', id="double-quotes-and-spaces"),
]


@pytest.mark.parametrize("name", SLURM_NAMES)
def test_a_scan_directory_name_is_never_code_for_slurm(name, cluster, tmp_path, base_case,
                                                         binary):
    recipe = write_recipe(tmp_path / "r.json", base_case)
    scan_dir = tmp_path / name
    p = kelvor("scan", recipe, "--dir", scan_dir, "--engine", "slurm", "--chunk", 1,
               "--submit-wait", cwd=tmp_path, env=cluster.env)
    assert p.returncode == 0, p.stdout + p.stderr
    assert ok_runs(scan_dir) == ["ok", "ok"]
    assert not (tmp_path / CANARY).exists() and not (scan_dir / CANARY).exists()
    job = p.stdout.split("submitted job array ")[1].split()[0]
    assert sorted(x.name for x in (scan_dir / "slurm").glob("*.out")) == \
        [f"{job}_0.out", f"{job}_1.out"]


@pytest.mark.parametrize("name,what", [("two\nlines", "'\\n'"), ("back\\slash", "'\\\\'")])
def test_a_path_slurm_cannot_take_is_refused(name, what, cluster, tmp_path, base_case, binary):
    recipe = write_recipe(tmp_path / "r.json", base_case)
    p = kelvor("scan", recipe, "--dir", tmp_path / name, "--engine", "slurm", cwd=tmp_path,
               env=cluster.env)
    assert p.returncode == 3, p.stdout + p.stderr
    assert f"holds {what}" in p.stderr and squeue_ids(cluster).strip() == ""


def test_the_job_script_resubmits_by_hand(cluster, tmp_path, base_case, binary, monkeypatch):
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    s = Scan.create(load_recipe({"case": str(base_case), "hours": 24,
                                 "grid": {"light": [0.0, 0.1, 0.2]}}), tmp_path / "h.scan",
                    binary)
    job = s.submit_slurm(chunk=1, throttle=2, sbatch_args=["--hold"])
    subprocess.run(["scancel", job], env=cluster.env, check=True)
    wait_gone(cluster, job)
    # From another folder, with no option: the #SBATCH lines carry the array and where to work;
    # while that array waits, the scan knows it as its own.
    held = subprocess.run(["sbatch", "--parsable", "--hold", str(s.dir / "slurm" / "array.sh")],
                          cwd=tmp_path, env=cluster.env, capture_output=True, text=True,
                          check=True).stdout.strip()
    assert s.arrays() == f"job array {held}: 3 pending"
    with pytest.raises(ScanBusy, match=f"scancel {held}"):
        s.submit_slurm(chunk=1)
    subprocess.run(["scancel", held], env=cluster.env, check=True)
    wait_gone(cluster, held)
    p = subprocess.run(["sbatch", "--parsable", "--wait", str(s.dir / "slurm" / "array.sh")],
                       cwd=tmp_path, env=cluster.env, capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    again = p.stdout.strip()
    assert s.collect() == 3 and ok_runs(s.dir) == ["ok"] * 3
    assert sorted(x.name for x in (s.dir / "slurm").glob(f"{again}_*.out")) == \
        [f"{again}_{i}.out" for i in range(3)]


def test_task_resources_default_and_given(cluster, tmp_path, base_case, binary):
    recipe = write_recipe(tmp_path / "res.json", base_case)
    jobs = []
    for options, expected in [
            ([], ("1", "1-00:00:00", "1G")),
            (["--cpus-per-task", 2, "--time", "00:30:00", "--mem", "200M"],
             ("2", "00:30:00", "200M"))]:
        scan_dir = tmp_path / f"res{len(jobs)}.scan"
        p = kelvor("scan", recipe, "--dir", scan_dir, "--engine", "slurm", *options,
                   "--sbatch-arg=--hold", cwd=tmp_path, env=cluster.env)
        assert p.returncode == 6, p.stdout + p.stderr
        job = p.stdout.split("submitted job array ")[1].split()[0]
        jobs.append(job)
        f = job_fields(cluster, job)
        assert (f["MinCPUsNode"], f["TimeLimit"], f["MinMemoryNode"]) == expected
    subprocess.run(["scancel", *jobs], env=cluster.env, check=True)


def test_a_second_submission_while_one_is_queued_is_refused(cluster, tmp_path, base_case,
                                                             binary):
    recipe = write_recipe(tmp_path / "q.json", base_case, lights=[0.1 * i for i in range(4)])
    scan_dir = tmp_path / "q.scan"
    p = kelvor("scan", recipe, "--engine", "slurm", "--chunk", 2, "--sbatch-arg=--hold",
               cwd=tmp_path, env=cluster.env)
    job = p.stdout.split("submitted job array ")[1].split()[0]
    status = kelvor("scan", "status", scan_dir, cwd=tmp_path, env=cluster.env)
    assert f"job array {job}: 2 pending (squeue)" in status.stdout, status.stdout
    # A second submission, with another cut: refused with the queued job's id.
    p = kelvor("scan", recipe, "--engine", "slurm", "--chunk", 1, cwd=tmp_path, env=cluster.env)
    assert p.returncode == 6 and f"scancel {job}" in p.stderr, p.stdout + p.stderr
    subprocess.run(["scancel", job], env=cluster.env, check=True)
    wait_gone(cluster, job)
    p = kelvor("scan", recipe, "--engine", "slurm", "--chunk", 1, "--submit-wait",
               cwd=tmp_path, env=cluster.env)
    assert p.returncode == 0, p.stdout + p.stderr
    second = p.stdout.split("submitted job array ")[1].split()[0]
    status = kelvor("scan", "status", scan_dir, cwd=tmp_path, env=cluster.env)
    assert "4 runs, 4 ok" in status.stdout
    assert "no job array queued or running (squeue)" in status.stdout
    # Each submission recorded with its own chunk list, the first's as it was cut.
    lines = (scan_dir / "slurm" / "submissions.txt").read_text().splitlines()
    (j1, c1), (j2, c2) = (line.split("\t") for line in lines)
    assert (j1, j2) == (job, second) and c1 != c2
    assert (scan_dir / c1).read_text() == "0 1\n2 3\n"
    assert (scan_dir / c2).read_text() == "0 0\n1 1\n2 2\n3 3\n"


@pytest.mark.parametrize("runs,throttle,tasks", [(40, 8, 8), (10, 16, 10), (3000, 2, 4)])
def test_the_default_cut_gives_the_throttle_its_tasks(runs, throttle, tasks, cluster, tmp_path,
                                                      base_case, binary, monkeypatch):
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    recipe = load_recipe({"case": str(base_case), "hours": 1,
                          "grid": {"light": [i / runs for i in range(runs)]}})
    s = Scan.create(recipe, tmp_path / "t.scan", binary)
    job = s.submit_slurm(throttle=throttle, sbatch_args=["--hold"])
    subprocess.run(["scancel", job], env=cluster.env, check=True)
    script = (s.dir / "slurm" / "array.sh").read_text()
    assert f"#SBATCH --array=0-{tasks - 1}%{throttle}\n" in script


def worker_pids(scan_dir: Path) -> list[int]:
    pids = []
    for entry in Path("/proc").iterdir():
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"kelvor.scan.chunk" in args and str(scan_dir).encode() in args:
            pids.append(int(entry.name))
    return pids


def test_a_killed_workers_scratch_folder_is_removed_by_its_task(cluster, tmp_path, base_case,
                                                                 binary, monkeypatch):
    """A worker killed outright cannot remove its scratch folder: its task's exit trap does,
    and a task's start removes what earlier ones on the node left."""
    monkeypatch.setenv("SLURM_CONF", str(cluster.conf))
    place = tmp_path / "scratch"
    place.mkdir()
    (place / "kelvor-scan-leftover").mkdir()      # a folder no worker holds any more
    recipe = load_recipe({"case": str(base_case), "hours": 4800, "outputs": ["MnPo"],
                          "grid": {"light": [0.0, 0.1]}})
    s = Scan.create(recipe, tmp_path / "k.scan", binary)
    job = s.submit_slurm(chunk=2, scratch=str(place))
    try:
        deadline = time.monotonic() + 120
        ours = []
        while len(ours) != 1 or (place / "kelvor-scan-leftover").exists():
            assert time.monotonic() < deadline, "the task's worker made no scratch folder"
            time.sleep(0.05)
            ours = [p for p in place.iterdir() if p.name.startswith("kelvor-scan-")]
        assert worker_pids(s.dir)
        for pid in worker_pids(s.dir):
            os.kill(pid, signal.SIGKILL)
        wait_gone(cluster, job)
    finally:
        subprocess.run(["scancel", job], env=cluster.env)
    assert list(place.iterdir()) == []
