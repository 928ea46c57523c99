"""Scans: the sets a recipe makes, the database a scan leaves (one row per run, failed
runs with their message), resumption without repetition, and CSV export."""
import csv
import io
import json
import math

import numpy as np
import pytest

from kelvor.scan import RecipeError, load_recipe, run_scan
from kelvor.scan.recipe import latin_hypercube_sets


def test_grid_varies_the_first_name_slowest(tmp_path, base_case):
    recipe = load_recipe({"case": str(base_case), "hours": 24,
                      "grid": {"light": [0.0, 0.1], "param.tmc": {"from": 1, "to": 3, "num": 3}}},
                     tmp_path)
    assert recipe.input_sets == [{"light": a, "param.tmc": b}
                               for a in (0.0, 0.1) for b in (1.0, 2.0, 3.0)]


@pytest.mark.parametrize("n", [1, 7, 40])
def test_latin_hypercube_puts_one_sample_in_each_stratum(n):
    ranges = {"param.tmc": [0.2, 0.6], "light": [0.0, 0.1]}
    sets = latin_hypercube_sets({"samples": n, "seed": 11, "ranges": ranges})
    for name, (lo, hi) in ranges.items():
        strata = np.floor((np.array([s[name] for s in sets]) - lo) / (hi - lo) * n)
        assert sorted(strata) == list(range(n))
    again = latin_hypercube_sets({"samples": n, "seed": 11, "ranges": ranges})
    other = latin_hypercube_sets({"samples": n, "seed": 12, "ranges": ranges})
    assert again == sets and other != sets


def test_throwing_outputs_away_changes_the_fingerprint_only_when_asked_for(base_case):
    """A scan made before outputs could be thrown away (its description has no such key)
    is the same scan as one that keeps them."""
    plain = {"case": str(base_case), "hours": 1, "grid": {"light": [1]}}
    older = load_recipe(plain).description()
    assert "keep_outputs" not in older
    assert load_recipe({**plain, "keep_outputs": True}).fingerprint() == \
        load_recipe(plain).fingerprint()
    assert load_recipe({**plain, "keep_outputs": False}).fingerprint() != \
        load_recipe(plain).fingerprint()


def test_csv_sets_read_numbers_and_texts(tmp_path, base_case):
    (tmp_path / "sets.csv").write_text("param.tmc,schedule\n0.4,LD 12:12\n0.5, DD\n")
    recipe = load_recipe({"case": str(base_case), "hours": 24, "csv": "sets.csv"}, tmp_path)
    assert recipe.input_sets == [{"param.tmc": 0.4, "schedule": "LD 12:12"},
                               {"param.tmc": 0.5, "schedule": "DD"}]


@pytest.mark.parametrize("raw,message", [
    ({"hours": 1, "grid": {"light": [1]}}, 'missing "case"'),
    ({"case": "c", "hours": 1}, "exactly one of"),
    ({"case": "c", "hours": 1, "grid": {"light": [1]}, "lhs": {}}, "exactly one of"),
    ({"case": "c", "hours": 1, "grid": {"colour": [1]}}, 'unknown scan variable "colour"'),
    ({"case": "c", "hours": 1, "grid": {"light": []}}, 'grid "light"'),
    ({"case": "c", "hours": 1, "csv": "missing.csv"}, "missing.csv"),
    ({"case": "c", "hours": 1, "grid": {"light": [1]}, "keep_outputs": "yes"},
     '"keep_outputs" must be true or false'),
])
def test_bad_recipes_are_named(raw, message, tmp_path, base_case):
    if "case" in raw:
        raw = {**raw, "case": str(base_case)}
    with pytest.raises(RecipeError, match=message):
        load_recipe(raw, tmp_path)


def scan_recipe(base_case):
    # Two runs that the simulator fails in different ways and three that run: the limit-cycle
    # search without its NMax setting, an unknown solver.
    return {"case": str(base_case), "hours": 240, "outputs": ["MnPo"],
            "sets": [{"light": 0.05}, {"setting.solver": "bvp4c"}, {"setting.solver": "bogus"},
                     {"light": 0.0, "schedule": "DD"}, {"param.tmc": 0.5, "schedule": "DD"}]}


