"""Case: a shipped case by name, values by name, the working directory it lays out (the
simulator accepts it and reads back exactly its values), perturbations and outputs whose
effects have exact answers, and failures that carry the run's message."""


import math
import struct

import numpy as np
import pytest

from kelvor import Case, KelvorError, RunError
from conftest import SHIPPED, table_names


def test_a_shipped_case_by_name_holds_its_files_values(shipped):
    params = [float(x) for x in (SHIPPED / "Params.txt").read_text().split()]
    states = [float(x) for x in (SHIPPED / "States.txt").read_text().split()]
    names = table_names("params.txt")
    assert shipped.params["tmc"] == params[names.index("tmc")]
    assert shipped.states["MnPo"] == states[table_names("states.txt").index("MnPo")]
    assert shipped.settings["solver"] == "ode45"
    assert shipped.light.rows(48)[:3] == [(0.0, 0.05), (12.0, 0.0), (24.0, 0.05)]


def test_the_values_array_is_the_values_themselves(shipped, tmp_path):
    """Values set through the array (as an orbit search does), by name, and in a copy:
    each change reaches the files written, and a copy's changes stay its own."""
    case = shipped.copy()
    twin = case.copy()
    case.states["MnPo"] = 0.25
    case.states.values[1:3] = [0.5, 0.75]
    case.params.values[0] *= 2
    assert (case.states["MnPo"], case.states[2], case.states[3]) == (0.25, 0.5, 0.75)
    assert case.params[1] == 2 * shipped.params[1] and twin.params[1] == shipped.params[1]
    case.write(tmp_path, hours=10)
    again = Case.from_dir(tmp_path)
    assert again.states.as_dict() == case.states.as_dict()
    assert np.array_equal(again.params.values, case.params.values)
    assert np.array_equal(twin.states.values, shipped.states.values)


def test_an_unknown_case_or_name_is_refused_naming_it(shipped):
    with pytest.raises(KelvorError, match="no case 'nosuch'.*lightdark"):
        Case.load("nosuch")
    with pytest.raises(KelvorError, match="no parameter is called 'tmcc'"):
        shipped.copy().perturb_param("tmcc", 1, 2, 3)
    with pytest.raises(KelvorError, match="perturbation kind"):
        shipped.copy().perturb_state("MnPo", 1, 2, kind="double")


def test_a_written_case_reads_back_value_for_value(shipped, tmp_path):
    case = shipped.copy()
    case.params["tmc"] = 0.1 + 0.2  # a value with no short decimal
    case.states["Po"] = 3.6e-07
    case.set_light("LD 16:8 for 3 days, then DD").set_temperature([(0, 20.5), (30, 25)])
    case.perturb_param("tmc", on=10, off=20, size=2).perturb_state("MnPo", at=5, size=0.3)
    case.write(tmp_path, hours=100)
    again = Case.from_dir(tmp_path)
    assert np.array_equal(again.params.values, case.params.values)
    assert np.array_equal(again.states.values, case.states.values)
    assert again.light.rows(100) == case.light.rows(100)
    assert again.temperature == case.temperature
    assert again.param_perturbations == case.param_perturbations
    assert again.state_perturbations == case.state_perturbations
    assert again.outputs == case.outputs


@pytest.mark.parametrize("first,second", [(0.0, -0.0), (-0.0, 0.0)])
def test_a_zero_is_written_with_its_own_sign_after_the_other_zero(shipped, first, second):
    """0.0 and -0.0 are equal, but each is to read back as itself: the text of one case's
    parameters is not taken for another's that differs only in a zero's sign."""
    texts = []
    for value in (first, second):
        case = shipped.copy()
        case.params["tmc"] = value
        texts.append(case.input_texts(10)["Params.txt"].split())
    index = shipped.names.params.index("tmc")
    signs = [math.copysign(1.0, float(t[index])) for t in texts]
    assert signs == [math.copysign(1.0, first), math.copysign(1.0, second)]


@pytest.mark.parametrize("value", [0.0, -0.0, 0.1 + 0.2, -5e-324, 1e300, 24.0, 1, True])
def test_a_number_reads_back_as_the_same_double_each_time_it_is_written(value):
    """Written twice (the second text may be one remembered), the text reads back bit for
    bit as the double meant, a zero's sign included."""
    from kelvor.files import number_text
    meant = struct.pack("<d", float(value))
    assert [struct.pack("<d", float(number_text(value))) for _ in range(2)] == [meant, meant]


def test_write_removes_stale_inputs_and_message_that_the_case_does_not_have(shipped, tmp_path):
    for stale in ("Temp.txt", "Vern.txt", "kelvor_03.pmpt", "kelvor_03.stpt", "ReturnMsg.txt"):
        (tmp_path / stale).write_text("old\n")
    shipped.copy().write(tmp_path)
    left = sorted(p.name for p in tmp_path.iterdir())
    assert left == ["LD.txt", "Params.txt", "Settings.txt", "States.txt", "kelvor_03.ops"]


