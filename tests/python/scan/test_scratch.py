"""Runs in scratch folders: where they go, that a scan's directory ends up as with runs in place,
that killed workers' folders are removed, and the worker's own ways of starting the binary and
reading what it left."""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pytest

from kelvor.errors import KelvorError, ResultError
from kelvor.result import Result
from kelvor.scan import run_scan
import kelvor.scan.inputs as scan_inputs
import kelvor.scan.outputs as scan_outputs
import kelvor.scan.process as scan_process
from kelvor.scan import runner, scratch

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


@pytest.fixture
def memory_folder():
    path = Path(tempfile.mkdtemp(prefix="kelvor-test-", dir="/dev/shm"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def mount_table_type(path):
    """The type of the file system at ``path`` as findmnt tells it (the top mount); the test is
    skipped, with the reason, where findmnt has no answer (not installed, or a build root whose
    mount table does not hold its own root)."""
    try:
        proc = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path],
                              capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("findmnt is not installed")
    answer = proc.stdout.split()
    if proc.returncode != 0 or not answer:
        said = proc.stderr.strip()
        pytest.skip(f"findmnt has no answer for {path} here (exit {proc.returncode})"
                    + (f": {said}" if said else ""))
    return answer[-1]


@pytest.mark.parametrize("path", ["/", "/dev/shm", "/proc/self"])
def test_file_system_type_agrees_with_the_mount_table_tool(path):
    assert scratch.file_system_type(Path(path)) == mount_table_type(path)


def test_the_place_follows_the_setting_the_environment_and_the_scan_directory(
        tmp_path, memory_folder, monkeypatch):
    if mount_table_type("/dev/shm") not in scratch.MEMORY_FILE_SYSTEMS:
        pytest.skip("/dev/shm is not a memory file system here")
    monkeypatch.delenv(scratch.SCRATCH_ENV, raising=False)
    on_disk = scratch.file_system_type(tmp_path) not in scratch.MEMORY_FILE_SYSTEMS
    assert scratch.choose_place(None, tmp_path) == (Path("/dev/shm") if on_disk else None)
    assert scratch.choose_place("auto", memory_folder) is None  # already in memory
    assert scratch.choose_place("none", tmp_path) is None
    assert scratch.choose_place(str(memory_folder), tmp_path) == memory_folder
    monkeypatch.setenv(scratch.SCRATCH_ENV, "none")
    assert scratch.choose_place(None, tmp_path) is None
    assert scratch.choose_place(str(memory_folder), tmp_path) == memory_folder


HOLD_FOLDER = """
import sys, time
from pathlib import Path
from kelvor.scan.scratch import ScratchFolder
folder = ScratchFolder.open(Path(sys.argv[1]))
print(folder.path, flush=True)
time.sleep(60)
"""


def hold_folder(place):
    proc = subprocess.Popen([sys.executable, "-c", HOLD_FOLDER, str(place)],
                            env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
                            stdout=subprocess.PIPE, text=True)
    return proc, Path(proc.stdout.readline().strip())


def test_folders_of_killed_workers_are_removed_and_those_of_live_ones_kept(memory_folder):
    """Also a folder still being made by a worker just started (unlocked for a moment under its
    first name) is kept, unless it is old enough that its worker can only have died."""
    killed, killed_path = hold_folder(memory_folder)
    live, live_path = hold_folder(memory_folder)
    being_made = memory_folder / (scratch.NEW_FOLDER_PREFIX + "a")
    abandoned_new = memory_folder / (scratch.NEW_FOLDER_PREFIX + "b")
    being_made.mkdir()
    abandoned_new.mkdir()
    old = time.time() - 2 * scratch.NEW_FOLDER_LIFE
    os.utime(abandoned_new, (old, old))
    try:
        (killed_path / "run" / "Data.txt").write_text("1\n")
        killed.send_signal(signal.SIGKILL)
        killed.wait()
        assert killed_path.is_dir()
        mine = scratch.ScratchFolder.open(memory_folder)
        assert not killed_path.exists() and live_path.is_dir()
        assert mine.path.parent == memory_folder and mine.run.is_dir()
        assert mine.path.name.startswith(scratch.FOLDER_PREFIX)
        mine.close()
        assert sorted(memory_folder.iterdir()) == sorted([live_path, being_made])
    finally:
        live.kill()
        live.wait()


def scan_recipe(base_case):
    # Two runs that fail in the simulator (an unknown solver; the limit-cycle search without
    # its NMax setting), two that run.
    return {"case": str(base_case), "hours": 96, "outputs": ["MnPo", "Po"],
            "sets": [{"light": 0.05}, {"setting.solver": "bogus"}, {"setting.solver": "bvp4c"},
                     {"light": 0.0, "schedule": "DD"}]}


def folder_contents(scan_dir):
    return {str(p.relative_to(scan_dir)): p.read_bytes() for p in sorted(scan_dir.glob("runs/*/*"))}


@pytest.mark.parametrize("place,keep", [("memory", True), ("missing", True), ("a file", True),
                                        ("memory", False)])
def test_a_scan_in_scratch_leaves_what_runs_in_place_leave(tmp_path, base_case, binary,
                                                           memory_folder, place, keep):
    """The same scan in place and in scratch folders (or, when the place cannot be used, in
    place after all): the same rows, and the same files in each run's directory, with the
    outputs of the runs that went well kept or not."""
    recipe = {**scan_recipe(base_case), "keep_outputs": keep}
    reference = run_scan(recipe, tmp_path / "in_place.scan", jobs=2, scratch="none")
    given = {"memory": memory_folder, "missing": memory_folder / "no" / "such",
             "a file": memory_folder / "file"}[place]
    if place == "a file":
        given.write_text("")
    s = run_scan(recipe, tmp_path / "scratch.scan", jobs=2, scratch=str(given))
    with s.db() as db, reference.db() as ref:
        assert db.rows() == ref.rows()
        assert db.counts() == {"planned": 4, "ok": 2, "failed": 2, "pending": 0}
    mine, theirs = folder_contents(s.dir), folder_contents(reference.dir)
    assert mine.keys() == theirs.keys() and ("runs/000000/Time.txt" in mine) == keep
    assert "runs/000001/ReturnMsg.txt" in mine  # a failed run's files are always kept
    assert mine == theirs
    left = sorted(memory_folder.iterdir())
    assert left == ([given] if place == "a file" else [])


@pytest.mark.parametrize("holder", ["another worker", "a binary left running"])
def test_a_run_held_by_another_worker_or_a_binary_left_running_is_left(tmp_path, holder):
    """A run that another worker holds, or whose directory a binary left running by a killed
    worker still works in, is left alone, its files untouched, by a worker of either kind;
    once the holder lets go, the run is taken (and what it left removed first)."""
    from kelvor.scan import journal, worker
    rd = tmp_path / "runs" / "000007"
    rd.mkdir(parents=True)
    (rd / "Data.txt").write_text("left by the earlier attempt\n")
    if holder == "another worker":
        other = journal.RunLocks(tmp_path)
        assert other.try_lock(7, 7)
    else:  # a binary locks the directory it works in
        other_fd = os.open(rd, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(other_fd, fcntl.LOCK_EX)
    locks = journal.RunLocks(tmp_path)
    chunk = worker.Chunk(tmp_path, 0, 9, locks)
    assert chunk.may_have_directory(7)

    def may_run():
        if not chunk.take(7):
            return False
        try:
            return worker.earlier_attempt_removed(str(rd))
        finally:
            chunk.give_back(7)

    assert not may_run() and (rd / "Data.txt").exists()
    assert chunk.take(6)  # the others are free
    chunk.give_back(6)
    if holder == "another worker":
        other.close()
        assert not chunk.whole  # the chunk was not free when it was taken
    else:
        os.close(other_fd)
    assert may_run() and not rd.exists()


def test_a_worker_imports_its_modules_compiled_from_the_scans_cache(tmp_path):
    """With bytecode never written (as here), the scan puts a compiled copy of every module a
    worker imports at its start into its own cache, each valid for its source as it is (so
    none is compiled by a worker); a worker takes them from there, and what it imports
    afterwards (NumPy, for the analysis) from its usual place again. A source changed since
    gets a fresh copy at the next fill."""
    from kelvor.scan import bytecode
    bytecode.fill(tmp_path)
    script = ("import sys; before = set(sys.modules); "
              "from kelvor.scan.bytecode import import_worker, cache_path, valid_for; "
              "import_worker(); import runpy; "
              "missing = [m.__file__ for m in list(sys.modules.values()) "
              "           if (getattr(m, '__file__', None) or '').endswith('.py') and "
              "           not valid_for(cache_path(m.__file__, sys.argv[1]), m.__file__)]; "
              "import numpy, kelvor.scan.runner as r; "
              "print(r.__cached__); print(numpy.__cached__); print(sys.pycache_prefix); "
              "print(missing)")
    env = {**os.environ, **bytecode.worker_environment(tmp_path), "PYTHONPATH": str(PYTHON_DIR),
           "PYTHONDONTWRITEBYTECODE": "1"}
    cache = bytecode.cache_dir(tmp_path)
    ran = subprocess.run([sys.executable, "-c", script, str(cache)], env=env,
                         capture_output=True, text=True, check=True)
    runner_cache, numpy_cache, prefix_after, missing = ran.stdout.splitlines()
    assert runner_cache.startswith(str(cache)) and Path(runner_cache).is_file()
    assert not numpy_cache.startswith(str(cache)) and prefix_after == "None"
    assert missing == "[]"
    # A module whose source changes (here: its time) is compiled afresh at the next fill.
    source = str(PYTHON_DIR / "kelvor" / "scan" / "runner.py")
    copy = bytecode.cache_path(source, str(cache))
    assert bytecode.valid_for(copy, source)
    stat = os.stat(source)
    with open(copy, "r+b") as f:  # as if compiled from a source of another time
        f.seek(8)
        f.write((int(stat.st_mtime) - 10).to_bytes(4, "little"))
    assert not bytecode.valid_for(copy, source)
    bytecode.fill(tmp_path)
    assert bytecode.valid_for(copy, source)


def light_rows(text):
    return [tuple(float(x) for x in line.split()) for line in text.splitlines()]


def test_a_workers_runs_get_their_own_inputs_from_the_case_it_makes_once(base_case):
    """The worker's template of the case gives each run the texts that its own case, made
    afresh from the base case, would write: runs that change a parameter, a state or a
    setting leave the template as it was for the runs after them, and a light at another
    level is the base schedule's with that value in its lit rows."""
    from kelvor import Case
    desc = {"case": str(base_case), "hours": 24, "outputs": ["MnPo", "Po"],
            "fixed": {"state.MnPo": 0.3}}

    def afresh(values, light=None, hours=24.0):
        case = Case.from_dir(base_case)
        case.states["MnPo"] = 0.3
        for name, value in values.items():
            kind, _, key = name.partition(".")
            {"param": case.params, "state": case.states}.get(kind, {})[key] = value
            if kind == "setting":
                case.settings[key] = value
        case.set_outputs(["MnPo", "Po"])
        texts = case.input_texts(hours)
        if light is not None:
            texts["LD.txt"] = light
        return texts

    maker = scan_inputs.InputMaker()
    base_rows = light_rows(afresh({})["LD.txt"])
    for inputs, hours in [({"param.tmc": 0.5}, 24), ({"light": 0.07}, 24), ({}, 24),
                          ({"state.Po": 2.0, "light": 0.0}, 24), ({"light": -0.0}, 24),
                          ({"setting.relt": "1e-7"}, 24), ({"light": 1e-300}, 24),
                          ({"hours": 48, "light": 0.02}, 48)]:
        case, got_hours, texts = maker.run_inputs(desc, inputs)
        assert got_hours == hours
        own = {k: v for k, v in inputs.items() if k not in ("light", "hours")}
        expected = afresh(own, hours=hours)
        assert {k: v for k, v in texts.items() if k != "LD.txt"} == \
            {k: v for k, v in expected.items() if k != "LD.txt"}, inputs
        level = inputs.get("light")
        rows = light_rows(texts["LD.txt"])
        if level is None:
            assert rows == base_rows
        else:
            assert rows == [(t, level if v > 0 else 0.0) for t, v in base_rows]
            lit = [line.split()[1] for line, (_, v) in
                   zip(texts["LD.txt"].splitlines(), base_rows) if v > 0]
            assert set(lit) == {repr(float(level))}  # -0.0 stays -0.0
        assert texts["LD.txt"] == case.light_text(hours)


def test_the_lean_reader_agrees_with_the_full_one(tmp_path, base_case, binary):
    maker = scan_inputs.InputMaker()
    case, hours = maker.case_for({"case": str(base_case), "hours": 48,
                                   "outputs": ["MnPo", "Po", "G"]}, {"light": 0.05})
    maker.write_inputs(case.input_texts(hours), tmp_path, tmp_path / "shared")
    subprocess.run([binary, case.model, "48"], cwd=tmp_path, check=True, capture_output=True)
    lean = scan_outputs.read_outputs(tmp_path, case)
    full = Result.read(tmp_path, model=case.model, names=case.names)
    assert len(lean) > 100 and np.array_equal(lean.times, full.times)
    assert np.array_equal(lean.data, full.data) and lean.labels == full.labels
    assert lean.schedule is case.light


@pytest.mark.parametrize("name,text,message", [
    ("Data.txt", None, "Data.txt: cannot be read"),
    ("Data.txt", "0.1\t0.2\t0.3\t\n" * 4 + "0.1\t0.2\t\n", "Data.txt: 14 numbers on 5 lines"),
    ("Data.txt", "0.1\t0.2\t0.3\t\n" * 4 + "0.1\tx\t0.3\t\n", "Data.txt: not a table of numbers"),
    ("Data.txt", "0.1\t0.2\t0.3\t\n" * 4, "Data.txt: 4 rows but Time.txt has 5"),
    ("LD.txt", "0.05\n" * 6, "LD.txt: 6 rows but Time.txt has 5"),
])
def test_the_lean_reader_names_a_file_at_fault(tmp_path, base_case, name, text, message):
    case, _ = scan_inputs.InputMaker().case_for({"case": str(base_case), "hours": 1,
                               "outputs": ["MnPo", "Po", "G"]}, {})
    (tmp_path / "Time.txt").write_text("".join(f"{0.1 * i:f}\n" for i in range(5)))
    (tmp_path / "Data.txt").write_text("0.1\t0.2\t0.3\t\n" * 5)
    (tmp_path / "LD.txt").write_text("0.05\n" * 5)
    if text is None:
        (tmp_path / name).unlink()
    else:
        (tmp_path / name).write_text(text)
    with pytest.raises(ResultError, match=message):
        scan_outputs.read_outputs(tmp_path, case)


@pytest.mark.parametrize("script,timeout,returncode,stderr,timed_out", [
    ("pwd >&2; exit 4", None, 4, "{work}\n", False),
    ("head -c 300000 /dev/zero | tr '\\0' e >&2", None, 0, "e" * 300000, False),
    ("kill -TERM $$", None, -signal.SIGTERM, "", False),
    ("exec sleep 30", 0.2, -signal.SIGKILL, "", True),
], ids=["in its directory", "a long standard error", "ended by a signal", "timed out"])
def test_the_binary_is_started_in_its_directory_and_waited_for(tmp_path, script, timeout,
                                                                returncode, stderr, timed_out):
    start = time.monotonic()
    ended = scan_process.Spawner().run_binary(["/bin/sh", "-c", script], tmp_path, timeout)
    assert (ended.returncode, ended.timed_out) == (returncode, timed_out)
    assert ended.stderr.decode() == stderr.format(work=os.path.realpath(tmp_path))
    assert time.monotonic() - start < 10 and os.getcwd() != str(tmp_path)


def test_the_binary_cpu_time_is_its_own(tmp_path):
    """A child that spins for 0.3 s of CPU is accounted its own CPU time, not this process's:
    what the child itself counted just before it ended (its user and system time since it
    started), and no more than its exit can add. Both are the one process's counts, so a loaded
    machine cannot make them differ."""
    spin = ("import resource, sys, time\n"
            "while time.process_time() < 0.3: pass\n"
            "r = resource.getrusage(resource.RUSAGE_SELF)\n"
            "sys.stderr.write(repr(r.ru_utime + r.ru_stime))\n")
    ended = scan_process.Spawner().run_binary([sys.executable, "-c", spin], tmp_path, None)
    counted = float(ended.stderr.decode())
    assert counted >= 0.29  # the kernel counts in ticks of up to 10 ms
    assert counted <= ended.cpu_seconds <= counted + 0.05


@pytest.mark.parametrize("hours,inputs,options,refused", [
    (24, {"light": 0.05}, {}, "MnPo: too few rows after 60 h to analyse"),  # DD from 12 h
    (24, {"schedule": "DD"}, {}, "MnPo: too few rows after 48 h to analyse"),
    (72, {"schedule": "DD"}, {}, None),
    (24, {"schedule": "DD"}, {"settle": 6}, None),
    (96, {"light": 0.05}, {}, None),  # a light cycle to the end: its peaks decide
    (24, {"schedule": "DD"}, {"start": 2}, None),  # a window of its own
])
def test_a_run_is_refused_unread_only_as_the_full_analysis_refuses_it(
        tmp_path, base_case, binary, hours, inputs, options, refused):
    desc = {"case": str(base_case), "hours": hours, "outputs": ["MnPo", "Po"],
            "analysis": options}
    maker = scan_inputs.InputMaker()
    case, hours = maker.case_for(desc, inputs)
    maker.write_inputs(case.input_texts(hours), tmp_path, tmp_path / "shared")
    subprocess.run([binary, case.model, str(hours)], cwd=tmp_path, check=True,
                   capture_output=True)
    outputs = scan_outputs.check_outputs(tmp_path, case)
    assert runner.analysis_refusal(outputs, case, desc, maker.template_of(desc)) == refused
    if refused is not None:
        with pytest.raises(KelvorError) as full:
            runner.analysis_of(scan_outputs.read_outputs(tmp_path, case), desc)
        assert str(full.value) == refused


@pytest.mark.parametrize("name,text,message", [
    ("Time.txt", "0.0\n0.1\nx\n", "Time.txt: not a table of numbers"),
    ("Data.txt", "0.1\t0.2\t0.3\t\n" * 3 + "0.1\t0.2\t0.3", "Data.txt: 4 rows but Time.txt"),
    ("Data.txt", "0.1\t0.2\t0.3\t\n" * 4 + "0.1\t0.2\t0.3\t0.4\t\n",
     "Data.txt: 16 numbers on 5 lines"),
    ("Temp.txt", "20 20\n" * 4, "Temp.txt: 4 rows but Time.txt has 5"),
])
def test_the_outputs_are_checked_without_being_parsed(tmp_path, base_case, name, text, message):
    """A run cut short, or a row too wide, is found by counting lines and reading the last
    row, the same faults as the full reader finds."""
    case, _ = scan_inputs.InputMaker().case_for({"case": str(base_case), "hours": 1,
                               "outputs": ["MnPo", "Po", "G"]}, {})
    (tmp_path / "Time.txt").write_text("".join(f"{0.1 * i:f}\n" for i in range(5)))
    (tmp_path / "Data.txt").write_text("0.1\t0.2\t0.3\t\n" * 5)
    assert scan_outputs.check_outputs(tmp_path, case).last_time == pytest.approx(0.4)
    (tmp_path / name).write_text(text)
    with pytest.raises(ResultError, match=message):
        scan_outputs.check_outputs(tmp_path, case)
    with pytest.raises(ResultError, match=message):
        scan_outputs.read_outputs(tmp_path, case)


def test_a_worker_runs_a_run_too_short_to_analyse_without_numpy(tmp_path, base_case, binary):
    """NumPy, most of a worker's start, is imported only when a run is analysed."""
    script = f"""
import sys
from pathlib import Path
from kelvor.scan import runner, worker
desc = {{"case": {str(base_case)!r}, "hours": 24, "outputs": ["MnPo"], "binary": {binary!r}}}
work = Path({str(tmp_path)!r})
out = runner.Runner().perform_run(desc, {{"light": 0.05, "param.tmc": 0.5}}, work, work / "shared")
print(out.status, out.message, "numpy" in sys.modules)
"""
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)})
    assert ran.stdout.split(None, 1) == ["ok", "analysis: MnPo: too few rows after 60 h to "
                                         "analyse False\n"]