def test_scan_records_every_run_with_its_outcome(tmp_path, base_case, binary):
    s = run_scan(scan_recipe(base_case), tmp_path / "s.scan", jobs=3)
    with s.db() as db:
        rows = db.rows()
        assert db.counts() == {"planned": 5, "ok": 3, "failed": 2, "pending": 0}
    assert [r[0] for r in rows] == list(range(5))
    status = {r[0]: (r[2], r[3]) for r in rows}
    assert status[1][0] == "failed" and "NMax" in status[1][1]
    assert status[2][0] == "failed" and "Unknown solver" in status[2][1]
    assert json.loads(rows[1][1]) == {"setting.solver": "bvp4c"}
    # Under LD 12:12 the shipped case entrains to 24 h; in darkness it runs at 23.80 h, and a
    # faster mRNA decay (tmc 0.5 against 0.4425) shortens the cycle.
    assert rows[0][6] == 1 and rows[0][4] == pytest.approx(24.0, abs=0.02)
    assert rows[3][4] == pytest.approx(23.80, abs=0.02)
    assert rows[4][4] < rows[3][4] - 0.3


def test_second_start_redoes_nothing_and_export_has_one_line_per_run(tmp_path, base_case,
                                                                       binary):
    s = run_scan(scan_recipe(base_case), tmp_path / "s.scan", jobs=3)
    journals = {p.name: p.read_bytes() for p in (s.dir / "journal").iterdir()}
    assert sorted(s.finished()) == list(range(5))
    with s.db() as db:
        before = db.rows()
    again = run_scan(scan_recipe(base_case), tmp_path / "s.scan", jobs=3)
    # No run was done again: no journal line was added, and no journal made.
    assert {p.name: p.read_bytes() for p in (s.dir / "journal").iterdir()} == journals
    with again.db() as db:
        assert db.rows() == before
    out = io.StringIO()
    assert again.export(out) == 5
    lines = list(csv.DictReader(io.StringIO(out.getvalue())))
    assert [int(r["run_id"]) for r in lines] == list(range(5))
    assert lines[2]["status"] == "failed" and lines[2]["setting.solver"] == "bogus"
    assert float(lines[3]["species.MnPo.period_peaks"]) == pytest.approx(23.80, abs=0.02)


@pytest.mark.parametrize("keep", [True, False])
@pytest.mark.parametrize("scratch", ["none", "/dev/shm"])
def test_runs_leave_what_is_kept_in_their_own_directories_under_the_scan(tmp_path, base_case,
                                                                         binary, keep, scratch):
    """A run's directory holds the outputs of a run that went well when the scan keeps them,
    and always what a failed run left (the simulator's message); a run that went well leaves
    no directory when its outputs are not kept. Every run's outcome is in a journal."""
    s = run_scan({**scan_recipe(base_case), "keep_outputs": keep}, tmp_path / "s.scan", jobs=2,
                 scratch=scratch)
    finished = s.finished()
    assert sorted(finished) == list(range(5))
    assert [finished[i]["status"] for i in range(5)] == ["ok", "failed", "failed", "ok", "ok"]
    runs = s.dir / "runs"
    assert sorted(p.name for p in runs.iterdir()) == \
        (["000000", "000001", "000002", "000003", "000004"] if keep else ["000001", "000002"])
    assert (runs / "000000" / "Time.txt").exists() == keep
    assert (runs / "000001" / "ReturnMsg.txt").exists()
    assert (runs / "000002" / "ReturnMsg.txt").exists()


def test_a_run_over_the_timeout_is_recorded_as_failed(tmp_path, base_case, binary):
    recipe = {"case": str(base_case), "hours": 24, "timeout": 0.5, "outputs": ["MnPo"],
            "sets": [{"light": 0.05}, {"hours": 1e5}]}
    s = run_scan(recipe, tmp_path / "t.scan", jobs=2)
    with s.db() as db:
        rows = db.rows()
    assert [r[2] for r in rows] == ["ok", "failed"]
    assert rows[1][3] == "no result within 0.5 s (the scan's timeout)"


