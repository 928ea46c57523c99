"""A scan whose workers run in-process records what the process per run records: the same rows
(ok runs with their analysis, the program's failures with its message, the analysis's refusal,
the timeout), the same export, and the same files left in the scan directory, in place and in
scratch folders, with the outputs kept or not."""
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from kelvor.errors import ResultError
from kelvor.scan import Scan, ScanError, load_recipe
from kelvor.scan.inprocess_runner import finite_tables, module_found
from kelvor.scan.journal import read_finished

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


def every_kind_of_run(base_case, keep):
    return {"case": str(base_case), "hours": 240, "outputs": ["MnPo", "Po"],
            "keep_outputs": keep, "timeout": 1, "analysis": {"events": "MnPo"},
            "sets": [
                {"light": 0.0},                              # free-running, analysed
                {"light": 0.05},                             # entrained by the case's LD
                {"ld.period": 22.0, "light": 0.04},          # a light cycle of its own
                {"param.tmc": 0.45},                         # an input file of its own
                {"state.MnPo": 0.2, "hours": 96},
                {"setting.solver": "bogus"},                 # the program's own failure
                {"setting.solver": "ode15s", "light": 0.0},
                {"hours": 12},                               # too short for the analysis
                {"param.tmc": -50.0},                        # fails in the integration
                {"hours": 1e6},                              # stopped by the timeout
                {"setting.solver": "bvp4c"},                 # fails further on in its inputs
            ]}


def run_files(scan_dir):
    return {str(p.relative_to(scan_dir)): p.read_bytes()
            for p in sorted(Path(scan_dir).glob("runs/*/*"))}


def export_of(scan):
    out = io.StringIO()
    scan.export(out)
    return out.getvalue()


needs_module = pytest.mark.skipif(not module_found(), reason="no extension module kelvor._core")


@needs_module
@pytest.mark.parametrize("scratch,keep", [("none", True), ("auto", False), ("auto", True)],
                         ids=["in place, kept", "scratch", "scratch, kept"])
def test_in_process_scan_records_what_the_process_path_records(tmp_path, base_case, binary,
                                                               scratch, keep):
    recipe = load_recipe(every_kind_of_run(base_case, keep))
    scans = {}
    for runner in ("process", "inprocess"):
        s = Scan.create(recipe, tmp_path / f"{runner}.scan", binary)
        counts = s.run_local(jobs=2, chunk=3, scratch=scratch, runner=runner)
        assert counts["pending"] == 0
        assert json.loads((s.dir / "scan.json").read_text())["runner"] == runner
        scans[runner] = s
    process, inprocess = scans["process"], scans["inprocess"]
    with process.db() as db:
        rows = db.rows()
    statuses = [r[2] for r in rows]
    messages = [r[3] for r in rows]
    assert statuses.count("failed") == 4 and statuses.count("ok") == 7
    assert 'Unknown solver "bogus"' in messages[5]
    assert messages[7].startswith("analysis:") and messages[9].startswith("no result within 1 s")
    assert "step size fell below" in messages[8] and "NMax" in messages[10]
    analysed = [json.loads(r[7]) for r in rows if r[7]]
    assert len(analysed) == 6 and all(a["events"] for a in analysed)
    with inprocess.db() as db:
        assert db.rows() == rows
    assert export_of(inprocess) == export_of(process)
    # The program killed at the timeout leaves the parts of files it was writing; the run
    # stopped in-process leaves none.
    timed_out = "runs/000009/"
    files = run_files(inprocess.dir)
    assert not [f for f in files if f.startswith(timed_out)]
    assert files == {f: b for f, b in run_files(process.dir).items()
                     if not f.startswith(timed_out)}
    assert ("runs/000000/Data.txt" in files) == keep
    assert files["runs/000005/ReturnMsg.txt"].decode() == messages[5]


@needs_module
def test_the_runner_is_chosen_said_and_changed_on_resume(tmp_path, base_case, binary):
    recipe = {"case": str(base_case), "hours": 24, "grid": {"light": [0.01, 0.02, 0.03, 0.04]}}
    recipe_file = tmp_path / "r.json"
    recipe_file.write_text(json.dumps(recipe))
    scan_dir = tmp_path / "r.scan"

    def scan(*options):
        return subprocess.run(
            [sys.executable, "-m", "kelvor", "scan", str(recipe_file), "--dir", str(scan_dir),
             "-j", "2", "--no-bar", *options],
            env={**os.environ, "PYTHONPATH": str(PYTHON_DIR), "KELVOR_BINARY": binary},
            capture_output=True, text=True, timeout=120)

    first = scan()
    assert first.returncode == 0, first.stderr
    assert Scan(scan_dir).runner == "inprocess"  # the default where the module is found
    # A scan resumed with the other runner is the same scan: nothing is run again.
    again = scan("--runner", "process")
    assert again.returncode == 0, again.stderr
    assert Scan(scan_dir).runner == "process"
    assert "4 runs, 4 ok" in again.stdout
    bad = scan("--runner", "threads")
    assert bad.returncode == 2 and "--runner" in bad.stderr


