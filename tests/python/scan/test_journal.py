"""The journals of finished runs and the locks on runs: what counts as a record, which runs a
worker takes, and the results that a scan of an earlier layout left in its runs' directories."""
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from kelvor.scan import Scan, load_recipe, worker
from kelvor.scan.journal import JOURNAL_DIR, JournalWriter, RunLocks, read_finished

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


def write_journal(scan_dir, name, text):
    folder = Path(scan_dir, JOURNAL_DIR)
    folder.mkdir(exist_ok=True)
    (folder / name).write_bytes(text)


def outcome(run_id, **fields):
    return {"run_id": run_id, "inputs": {}, "status": "ok", **fields}


def line(run_id, **fields):
    return f"{run_id}\t{json.dumps(outcome(run_id, **fields))}\n".encode()


@pytest.mark.parametrize("text,first,last,expected", [
    # whole lines count; what follows the last line end was cut short by its writer's death
    (line(3, m="a") + line(4, m="b"), 0, None, {3: "a", 4: "b"}),
    (line(3, m="a") + line(4, m="b")[:-1], 0, None, {3: "a"}),
    (line(3, m="a") + line(4, m="b")[:20], 0, None, {3: "a"}),
    # lines not made as a journal's are no records
    (b"x\t{}\n" + b"5\tnot json\n" + b"6\t[1]\n" + b"7 {}\n" + line(8, m="c"), 0, None, {8: "c"}),
    # only the runs of the range asked for
    (line(3, m="a") + line(4, m="b") + line(9, m="c"), 4, 8, {4: "b"}),
], ids=["whole", "last line end missing", "cut mid-line", "not journal lines", "range"])
def test_a_journal_records_its_whole_lines(tmp_path, text, first, last, expected):
    write_journal(tmp_path, "000000-000009.host.1.ab", text)
    found = read_finished(tmp_path, first, last)
    assert {k: v["m"] for k, v in found.items()} == expected


def test_journals_are_read_by_the_chunk_their_name_gives(tmp_path):
    write_journal(tmp_path, "000000-000004.h.1.aa", line(2, m="low"))
    write_journal(tmp_path, "000010-000014.h.2.bb", line(12, m="high"))
    write_journal(tmp_path, "notes.txt", line(3, m="not a journal"))
    assert sorted(read_finished(tmp_path)) == [2, 12]
    assert sorted(read_finished(tmp_path, 5, 14)) == [12]
    assert sorted(read_finished(tmp_path, 0, 3)) == [2]


def test_a_writer_makes_its_journal_at_its_first_line_under_a_name_of_its_own(tmp_path):
    a, b = JournalWriter(tmp_path, 0, 9), JournalWriter(tmp_path, 0, 9)
    assert not (tmp_path / JOURNAL_DIR).exists()
    a.append(1, outcome(1, m="one"))
    b.append(2, outcome(2, m="two"), flush=True)
    a.append(3, outcome(3, m="three"))
    a.close(), b.close()
    names = sorted(p.name for p in (tmp_path / JOURNAL_DIR).iterdir())
    assert len(names) == 2 and all(n.startswith("000000-000009.") for n in names)
    assert {k: v["m"] for k, v in read_finished(tmp_path).items()} == \
        {1: "one", 2: "two", 3: "three"}


def test_locks_on_runs_keep_other_holders_off_and_go_with_their_holder(tmp_path):
    a, b = RunLocks(tmp_path), RunLocks(tmp_path)
    assert a.try_lock(3, 5)
    assert not b.try_lock(0, 9) and not b.try_lock(5, 5)
    assert b.try_lock(6, 9) and b.try_lock(2, 2)  # what a does not hold
    a.unlock(4, 4)
    assert b.try_lock(4, 4) and not b.try_lock(3, 3)
    a.close()  # a worker that ends or is killed lets go of all it held
    assert b.try_lock(3, 5)


def small_recipe(base_case, n):
    return {"case": str(base_case), "hours": 24, "outputs": ["MnPo"],
            "sets": [{"light": 0.04 + 0.001 * i} for i in range(n)], "keep_outputs": False}


