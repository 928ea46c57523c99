"""Runs in-process against the program: the same inputs must give the program's files byte for
byte, the same Result rows and the program's own failure messages."""

import os
import signal
import threading
from pathlib import Path

import numpy as np
import pytest

import kelvor
from kelvor.case import run_in
from kelvor.inprocess import core, output_texts, simulate
from kelvor.result import Result

METHODS = ["ode45", "ode23", "ode113", "ode23s", "ode23t", "ode23tb", "ode15s"]
OUTPUT_FILES = ["Time.txt", "Data.txt", "LD.txt", "Temp.txt", "Vern.txt", "ParamVals.txt",
                "ReturnMsg.txt"]


def program_files(case, hours, workdir, extra=None):
    """The files that the program leaves for `case` (with the extra input texts)."""
    case.write(workdir, hours)
    for name, text in (extra or {}).items():
        (workdir / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    run_in(workdir, case.model, hours)
    return {n: (workdir / n).read_bytes() for n in OUTPUT_FILES if (workdir / n).is_file()}


def as_bytes(texts):
    return {n: t if isinstance(t, bytes) else t.encode() for n, t in texts.items()}


def variant(shipped, name):
    case = shipped.copy()
    if name == "light":
        case.set_light("LD 8:16 for 1 days, then DD")
    elif name == "temperature":
        case.set_temperature([(0, 20), (6.5, 25), (20, 18)])
    elif name == "param_perturbation":
        case.perturb_param("tlp", on=3, off=9.5, size=1.5).perturb_param("ac", 5, 30, 0.2, "add")
    elif name == "state_perturbation":
        case.perturb_state("MnPo", at=7.25, size=3, kind="multiply").perturb_state("Po", 15, 0.1)
    elif name == "outputs":
        case.set_outputs(["MnPo", "Po", "code74"])
    return case


@pytest.mark.parametrize("method", METHODS)
def test_every_method_writes_the_programs_files_byte_for_byte(shipped, tmp_path, method):
    case = variant(shipped, "state_perturbation").set(solver=method)
    expected = program_files(case, 30, tmp_path)
    assert as_bytes(output_texts(case, 30)) == expected


@pytest.mark.parametrize("inputs", ["light", "temperature", "param_perturbation", "outputs"])
def test_every_input_gives_the_programs_files_byte_for_byte(shipped, tmp_path, inputs):
    case = variant(shipped, inputs).set(solver="ode15s" if inputs == "outputs" else "ode45")
    expected = program_files(case, 36, tmp_path)
    got = as_bytes(output_texts(case, 36))
    assert got == expected
    assert {"temperature": "Temp.txt", "param_perturbation": "ParamVals.txt"}.get(inputs, "LD.txt") in got


def test_the_limit_cycle_search_seeded_from_a_run_matches_the_program(shipped, tmp_path):
    seed_run = simulate(shipped.copy(), 240).window(216, 240)
    every = slice(None, None, 12)
    seed = Result(seed_run.times[every], seed_run.data[every], seed_run.codes, seed_run.names)
    case = shipped.copy().set(solver="bvp4c", NMax=2000)
    seed_files = kelvor.inprocess.seed_texts(seed)
    expected = program_files(case, 24, tmp_path, extra=seed_files)
    got = as_bytes(output_texts(case, 24, seed=seed))
    assert got["ReturnMsg.txt"] == b"Limit cycle found successfully!"
    assert got == expected


def test_a_result_holds_the_rows_of_the_programs_files_at_full_precision(shipped, tmp_path):
    case = variant(shipped, "param_perturbation")
    program_files(case, 30, tmp_path)
    read = Result.read(tmp_path, names=case.names)
    got = simulate(case, 30)
    assert got.codes == read.codes and got.labels == read.labels and len(got) == len(read)
    assert sorted(got.param_values) == sorted(read.param_values) == ["ac", "tlp"]
    fmt = core().format_table
    assert fmt(got.times, "\n") == (tmp_path / "Time.txt").read_bytes()
    assert fmt(got.data, "\t") == (tmp_path / "Data.txt").read_bytes()
    np.testing.assert_allclose(got.data, read.data, rtol=0, atol=5e-7)
    np.testing.assert_array_equal(got.light, read.light)
    for name in read.param_values:
        np.testing.assert_allclose(got.param_values[name], read.param_values[name], atol=5e-7)
    assert got.message is None and got.schedule is case.light


def test_files_are_written_only_when_asked_and_then_as_the_program_writes_them(shipped, tmp_path):
    case = variant(shipped, "temperature")
    expected = program_files(case, 12, tmp_path / "program")
    before = set(os.listdir(tmp_path))
    simulate(case, 12)
    assert set(os.listdir(tmp_path)) == before
    simulate(case, 12, files=tmp_path / "asked")
    assert {n: (tmp_path / "asked" / n).read_bytes() for n in os.listdir(tmp_path / "asked")} == expected


@pytest.mark.parametrize("settings", [{"relt": -1}, {"solver": "rk4"}, {"maxStep": "x"},
                                      {"solver": "bvp4c", "NMax": 100}])
def test_a_failure_raises_the_programs_own_message(shipped, tmp_path, settings):
    case = shipped.copy().set(**settings)
    case.write(tmp_path, 10)
    with pytest.raises(kelvor.RunError) as program:
        run_in(tmp_path, case.model, 10)
    with pytest.raises(kelvor.RunError) as inprocess:
        simulate(case, 10)
    assert inprocess.value.message == program.value.message != ""


# -- ensembles --------------------------------------------------------------------------

def varied_cases(shipped, count):
    cases = []
    for k in range(count):
        case = shipped.copy().set(solver=METHODS[k % len(METHODS)])
        case.params["tlp"] *= 1 + 0.05 * k
        case.hours = 12.0 + 3 * k
        cases.append(case)
    return cases


def test_an_ensemble_gives_the_same_tables_in_the_cases_order_on_1_and_4_threads(shipped):
    cases = varied_cases(shipped, 10)
    one = kelvor.ensemble(cases, threads=1)
    four = kelvor.ensemble(cases, threads=4)
    fmt = core().format_table
    for case, a, b in zip(cases, one, four):
        assert a.ok and b.ok
        assert a.value.times[-1] == case.hours
        assert fmt(a.value.times, "\n") == fmt(b.value.times, "\n")
        assert fmt(a.value.data, "\t") == fmt(b.value.data, "\t")
        np.testing.assert_array_equal(a.value.data, b.value.data)
    alone = simulate(cases[3])
    np.testing.assert_array_equal(four[3].value.data, alone.data)


def test_a_failed_case_carries_the_programs_message_and_the_others_run(shipped, tmp_path):
    cases = varied_cases(shipped, 5)
    cases[2].set(relt=0)
    cases[2].write(tmp_path, cases[2].hours)
    with pytest.raises(kelvor.RunError) as program:
        run_in(tmp_path, cases[2].model, cases[2].hours)
    outcomes = kelvor.ensemble(cases, threads=3)
    assert [o.ok for o in outcomes] == [True, True, False, True, True]
    assert outcomes[2].error == program.value.message and outcomes[2].value is None
    assert not outcomes[2].stopped


def test_keep_chooses_what_each_outcome_holds(shipped):
    cases = varied_cases(shipped, 3)
    full = [simulate(c) for c in cases]
    species = kelvor.ensemble(cases, threads=2, keep=["Po", "MnPo"])
    last = kelvor.ensemble(cases, threads=2, keep="last")
    peaks = kelvor.ensemble(cases, threads=2, keep=lambda r: float(r["MnPo"].max()))
    for f, s, l, p in zip(full, species, last, peaks):
        assert s.value.labels == ["Po", "MnPo"]
        np.testing.assert_array_equal(s.value.data, f.data[:, [f.column_index("Po"), f.column_index("MnPo")]])
        assert len(l.value) == 1 and l.value.times[0] == f.times[-1]
        np.testing.assert_array_equal(l.value.data[0], f.data[-1])
        assert p.value == float(f["MnPo"].max())
    with pytest.raises(kelvor.KelvorError):
        kelvor.ensemble(cases, keep="everything")


def test_keep_analysis_is_the_analysis_of_the_whole_run(shipped):
    case = shipped.copy()
    case.hours = 240.0
    [outcome] = kelvor.ensemble([case], threads=1, keep="analysis")
    expected = kelvor.analyse(simulate(case))
    assert kelvor.format_table(outcome.value) == kelvor.format_table(expected)


def long_cases(shipped, count):
    """Runs of many simulated years: far longer than any test waits for."""
    cases = []
    for _ in range(count):
        case = shipped.copy().set(refine=1).set_outputs(["MnPo"])
        case.hours = 1e5
        cases.append(case)
    return cases


def test_a_stop_ends_every_run_with_the_stop_message(shipped):
    pool = core().Ensemble(2)
    for case in long_cases(shipped, 4):
        texts, tmax = kelvor.inprocess.run_inputs(case)
        pool.add(texts, case.model, tmax)
    pool.stop(signal.SIGTERM)
    members = []
    while (member := pool.next()) is not None:
        members.append(member)
    pool.join()
    assert sorted(m.index for m in members) == [0, 1, 2, 3]
    assert all(m.stopped and m.error == "Run stopped by signal 15." for m in members)


def test_ctrl_c_stops_an_ensemble_and_raises_keyboard_interrupt(shipped):
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            kelvor.ensemble(long_cases(shipped, 4), threads=2)
    finally:
        timer.cancel()
    # the ensemble's threads are gone: a new one runs at once
    assert kelvor.ensemble(varied_cases(shipped, 1), threads=1)[0].ok


def test_the_module_is_found_from_the_program_in_place_and_installed(shipped, tmp_path):
    """In a build tree it lies in python/kelvor/ beside the program; installed, the program
    lies in P/bin/ and the module in P/lib/kelvor/. A fresh interpreter finds and runs it."""
    import shutil
    import subprocess
    import sys
    from kelvor.locate import find_binary, find_extension
    binary = find_binary()
    built = find_extension()
    assert built.parent == binary.parent / "python" / "kelvor"
    prefix = tmp_path / "prefix"
    (prefix / "bin").mkdir(parents=True)
    (prefix / "lib" / "kelvor").mkdir(parents=True)
    shutil.copy2(binary, prefix / "bin" / binary.name)
    shutil.copy2(built, prefix / "lib" / "kelvor" / built.name)
    program = ("import kelvor; from kelvor.locate import find_extension; "
               "print(find_extension()); "
               "print(len(kelvor.simulate(kelvor.Case.load('lightdark'), 2)))")
    package_root = str(Path(kelvor.__file__).resolve().parents[1])
    env = dict(os.environ, KELVOR_BINARY=str(prefix / "bin" / binary.name), PYTHONPATH=package_root)
    out = subprocess.run([sys.executable, "-c", program], env=env, check=True, text=True,
                         capture_output=True, cwd=tmp_path).stdout.split()
    assert out[0] == str(prefix / "lib" / "kelvor" / built.name)
    assert int(out[1]) == len(simulate(shipped.copy(), 2))


def test_an_ensemble_draws_only_a_few_cases_per_thread_ahead_of_those_kept(shipped):
    """Cases are drawn lazily and tables dropped once kept: what is in flight is bounded."""
    drawn, ahead = [0], []

    def cases():
        for case in varied_cases(shipped, 30):
            drawn[0] += 1
            yield case

    def keep(result):
        ahead.append(drawn[0] - len(ahead))
        return len(result)

    outcomes = kelvor.ensemble(cases(), threads=2, keep=keep)
    assert len(outcomes) == 30 and all(o.ok for o in outcomes)
    assert max(ahead) <= 4 * 2