def test_in_process_asked_for_without_the_module_is_refused(tmp_path, base_case):
    fake = tmp_path / "bin" / "kelvor_03"  # a program with no module beside it
    fake.parent.mkdir()
    fake.write_text("#!/bin/sh\nexit 1\n")
    fake.chmod(0o755)
    names = Path(os.environ.get("KELVOR_NAMES", "")) if os.environ.get("KELVOR_NAMES") else None
    if names is None or not names.is_file():
        pytest.skip("the names file is given by CTest")
    (fake.parent / "names.json").write_bytes(names.read_bytes())
    s = Scan.create(load_recipe({"case": str(base_case), "hours": 1, "grid": {"light": [0.1]}}),
                    tmp_path / "x.scan", str(fake))
    with pytest.raises(ScanError, match="kelvor._core is not beside"):
        s.run_local(jobs=1, runner="inprocess")


class FakeNames:
    def label(self, code):
        return {7: "MnPo", 9: "Po"}[code]


class FakeCase:
    outputs = [7, 9]
    names = FakeNames()


class FakeMember:
    def __init__(self, tables):
        self.tables = tables

    def table(self, which):
        return self.tables.get(which)


class FakeCore:
    """The program's "%f" text of a value, as C's printf makes it."""
    def format_table(self, values, separator):
        return b"".join(b"%f\t" % v for v in np.ravel(values))


@pytest.mark.parametrize("kind,row,column,value,said", [
    ("data", 2, 1, np.nan, "Data.txt: nan at row 3, column 2 (Po): not a finite number"),
    ("data", 0, 0, -np.inf, "Data.txt: -inf at row 1, column 1 (MnPo): not a finite number"),
    ("time", 4, 0, np.inf, "Time.txt: inf at row 5, column 1: not a finite number"),
    ("light", 1, 0, np.nan, "LD.txt: nan at row 2, column 1: not a finite number"),
])
def test_a_table_with_a_number_not_finite_is_refused_naming_row_and_column(kind, row, column,
                                                                            value, said):
    tables = {"time": np.arange(6.0).reshape(6, 1), "data": np.ones((6, 2)),
              "light": np.zeros((6, 1))}
    tables[kind][row, column] = value
    with pytest.raises(ResultError) as e:
        finite_tables(FakeMember(tables), FakeCase(), FakeCore())
    assert str(e.value) == said
    # the first such number is named when there are several
    tables[kind][-1, 0] = np.nan
    with pytest.raises(ResultError, match=f"row {row + 1},"):
        finite_tables(FakeMember(tables), FakeCase(), FakeCore())


def test_finite_tables_pass_as_they_are():
    tables = {"time": np.arange(3.0).reshape(3, 1), "data": np.full((3, 2), 1e300)}
    got = finite_tables(FakeMember(tables), FakeCase(), FakeCore())
    assert set(got) == {"time", "data"} and got["data"] is tables["data"]


@needs_module
def test_in_process_runs_whose_surroundings_fail_are_left_undone(tmp_path, base_case, binary,
                                                                  small_disk):
    """A disk too small for the runs' files, then the case's file missing: the runs stay
    undone with the reason, and run once the machine is mended, as on the process path."""
    from kelvor.scan import worker
    case = tmp_path / "case"
    shutil.copytree(base_case, case)
    recipe = {"case": str(case), "hours": 240, "outputs": ["MnPo"],
              "sets": [{"light": 0.04 + 0.001 * i} for i in range(3)]}
    s = Scan.create(load_recipe(recipe), tmp_path / "full.scan", binary)
    s.use_runner("inprocess")
    with small_disk() as place:
        assert worker.run_chunk(s.dir, 0, 2, scratch_setting=str(place)) == \
            worker.EXIT_LEFT_UNDONE
    assert read_finished(s.dir) == {}
    assert "No space left on device" in s.status()["undone"][0]["reason"]
    (case / "States.txt").rename(tmp_path / "States.txt")
    assert worker.run_chunk(s.dir, 0, 2) == worker.EXIT_LEFT_UNDONE
    assert "States.txt" in s.status()["undone"][-1]["reason"] and read_finished(s.dir) == {}
    (tmp_path / "States.txt").rename(case / "States.txt")
    assert worker.run_chunk(s.dir, 0, 2) == 0
    assert sorted(r["status"] for r in read_finished(s.dir).values()) == ["ok"] * 3


@needs_module
def test_an_in_process_worker_stopped_by_sigterm_stops_its_run_and_cleans_up(tmp_path,
                                                                             base_case, binary):
    """The worker's stop reaches the run solving on its thread: it ends at once, the rows of
    the runs before it are written, the scratch folder removed, the chunk left undone."""
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    recipe = {"case": str(base_case), "hours": 24, "outputs": ["MnPo"],
              "sets": [{"light": 0.05}, {"light": 0.06}, {"hours": 1e6}, {"light": 0.07}]}
    s = Scan.create(load_recipe(recipe), tmp_path / "stopped.scan", binary)
    s.use_runner("inprocess")
    worker = subprocess.Popen(
        [sys.executable, "-m", "kelvor.scan.chunk", str(s.dir), "0", "3",
         "--scratch", str(scratch)],
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)}, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while 1 not in read_finished(s.dir) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)  # into the long run
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
    assert worker.returncode == 75, err.decode()
    assert list(scratch.iterdir()) == []
    with s.db() as db:
        assert [r[0] for r in db.rows()] == [0, 1]
    assert sorted(read_finished(s.dir)) == [0, 1]