def test_a_run_whose_line_was_cut_short_is_run_again_and_a_recorded_one_is_not(
        tmp_path, base_case, binary):
    s = Scan.create(load_recipe(small_recipe(base_case, 3)), tmp_path / "j.scan", binary)
    # A killed worker's journal: run 0 recorded (by a marker no run makes), run 1 cut short.
    write_journal(s.dir, "000000-000002.h.1.aa", line(0, status="ok", message="marker",
                                                      inputs=s.description["input_sets"][0],
                                                      analysis={}, timing={})
                  + line(1, status="ok", message="marker")[:30])
    assert worker.run_chunk(s.dir, 0, 2, scratch_setting="none") == 0
    with s.db() as db:
        rows = db.rows()
    assert [r[0] for r in rows] == [0, 1, 2] and rows[0][3] == "marker"
    assert all(r[2] == "ok" and r[3].startswith("analysis: ") for r in rows[1:])  # run now


def test_results_left_in_the_runs_directories_by_the_earlier_layout_stay_done(
        tmp_path, base_case, binary):
    s = Scan.create(load_recipe(small_recipe(base_case, 3)), tmp_path / "old.scan", binary)
    # The earlier layout: a finished run's outcome in its directory's result.json.
    legacy = {"run_id": 1, "inputs": {"light": 0.041}, "status": "ok", "message": "legacy",
              "analysis": {}, "timing": {}}
    for p in (s.dir / JOURNAL_DIR).glob("*"):  # as a scan of that layout has none
        p.unlink()
    (s.dir / "runs" / "000001").mkdir(parents=True)
    (s.dir / "runs" / "000001" / "result.json").write_text(json.dumps(legacy))
    reopened = Scan(s.dir)
    assert reopened.pending() == [0, 2]
    reopened.run_local(jobs=1, scratch="none")
    with reopened.db() as db:
        rows = db.rows()
    assert [r[0] for r in rows] == [0, 1, 2] and rows[1][3] == "legacy"
    assert rows[0][3].startswith("analysis: ") and rows[2][3].startswith("analysis: ")


def test_workers_of_overlapping_chunks_at_once_run_each_run_once(tmp_path, base_case, binary):
    """Chunks cut anew while workers of the old cut still run: the runs that two chunks share are
    taken one by one, each by one worker. Runs 5 and 11 are held here all along, so that no
    worker but that of 6..9 can take its whole chunk."""
    s = Scan.create(load_recipe(small_recipe(base_case, 12)), tmp_path / "o.scan", binary)
    held = RunLocks(s.dir)
    assert held.try_lock(5, 5) and held.try_lock(11, 11)
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    workers = [subprocess.Popen([sys.executable, "-m", "kelvor.scan.chunk", str(s.dir),
                                 str(a), str(b), "--scratch", "none"], env=env,
                                stderr=subprocess.PIPE)
               for a, b in [(0, 11), (4, 11), (0, 7), (6, 9)]]
    statuses = [w.wait(timeout=300) for w in workers]
    assert statuses[:3] == [75, 75, 75], [w.stderr.read().decode() for w in workers]
    assert sorted(read_finished(s.dir)) == [0, 1, 2, 3, 4, 6, 7, 8, 9, 10]
    held.close()
    assert Scan(s.dir).run_local(jobs=2, scratch="none")["pending"] == 0
    lines = [ln for p in (s.dir / JOURNAL_DIR).iterdir() for ln in p.read_bytes().splitlines()]
    assert sorted(int(ln.split(b"\t")[0]) for ln in lines) == list(range(12))
    with s.db() as db:
        assert [r[0] for r in db.rows()] == list(range(12))


def test_runs_known_already_are_passed_over(tmp_path):
    write_journal(tmp_path, "000000-000009.h.1.aa", line(1, m="a") + b"2\tbroken\n" + line(3, m="c"))
    assert sorted(read_finished(tmp_path, known={1, 2})) == [3]


def test_the_latest_note_on_a_run_is_its_reason_even_within_one_second(tmp_path):
    # One process's workers note the same runs twice in quick succession (an in-process scan
    # resumed at once): the second note's reason counts, whatever the notes' files are called.
    from kelvor.scan.journal import UndoneLog
    from kelvor.scan.scan import undone_reasons
    for attempt in range(8):  # file names are random: a tie resolved by them fails one in two
        scan_dir = tmp_path / str(attempt)
        scan_dir.mkdir()
        UndoneLog(scan_dir, 0, 2, err=io.StringIO()).note("first reason", (0, 2))
        UndoneLog(scan_dir, 0, 2, err=io.StringIO()).note("second reason", (0, 2))
        reasons = undone_reasons(scan_dir, {0, 1, 2})
        assert [(r["reason"], r["runs"]) for r in reasons] == [("second reason", 3)]
