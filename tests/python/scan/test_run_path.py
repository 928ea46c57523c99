"""The path of one run through a worker: the binary's standard error, the light a run gets,
and what a worker remembers of its template's light from one run to the next."""
import hashlib
import math
import signal
from pathlib import Path

import pytest

from kelvor.schedule import LightSchedule
import kelvor.scan.inputs as scan_inputs
import kelvor.scan.outputs as scan_outputs
import kelvor.scan.process as scan_process
from kelvor.scan import runner
from kelvor.scan.layout import READ_AT_ONCE


def test_each_run_gets_its_own_standard_error_and_no_one_elses(tmp_path):
    """Runs one after another through the worker's one file for standard error: each gets
    exactly what it wrote, after one that wrote more than a first read takes, one that wrote
    nothing, and one killed at its timeout."""
    big = READ_AT_ONCE + 4321
    spawner = scan_process.Spawner()
    for script, timeout, expected in [
            (f"head -c {big} /dev/zero | tr '\\0' a >&2", None, "a" * big),
            ("printf b >&2", None, "b"),
            ("true", None, ""),
            ("printf t >&2; exec sleep 30", 3.0, "t"),
            ("printf 'c\\nd' >&2; exit 1", 10.0, "c\nd")]:
        ended = spawner.run_binary(["/bin/sh", "-c", script], tmp_path, timeout)
        assert ended.stderr.decode() == expected, script
        assert ended.timed_out == (timeout == 3.0)


def test_a_run_stopped_while_it_runs_leaves_nothing_for_the_next_one(tmp_path):
    """A worker stopped by a signal kills its binary; what that binary had said does not
    become the next run's message."""
    class Stopped(Exception):
        pass

    def stop(signum, frame):
        raise Stopped

    spawner = scan_process.Spawner()
    before = signal.signal(signal.SIGALRM, stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 3.0)
        with pytest.raises(Stopped):
            spawner.run_binary(["/bin/sh", "-c", "printf stale >&2; exec sleep 30"],
                               tmp_path, None)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    ended = spawner.run_binary(["/bin/sh", "-c", "printf own >&2"], tmp_path, None)
    assert ended.stderr == b"own" and ended.returncode == 0


BASE_ROWS = [(0.0, 0.05), (6.0, 0.08), (12.0, 0.0), (20.0, -0.01), (24.0, 0.05)]


@pytest.mark.parametrize("level,remembers", [
    (0.2, True), (math.inf, True), (1e-300, True),
    (0.0, False), (-0.0, False), (-0.3, False), (math.nan, False),
])
def test_a_relit_schedule_has_the_level_in_its_lit_rows_and_0_elsewhere(level, remembers):
    base = LightSchedule.from_rows(BASE_ROWS)
    relit = base.relit(level, 30.0)
    got = relit.rows(30.0)
    assert [t for t, _ in got] == [0.0, 6.0, 12.0, 20.0, 24.0]
    for (_, v), lit in zip(got, [True, True, False, False, True]):
        assert (v is level or v == level) if lit else repr(v) == "0.0"
    assert relit.relit_from == ((base, 30.0) if remembers else None)
    assert base.rows(30.0) == BASE_ROWS


@pytest.fixture(scope="module")
def worker_inputs():
    """One worker's makings of its runs' inputs, kept from one case of a test to the next,
    as from one run to the next."""
    return scan_inputs.InputMaker()


def outputs_ending(last_time, first_time=0.0):
    return scan_outputs.Outputs(None, b"", b"", rows=100, width=1, first_time=first_time,
                          last_time=last_time)


# The shipped case's light: LD 12:12 at 0.05 from 0 h. A run's analysis is refused when its
# last 24 h row comes before the steady part of the darkness it ends in: 48 h after that
# darkness began (12 h, or the start for a run that was never lit), or after its first row.
# In this order a regime remembered under too loose a key would give a later run an earlier
# run's answer.
@pytest.mark.parametrize("inputs,options,end,first,refused", [
    ({"light": 0.05}, {}, 24, 0, 60),
    ({"light": 0.0}, {}, 24, 0, 48),
    ({"light": -0.0}, {}, 24, 0, 48),
    ({"light": math.nan}, {}, 24, 0, 60),  # never lit, but dark from 12 h only
    ({"light": 0.07}, {}, 24, 0, 60),
    ({}, {}, 24, 0, 60),
    ({"light": 0.05, "param.tmc": 0.5}, {}, 24, 0, 60),
    ({"light": 0.05, "hours": 96}, {}, 96, 0, None),  # a light cycle to its end
    ({"light": 0.05}, {}, 36, 0, None),  # lit again at 24 h: two cycles begun
    ({"light": 0.05}, {}, 24, 20, 68),  # its first row at 20 h
    ({"light": 0.05}, {"settle": 6}, 24, 0, None),
    ({"light": 0.05}, {}, 24, 0, 60),
    ({"pulse.start": 3, "pulse.length": 1, "pulse.strength": 0.05}, {}, 24, 0, 52),
    ({"light": 0.0}, {}, 24, 0, 48),
])
def test_the_refusal_of_each_run_is_its_own_in_a_workers_run_after_run(
        base_case, worker_inputs, inputs, options, end, first, refused):
    desc = {"case": str(base_case), "hours": 24, "outputs": ["MnPo"], "analysis": options}
    case, _, _ = worker_inputs.run_inputs(desc, inputs)
    got = runner.analysis_refusal(outputs_ending(float(end), float(first)), case, desc,
                                  worker_inputs.template_of(desc))
    assert got == (None if refused is None else
                   f"MnPo: too few rows after {refused} h to analyse")