def test_a_parameter_window_acts_exactly_where_it_is_open(shipped):
    """With trPo set to 0 in darkness, MnPo only leaves for the cytoplasm: it decays as
    exp(-tmc t) while the window is open."""
    case = shipped.copy().set_light("DD")
    case.perturb_param("trPo", on=24, off=36, size=0, kind="set")
    case.set(relt=1e-9, abst=1e-12)
    r = case.run(hours=48)
    tmc = case.params["tmc"]
    inside = (r.times > 24) & (r.times < 36)
    t0 = r.times[inside][0]
    expected = r["MnPo"][inside][0] * np.exp(-tmc * (r.times[inside] - t0))
    assert np.max(np.abs(r["MnPo"][inside] - expected)) < 2e-6
    recorded = r.param_values["trPo"]
    assert np.all(recorded[inside] == 0)
    base = round(case.params["trPo"], 6)  # the file holds "%f" values
    assert np.all(recorded[r.times < 24] == base)
    assert np.all(recorded[r.times > 36.001] == base)


@pytest.mark.parametrize("kind, size, expected", [
    ("set", 0.5, lambda before: 0.5),
    ("multiply", 3.0, lambda before: 3.0 * before),
    ("add", -10.0, lambda before: 0.0),  # the simulator keeps states at 0 or above
])
def test_a_state_perturbation_jumps_by_its_kind(shipped, kind, size, expected):
    case = shipped.copy().perturb_state("Po", at=30, size=size, kind=kind)
    r = case.run(hours=31)
    before = r["Po"][r.times <= 30][-1]  # recorded at the span's end, before the jump
    after = r["Po"][r.times > 30][0]
    dt = r.times[r.times > 30][0] - 30
    assert dt < 0.01
    # The next row is dt later: Po moves by less than 20 per hour here (tlp McPo is about 10).
    assert after == pytest.approx(expected(before), abs=20 * dt + 1e-6)


def test_state_perturbations_are_written_in_time_order(shipped, tmp_path):
    case = shipped.copy().perturb_state("Po", at=30, size=1).perturb_state("MnPo", at=10, size=1)
    case.write(tmp_path)
    times = [float(line.split()[1]) for line in (tmp_path / "kelvor_03.stpt").read_text().splitlines()]
    assert times == [10.0, 30.0]


def test_outputs_by_species_name_are_the_columns_of_a_full_run(shipped, shipped_ld):
    case = shipped.copy().set_outputs(["Po", "MnPo", "code74"])
    r = case.run(hours=48)
    assert r.labels == ["Po", "MnPo", "code74"]
    # The same steps as the 30-day run up to the last few, which land on the end of this one.
    full = shipped_ld.window(end=47)
    part = r.window(end=47)
    assert len(part) > 3000 and np.array_equal(part.times, full.times)
    assert np.array_equal(part["Po"], full["Po"])
    assert np.array_equal(part[7], full["MnPo"])
    assert "code74" in r and 74 in r and "G" not in r


def test_the_temperature_schedule_is_recorded_as_given(shipped):
    r = shipped.copy().set_temperature([(0, 20), (12, 25)]).run(hours=24)
    assert np.all(r.temperature[r.times < 11.99] == 20)
    assert np.all(r.temperature[r.times > 12.01] == 25)


@pytest.mark.parametrize("change, message", [
    (lambda c: c.set(solver="nosuch"), 'Unknown solver "nosuch"'),
    (lambda c: c.settings.pop("relt"), "relt"),
])
def test_a_failed_run_raises_with_the_runs_message(shipped, tmp_path, change, message):
    case = shipped.copy()
    change(case)
    with pytest.raises(RunError) as caught:
        case.run(hours=24, workdir=tmp_path)
    assert message in caught.value.message
    assert caught.value.status == 1
    assert caught.value.message == (tmp_path / "ReturnMsg.txt").read_text()


def test_a_run_in_a_fresh_directory_leaves_nothing_behind(shipped, monkeypatch, tmp_path):
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    r = shipped.copy().run(hours=24)
    assert len(r) > 100
    assert list(tmp_path.iterdir()) == []
    kept = shipped.copy().run(hours=24, keep=True)
    assert (kept.workdir / "Time.txt").is_file()


def test_a_malformed_perturbation_line_is_named(shipped, tmp_path):
    shipped.copy().write(tmp_path)
    (tmp_path / "kelvor_03.stpt").write_text("7 10 0.5 a\n7 twenty 0.5 a\n")
    with pytest.raises(KelvorError, match=r"kelvor_03.stpt, line 2: .*'7 twenty 0.5 a'"):
        Case.from_dir(tmp_path)
