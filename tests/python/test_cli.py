"""python3 -m kelvor as a shell script sees it: outputs, messages naming the file or
argument at fault, and the exit statuses that its help promises."""

import json
import os
import shutil
import subprocess
import sys

import matplotlib.image as mpimg
import numpy as np
import pytest

from kelvor import Case, Result, plots
from conftest import REPO, SHIPPED


def kelvor_cli(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"), MPLBACKEND="Agg")
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True)


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    """The shipped case run through the command line for 10 days."""
    d = tmp_path_factory.mktemp("cli") / "case"
    shutil.copytree(SHIPPED, d)
    done = kelvor_cli("run", d, "--hours", 240)
    assert done.returncode == 0, done.stderr
    return d, done


def test_run_leaves_the_outputs_and_says_where(ran):
    d, done = ran
    assert f"outputs in {d}" in done.stdout
    assert (d / "Time.txt").is_file() and not (d / "Params.txt").exists()


def test_analyse_prints_a_table_and_json_of_the_run(ran):
    d, _ = ran
    table = kelvor_cli("analyse", d, "--species", "MnPo,Po")
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0].split()[:2] == ["species", "light"]
    assert [line.split()[0] for line in lines[1:]] == ["MnPo", "Po"]
    as_json = kelvor_cli("analyse", d, "--json", "--species", "MnPo,Po")
    rows = {row["species"]: row for row in json.loads(as_json.stdout)}
    assert rows["MnPo"]["period_peaks"] == pytest.approx(24.0, abs=0.005)
    assert rows["MnPo"]["phase"] == pytest.approx(7.3, abs=0.1)
    assert rows["Po"]["phase"] == pytest.approx(12.7, abs=0.1)
    assert rows["MnPo"]["entrained"] is True


def test_plot_writes_the_figure_that_the_package_draws(ran, names, tmp_path):
    d, _ = ran
    out = tmp_path / "fig.png"
    done = kelvor_cli("plot", d, "--species", "MnPo,Po", "-o", out)
    assert done.returncode == 0, done.stderr
    plots.plot_time_courses(Result.read(d, names=names), ["MnPo", "Po"], tmp_path / "same.png")
    assert np.array_equal(mpimg.imread(out), mpimg.imread(tmp_path / "same.png"))


def test_orbit_reports_the_entrained_orbit_and_leaves_the_case_directory_alone(tmp_path):
    d = tmp_path / "case"
    shutil.copytree(SHIPPED, d)
    before = sorted(p.name for p in d.iterdir())
    done = kelvor_cli("orbit", d, "--hours", 240, "--json", "--out", tmp_path / "orbit")
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["period"] == pytest.approx(24.0)
    assert summary["message"] == "Limit cycle found successfully!"
    assert sorted(p.name for p in d.iterdir()) == before
    # The orbit reads back like a run: one day of the 83 states from 216 h.
    orbit = Result.read(tmp_path / "orbit")
    assert orbit.times[0] == 216 and orbit.times[-1] == 240 and len(orbit.labels) == 83
    drawn = kelvor_cli("plot", tmp_path / "orbit", "--species", "MnPo,Po", "--kind", "phase",
                       "-o", tmp_path / "loop.png")
    assert drawn.returncode == 0, drawn.stderr


def failing_settings(d):
    (d / "Settings.txt").write_text("solver=ode45\nabst=1e-9\nmaxStep=1\nrefine=4\n")


def missing_params(d):
    (d / "Params.txt").unlink()


def no_rhythm_in_darkness(d):
    """No mRNA decay: in constant darkness the clock stops."""
    case = Case.from_dir(d)
    case.params["tmc"] = 0.0
    case.set_light("DD").write(d)


@pytest.mark.parametrize("args, prepare, status, message", [
    (["run", "{d}", "--hours", "24"], failing_settings, 1, "Undefined setting relt"),
    (["run", "{d}", "--hours", "24"], missing_params, 3, "Params.txt: missing"),
    (["run", "{d}/nowhere", "--hours", "24"], None, 3, "nowhere: no such directory"),
    (["run", "{d}", "--hours", "ten"], None, 2, "'ten' is not a number of hours"),
    (["run", "{d}", "--hours", "-5"], None, 2, "above 0"),
    (["run", "{d}"], None, 2, "--hours"),
    (["analyse", "{d}"], None, 3, "Time.txt: missing"),
    (["plot", "{d}", "--species", "MnPo"], None, 2, "-o/--output"),
    (["frobnicate", "{d}"], None, 2, "invalid choice"),
    (["orbit", "{d}", "--hours", "240"], no_rhythm_in_darkness, 4,
     "the case does not oscillate in constant conditions"),
])
def test_failures_name_their_cause_and_exit_with_their_status(tmp_path, args, prepare, status, message):
    d = tmp_path / "case"
    shutil.copytree(SHIPPED, d)
    if prepare:
        prepare(d)
    done = kelvor_cli(*[a.format(d=d) for a in args])
    assert done.returncode == status, done.stderr
    assert message in done.stderr


def test_plot_names_a_species_that_was_not_recorded(ran, tmp_path):
    d, _ = ran
    done = kelvor_cli("plot", d, "--species", "MnPo,Nope", "-o", tmp_path / "x.png")
    assert done.returncode == 2
    assert "--species: 'Nope' is not among the columns" in done.stderr
    assert not (tmp_path / "x.png").exists()


@pytest.mark.parametrize("command, words", [
    ([], ["run", "analyse", "plot", "orbit", "Exit statuses"]),
    (["run"], ["--hours", "consumes"]),
    (["analyse"], ["--json", "lights-on", "circadian time"]),
    (["plot"], ["--species", "actogram", "nights shaded"]),
    (["orbit"], ["limit-cycle search", "exit 4"]),
])
def test_help_explains_each_command(command, words):
    done = kelvor_cli(*command, "--help")
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    for w in words:
        assert w in text, w


def test_a_figure_that_cannot_be_written_is_named(ran, tmp_path):
    d, _ = ran
    target = tmp_path / "no" / "such" / "fig.png"
    done = kelvor_cli("plot", d, "--species", "MnPo", "-o", target)
    assert done.returncode == 3
    assert f"{target}: cannot write the figure" in done.stderr