@pytest.mark.parametrize("cut", [
    "head -n 3 Data.txt > cut && mv cut Data.txt",      # the recorded columns cut short
    "sed -i '$ s/.*/0.1-/' Time.txt",                  # a last time that is not a number
    "echo 0.05 >> LD.txt",                              # a row too many in the light applied
])
def test_a_run_that_says_it_went_well_but_left_broken_outputs_failed(
        tmp_path, base_case, binary, cut):
    """The real program, followed by a fault in what it left (as a full disk would leave it),
    while its exit status says all went well: the run is recorded as failed, never as ok."""
    wrapper = tmp_path / "kelvor_03_then_fault"
    wrapper.write_text(f'#!/bin/sh\n{binary} "$@" || exit $?\n{cut}\n')
    wrapper.chmod(0o755)
    work = tmp_path / "run"
    work.mkdir()
    desc = {"case": str(base_case), "hours": 24, "outputs": ["MnPo"], "binary": str(wrapper)}
    run = runner.Runner()
    out = run.perform_run(desc, {"light": 0.05}, work, tmp_path / "shared")
    assert (out.status, out.interrupted) == ("failed", False)
    assert out.message.startswith("outputs not usable: ")
    intact = dict(desc, binary=binary)
    shutil.rmtree(work)
    work.mkdir()
    assert run.perform_run(intact, {"light": 0.05}, work, tmp_path / "shared").status == "ok"


