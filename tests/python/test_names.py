"""The names the front end reads from names.json are the model's: the state and parameter
lists of the model's description, and output codes whose texts, evaluated at a state,
give what the simulator records for them."""

import math
import subprocess

import numpy as np
import pytest

from conftest import table_names


def test_states_and_parameters_are_the_model_description_lists(names):
    assert list(names.states) == table_names("states.txt")
    assert list(names.params) == table_names("params.txt")
    assert len(names.outputs) == 251


@pytest.mark.parametrize("name, number, code", [
    ("G", 1, 1), ("MnPo", 7, 7), ("Po", 17, 17), ("Cn", 73, 73),
    ("MnPoox", 74, 222), ("McPoox", 79, 225), ("McRvox", 83, 249), ("MnRvox", 78, 246),
])
def test_a_state_name_gives_its_number_and_its_output_code(names, name, number, code):
    assert names.state_number(name) == number
    assert names.code(name) == code
    assert names.label(code) == name


def test_unknown_names_are_refused_with_a_suggestion(names):
    from kelvor import KelvorError
    with pytest.raises(KelvorError, match="MnPo"):
        names.state_number("MnP0")
    with pytest.raises(KelvorError, match="not an output code"):
        names.code(252)


def _evaluate(text, values):
    """An output text evaluated over named values ('^' is a power, LD_VAL(1) the light)."""
    expr = text.replace("^", "**").replace("LD_VAL(1)", "LD_VAL_1")
    return eval(expr, {"__builtins__": {}}, values)  # the texts come from our own build


@pytest.mark.parametrize("seed", [1, 2])
def test_every_output_text_gives_what_the_simulator_records_for_its_code(names, binary, tmp_path, seed):
    """A state and parameters of order one, so that every code's value is far above the
    resolution of the "%f" files; the first recorded row is the initial state's."""
    rng = np.random.default_rng(seed)
    states = rng.uniform(0.5, 2.0, 83)
    states[:2] = rng.uniform(0.1, 0.9, 2)  # G and GRv: occupied fractions
    params = rng.uniform(0.5, 2.0, 46)
    params[names.param_number("Ct") - 1] = 200.0  # leaves free C positive
    light = 0.7
    codes = list(range(1, 252))
    (tmp_path / "Settings.txt").write_text("solver=ode45\nrelt=1e-6\nabst=1e-9\nmaxStep=0.001\nrefine=1\n")
    (tmp_path / "Params.txt").write_text("\n".join(repr(p) for p in params) + "\n")
    (tmp_path / "States.txt").write_text("\n".join(repr(s) for s in states) + "\n")
    (tmp_path / "LD.txt").write_text(f"0 {light}\n")
    (tmp_path / "kelvor_03.ops").write_text("\n".join(map(str, codes)) + "\n")
    done = subprocess.run([str(binary), "kelvor_03", "0.001"], cwd=tmp_path, capture_output=True)
    assert done.returncode == 0, (tmp_path / "ReturnMsg.txt").read_text()
    first_row = np.array((tmp_path / "Data.txt").read_text().splitlines()[0].split(), float)

    values = dict(zip(names.states, states))
    values.update(zip(names.params, params))
    values["LD_VAL_1"] = light
    values["C"] = _evaluate(names.derived["C"], values)
    assert values["C"] > 0
    mismatches = []
    for code in codes:
        expected = _evaluate(names.quantity(code), values)
        if not math.isclose(first_row[code - 1], expected, abs_tol=6e-7, rel_tol=1e-12):
            mismatches.append((code, names.quantity(code), first_row[code - 1], expected))
    assert not mismatches
    # And the values are large enough for a wrong name to show.
    assert np.min(np.abs(first_row)) > 1e-3
