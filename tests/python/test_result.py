"""Result: working directories left by a run, by another controlling program or by hand,
read back by name, and output files that disagree refused naming the file."""

import shutil
import subprocess

import numpy as np
import pytest

from kelvor import Case, Result, ResultError
from conftest import SHIPPED


def write_run(d, times, rows, codes, light=None):
    d.mkdir(exist_ok=True)
    (d / "Time.txt").write_text("".join(f"{t:f}\n" for t in times))
    (d / "Data.txt").write_text("".join("".join(f"{v:f}\t" for v in row) + "\n" for row in rows))
    (d / "kelvor_03.ops").write_text("\n".join(map(str, codes)) + "\n")
    if light is not None:
        (d / "LD.txt").write_text("".join(f"{v:f}\t\n" for v in light))
    return d


def test_a_directory_another_program_ran_reads_back_by_name(binary, names, tmp_path):
    d = tmp_path / "run"
    shutil.copytree(SHIPPED, d)
    (d / "kelvor_03.ops").write_text("17\n7\n82\n")
    subprocess.run([str(binary), "kelvor_03", "30"], cwd=d, check=True)
    r = Result.read(d, names=names)
    rows = [line.split() for line in (d / "Data.txt").read_text().splitlines()]
    times = [float(x) for x in (d / "Time.txt").read_text().split()]
    assert r.labels == ["Po", "MnPo", "code82"]
    assert np.array_equal(r.times, times)
    assert np.array_equal(r["MnPo"], [float(row[1]) for row in rows])
    assert np.array_equal(r[82], [float(row[2]) for row in rows])
    assert np.array_equal(r.light, [float(x) for x in (d / "LD.txt").read_text().split()])
    assert r.message is None


def test_columns_light_changes_and_nights_of_a_hand_made_directory(names, tmp_path):
    d = write_run(tmp_path / "r", [0, 1, 2, 3, 4, 5], [[i, 10 * i] for i in range(6)], [7, 17],
                  light=[0.05, 0.05, 0, 0, 0.05, 0.05])
    r = Result.read(d, names=names)
    assert list(r["MnPo"]) == [0, 1, 2, 3, 4, 5]
    assert list(r["Po"]) == [0, 10, 20, 30, 40, 50]
    assert r.lights_on() == [0, 3.5]  # each change halfway between the rows around it
    assert r.nights() == [(1.5, 3.5)]
    with pytest.raises(KeyError, match="'Pt' is not among the recorded columns"):
        r["Pt"]


@pytest.mark.parametrize("spoil, complaint", [
    (lambda d: (d / "Time.txt").write_text("0\n1\n"), "Time.txt has 2 rows but Data.txt has 3"),
    (lambda d: (d / "Data.txt").write_text("1\t2\t3\t\n" * 3), "Data.txt: 3 values on a line, expected 2"),
    (lambda d: (d / "Data.txt").write_text("1\t2\t\n1\t\n1\t2\t\n"), "Data.txt: not a table"),
    # The right count of numbers in all, but not line by line: the rows are not read.
    (lambda d: (d / "Data.txt").write_text("1\t2\t3\t\n1\t\n1\t2\t\n"), "Data.txt: not a table"),
    (lambda d: (d / "Time.txt").write_text("0\t1\t\n\n2\t\n"), "Time.txt: not a table"),
    (lambda d: (d / "Time.txt").write_text("0\n1\nx\n"), "Time.txt: not a table"),
    (lambda d: (d / "Time.txt").write_text("0\n1.5.3\n2\n"), "Time.txt: not a table"),
    (lambda d: (d / "Time.txt").unlink(), "Time.txt: missing"),
    (lambda d: (d / "LD.txt").write_text("0\t\n"), "LD.txt: 1 rows but Time.txt has 3"),
    (lambda d: (d / "kelvor_03.ops").unlink(), "no model file"),
    (lambda d: (d / "other.ops").write_text("1\n"), "several model files"),
])
def test_output_files_that_disagree_are_refused_naming_the_file(names, tmp_path, spoil, complaint):
    d = write_run(tmp_path / "r", [0, 1, 2], [[1, 2]] * 3, [7, 17], light=[0, 0, 0])
    spoil(d)
    with pytest.raises(Exception, match=complaint):
        Result.read(d, names=names)


def test_a_run_that_never_happened_is_named(names, tmp_path):
    shutil.copytree(SHIPPED, tmp_path / "case")
    with pytest.raises(ResultError, match="Time.txt: missing; no run has left its outputs"):
        Result.read(tmp_path / "case", names=names)


def test_a_schedule_of_two_light_columns_is_read_by_its_first(names, shipped, tmp_path):
    d = tmp_path / "two"
    shutil.copytree(SHIPPED, d)
    (d / "LD.txt").write_text("0 0.05 7\n12 0 8\n24 0.05 9\n36 0 10\n")
    case = Case.from_dir(d, names=names)
    r = case.run(hours=48)
    assert r.lights_on() == [0.0, 24.0] and r.nights() == [(12.0, 24.0), (36.0, 48.0)]
    assert set(np.unique(r.light)) == {0.0, 0.05}


def test_an_empty_output_list_gives_rows_without_columns(names, tmp_path):
    d = write_run(tmp_path / "r", [0, 1, 2], [[], [], []], [])
    r = Result.read(d, names=names)
    assert len(r) == 3 and r.data.shape == (3, 0)


def test_the_first_row_holds_the_initial_states_to_the_files_six_decimals(shipped, shipped_ld):
    first = shipped_ld.states_at(0)
    assert np.max(np.abs(first - shipped.states.values)) <= 5e-7
    assert shipped_ld.labels == list(shipped.names.states)  # the shipped outputs: all 83 in order