def run_as_the_binary_does(folder):
    """What the binary does to its folder: it deletes the inputs it reads, all but the output
    codes, and writes its outputs (LD.txt among them) as new files."""
    for name in ("Settings.txt", "Params.txt", "LD.txt"):
        (folder / name).unlink(missing_ok=True)
    for name in ("Time.txt", "Data.txt", "LD.txt"):
        (folder / name).write_text("0.0\n")


def test_a_scratch_folder_keeps_only_the_links_a_run_would_make_again(tmp_path):
    """Emptied between runs, a worker's scratch run folder keeps the output codes that the
    binary leaves, as long as they are still a link to the shared file of the next run's
    text; every other leftover goes, and no shared file is ever written through a link."""
    from kelvor.scan.scratch import ScratchFolder
    folder = ScratchFolder.open(tmp_path)
    maker = scan_inputs.InputMaker()
    try:
        run = folder.run
        texts = {"Settings.txt": "relt=1e-6\n", "Params.txt": "1.5\n2.5\n",
                 "kelvor_03.ops": "1\n", "LD.txt": "0.0 0.05\n"}

        def lay_out_and_run(texts):
            folder.clear_run()
            maker.write_inputs(texts, folder)
            assert {p.name: p.read_text() for p in run.iterdir()} == texts
            run_as_the_binary_does(run)

        for _ in range(3):  # a text is shared from its second use
            lay_out_and_run(texts)
        shared = {p.read_text(): p for p in folder.inputs.iterdir()}
        ops_inode = shared["1\n"].stat().st_ino
        folder.clear_run()
        assert sorted(p.name for p in run.iterdir()) == ["kelvor_03.ops"]
        assert (run / "kelvor_03.ops").stat().st_ino == ops_inode
        maker.write_inputs(texts, folder)
        assert (run / "kelvor_03.ops").stat().st_ino == ops_inode
        run_as_the_binary_does(run)

        for _ in range(3):  # other output codes, written, then shared, then kept
            lay_out_and_run(dict(texts, **{"kelvor_03.ops": "1\n2\n"}))
        lay_out_and_run({k: v for k, v in texts.items() if k != "kelvor_03.ops"})
        assert not (run / "kelvor_03.ops").exists()
        lay_out_and_run(texts)
        lay_out_and_run(texts)
        # A leftover of the same name that is a file of its own is not the shared file.
        (run / "kelvor_03.ops").unlink()
        (run / "kelvor_03.ops").write_text("1\n")
        folder.clear_run()
        assert list(run.iterdir()) == []
        maker.write_inputs(texts, folder)
        assert {p.name: p.read_text() for p in run.iterdir()} == texts
        for path in folder.inputs.iterdir():  # each shared file holds the text it is named by
            assert hashlib.sha1(path.read_bytes()).hexdigest() == path.name
        assert len(list(folder.inputs.iterdir())) == 4
    finally:
        folder.close()


@pytest.mark.parametrize("numpy_imported", [True, False])
@pytest.mark.parametrize("text,lines", [
    (b"", 0), (b"\n", 1), (b"x", 1), (b"0.1\n0.2\n", 2), (b"0.1\n0.2", 2), (b"\n\n\n", 3),
    (b"a\tb\r\n\x00\xff\n\x0a\x0b\x8a\n", 4),
    (b"0.000000\t\n" * 8372, 8372),
])
def test_lines_are_counted_alike_with_numpy_imported_or_not(monkeypatch, text, lines,
                                                             numpy_imported):
    import sys
    if numpy_imported:
        import numpy  # noqa: F401
    else:
        monkeypatch.delitem(sys.modules, "numpy", raising=False)
    assert scan_outputs.line_count(text) == lines


def test_an_input_written_where_a_link_to_a_shared_file_lies_leaves_that_file_alone(tmp_path):
    """A text placed over a link to another shared text (a link that cannot be made there, or
    a text seen once) replaces the link; the shared file keeps its own text."""
    from kelvor.scan.layout import SharedInputs
    shared = SharedInputs(tmp_path / "shared")
    work = tmp_path / "run"
    work.mkdir()
    for _ in range(2):  # shared from its second use
        target = work / "Params.txt"
        target.unlink(missing_ok=True)
        shared.place("1.0\n", str(target))
    shared_file = Path(shared.files["1.0\n"])
    assert target.stat().st_ino == shared_file.stat().st_ino
    shared.place("2.0\n", str(target))  # seen once: written, over the link
    shared.place("2.0\n", str(target))  # shared now, but the link cannot replace a file
    assert target.read_text() == "2.0\n" and shared_file.read_text() == "1.0\n"
    assert {p.read_text() for p in (tmp_path / "shared").iterdir()} == {"1.0\n", "2.0\n"}
    for p in (tmp_path / "shared").iterdir():  # each shared file holds the text it is named by
        assert p.name == hashlib.sha1(p.read_text().encode()).hexdigest()