def test_states_and_schedules_by_name_reach_the_run(tmp_path, base_case, binary):
    from kelvor.result import Result
    recipe = {"case": str(base_case), "hours": 48, "outputs": ["MnPo", "Po"],
            "keep_outputs": True, "sets": [{"state.MnPo": 0.3, "schedule": "LD 16:8", "light": 0.2}]}
    s = run_scan(recipe, tmp_path / "st.scan", jobs=1)
    r = Result.read(s.dir / "runs" / "000000")
    # The first row is the initial state; the light applied follows LD 16:8 at 0.2.
    assert r["MnPo"][0] == pytest.approx(0.3, abs=1e-6)
    lit = r.light[(r.times > 0.5) & (r.times < 15.5)]
    dark = r.light[(r.times > 16.5) & (r.times < 23.5)]
    assert np.all(lit == 0.2) and np.all(dark == 0.0)


def test_inputs_that_runs_share_are_linked_and_survive_the_runs(tmp_path, base_case, binary,
                                                                monkeypatch):
    """Three runs of one parameter set under three lights: each run directory gets the base
    case's own input texts; from the second run on, those alike are links to one file under
    inputs/, which the runs leave as they were; a file system that refuses links gets copies."""
    import os
    import subprocess
    from kelvor import Case
    from kelvor.scan import inputs as scan_inputs
    desc = {"case": str(base_case), "hours": 24, "outputs": ["MnPo"]}
    maker = scan_inputs.InputMaker()
    scan_dir = tmp_path / "scan"
    dirs = [scan_dir / "runs" / f"{i:06d}" for i in range(4)]
    expected = []
    for d, light in zip(dirs, (0.04, 0.05, 0.06, 0.07)):
        d.mkdir(parents=True)
        case, hours = maker.case_for(desc, {"light": light})
        if d == dirs[3]:
            monkeypatch.setattr(os, "link", lambda *a: (_ for _ in ()).throw(OSError("no links")))
        maker.write_inputs(case.input_texts(hours), d)
        texts = case.input_texts(hours)
        expected.append(texts)
        assert {p.name for p in d.iterdir()} == set(texts)
        assert all((d / n).read_text() == t for n, t in texts.items())
    monkeypatch.undo()
    links = [d for d in dirs if (d / "Params.txt").stat().st_nlink > 1]
    assert links == dirs[1:3]  # the first use writes the file, a refused link copies it
    assert (dirs[1] / "LD.txt").stat().st_nlink == 1  # the run's own output replaces it
    shared = sorted((scan_dir / "inputs").iterdir())
    assert len(shared) == 4  # settings, parameters, states, output list
    before = {p.name: p.read_text() for p in shared}
    for d in dirs:
        subprocess.run([binary, "kelvor_03", "24"], cwd=d, check=True, capture_output=True)
    assert {p.name: p.read_text() for p in shared} == before
    assert Case.from_dir(base_case).params.values.tolist() == \
        [float(x) for x in expected[2]["Params.txt"].split()]


@pytest.mark.parametrize("n_runs,jobs,size", [
    (10000, 15, 667),   # one round: each job one chunk
    (10000, 8, 625),    # two full rounds, not a round of 1000-run chunks and two left over
    (10000, 4, 834),
    (10000, 1, 1000),
    (9, 4, 3),
    (1, 8, 1),
])
def test_chunks_fill_whole_rounds_of_the_jobs(n_runs, jobs, size):
    """At most 1000 runs a chunk, as few chunks as that allows, and no job left idle by a last
    round of few chunks: the busiest job has no more than its share of the runs and one run
    a round for the rounding."""
    from kelvor.scan.scan import MAX_CHUNK, chunk_size
    assert chunk_size(n_runs, jobs) == size
    chunks = math.ceil(n_runs / size)
    rounds = math.ceil(chunks / jobs)
    assert size <= MAX_CHUNK
    assert rounds * size <= math.ceil(n_runs / jobs) + rounds