def test_optional_outputs_that_are_not_files_are_passed_over(tmp_path, base_case):
    case, _ = scan_inputs.InputMaker().case_for(
        {"case": str(base_case), "hours": 1, "outputs": ["MnPo"]}, {})
    (tmp_path / "Time.txt").write_text("0.0\n0.5\n")
    (tmp_path / "Data.txt").write_text("1.0\t\n2.0\t\n")
    (tmp_path / "LD.txt").mkdir()
    assert scan_outputs.check_outputs(tmp_path, case).rows == 2
    (tmp_path / "Data.txt").unlink()
    with pytest.raises(ResultError, match="Data.txt: cannot be read"):
        scan_outputs.check_outputs(tmp_path, case)


def test_a_file_is_read_whole_whatever_its_size(tmp_path):
    """A file that fits the first read, fills it exactly, or outgrows it several times is
    read on to its end; a shorter one read after a longer one holds only its own bytes."""
    from kelvor.scan.layout import READ_AT_ONCE, read_whole
    rng = np.random.default_rng(7)
    for size in (0, 1, READ_AT_ONCE - 1, READ_AT_ONCE, READ_AT_ONCE + 1, 3 * READ_AT_ONCE + 5,
                 3):
        data = rng.integers(0, 256, size, dtype=np.uint8).tobytes()
        path = tmp_path / f"file{size}"
        path.write_bytes(data)
        assert read_whole(path) == data
    with pytest.raises(FileNotFoundError):
        read_whole(tmp_path / "missing")


@pytest.mark.parametrize("argv", [
    ["/scans/a", "0", "9"],
    ["/scans/a", "3", "-1", "--no-db"],
    ["--scratch", "none", "/scans/a", "5", "7"],
    ["/scans/a", "--scratch=/dev/shm", "5", "7", "--no-db"],
])
def test_the_workers_own_reading_of_its_arguments_agrees_with_argparse(argv):
    from kelvor.scan import worker
    assert worker.plain_arguments(argv) == worker.parsed_arguments(argv)


@pytest.mark.parametrize("argv", [["--help"], ["/scans/a", "0"], ["/scans/a", "0", "x"],
                                  ["/scans/a", "0", "9", "--scratch"], ["/s", "0", "9", "-q"]])
def test_command_lines_out_of_the_ordinary_are_left_to_argparse(argv):
    from kelvor.scan import worker
    assert worker.plain_arguments(argv) is None
