"""Runs of the simulator in-process: the program's own driver, compiled into the extension
module kelvor._core, fills a run from the texts of a case's input files and hands its tables
back, without a process, a working directory or files.

    result = kelvor.simulate(case, hours=240)             # a Result, as case.run() gives
    runs = kelvor.ensemble(cases, hours=240, threads=8, keep=["MnPo"])
    periods = kelvor.ensemble(cases, keep=lambda r: kelvor.analyse(r, ["MnPo"]))

An ensemble runs its cases on a pool of C++ threads with the GIL released; each case's
outcome (an Outcome, in the cases' order) holds what `keep` chose of its run, or the
message it failed with. Ctrl-C stops every run at its next step and raises
KeyboardInterrupt."""

import functools
import importlib.util
import os
import signal
import sys
from dataclasses import dataclass
from pathlib import Path

from .errors import KelvorError, RunError
from .files import number_text
from .locate import EXTENSION_NAME, find_extension
from .result import Result, param_label

SEED_FILES = ("Time.txt", "Data.txt")
KEEP_CHOICES = "'tables', 'last', 'analysis', a list of species or a function of a Result"


@functools.cache
def core(binary=None):
    """The extension module, loaded once from where find_extension() finds it (beside the
    program `binary` when given)."""
    qualified = f"{__package__}.{EXTENSION_NAME}"
    if qualified in sys.modules:
        return sys.modules[qualified]
    path = find_extension(binary)
    module_spec = importlib.util.spec_from_file_location(qualified, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    sys.modules[qualified] = module
    return module


@dataclass
class Outcome:
    """One case of an ensemble: `value` is what was kept of its run (None when it failed),
    `error` the run's own message when it failed (a stop included: `stopped`)."""
    value: object = None
    error: str = None
    stopped: bool = False

    @property
    def ok(self):
        return self.error is None


def run_inputs(case, hours=None, seed=None):
    """The texts of the input files of `case` for `hours`, with the seed of a limit-cycle
    search when given, and the tmax text: what the program would be given."""
    hours = case.hours if hours is None else float(hours)
    texts = case.input_texts(hours)
    if callable(seed):
        seed = seed(case)
    if seed is not None:
        texts.update(seed_texts(seed))
    return texts, number_text(hours)


def seed_texts(seed):
    """Time.txt and Data.txt of a seed: a Result (its times and data, in the program's "%f"
    form, as the program would have left them) or a mapping of those two file texts."""
    if isinstance(seed, Result):
        fmt = core().format_table
        return {"Time.txt": fmt(seed.times, "\n"), "Data.txt": fmt(seed.data, "\t")}
    try:
        return {name: seed[name] for name in SEED_FILES}
    except (KeyError, TypeError):
        raise KelvorError("a seed is a Result or the texts of Time.txt and Data.txt") from None


def simulate(case, hours=None, seed=None, files=None):
    """Run `case` for `hours` (default case.hours) in-process and return its Result: the
    rows the program's files would hold, at full precision. `seed` is the seed of the
    limit-cycle search (solver bvp4c). With `files` (a directory) the program's output files
    are written there too. A failed run raises RunError with the program's message."""
    def take(member, case):
        if files is not None:
            Path(files).mkdir(parents=True, exist_ok=True)
            member.write(str(files))
        return result_of(member, case)
    return _one(case, hours, seed, take)


RUNNER_ENV = "KELVOR_RUNNER"  # "process": every run by the program's process, as before


def in_process(binary=None):
    """Whether runs are made in-process: the extension module is found beside the program
    (`binary`, or the one find_binary() finds), unless $KELVOR_RUNNER is "process"."""
    if os.environ.get(RUNNER_ENV) == "process":
        return False
    try:
        find_extension(binary)
    except KelvorError:
        return False
    return True


def run_model(case, hours=None, binary=None, workdir=None, seed=None):
    """The Result of a run of `case` for the studies: in-process where the extension module
    is found (the numbers at full precision, no files), else by the program's process in
    `workdir` (a temporary folder when None), as case.run. `seed` (Time.txt and Data.txt
    texts) seeds the limit-cycle search. A failed run raises RunError either way."""
    if in_process(binary):
        return simulate(case, hours, seed=seed)
    if seed is None:
        return case.run(hours=hours, workdir=workdir, binary=binary)
    from .case import run_in
    hours = case.hours if hours is None else float(hours)
    work = Path(workdir)
    case.write(work, hours=hours)
    for name in SEED_FILES:
        (work / name).write_text(seed[name])
    run_in(work, case.model, hours, binary)
    result = Result.read(work, model=case.model, names=case.names)
    result.schedule = case.light
    return result


def seed_of(times, states):
    """The texts of the seed files Time.txt and Data.txt of a limit-cycle search."""
    return {"Time.txt": "".join(number_text(t) + "\n" for t in times),
            "Data.txt": "".join("\t".join(number_text(v) for v in row) + "\n"
                                for row in states)}


def output_texts(case, hours=None, seed=None):
    """The texts of the output files that the program would write for `case`, by file name
    (with ReturnMsg.txt when the limit-cycle search told its outcome)."""
    def take(member, case):
        texts = member.texts()
        if member.message is not None:
            texts["ReturnMsg.txt"] = member.message.encode()
        return texts
    return _one(case, hours, seed, take)


def _one(case, hours, seed, take):
    [outcome] = _run_cases([case], hours, 1, take, seed)
    if not outcome.ok:
        raise RunError(outcome.error, 1, None)
    return outcome.value


def ensemble(cases, hours=None, threads=None, keep="tables", seed=None):
    """Run every case (for `hours`, default each case's own) on `threads` C++ threads
    (default the cores) and return one Outcome per case, in the cases' order. `keep`
    chooses what each outcome holds: 'tables' (the Result), a list of species (a Result of
    those columns), 'last' (a Result of the last row), 'analysis' (kelvor.analyse of the
    Result) or a function of the Result; the tables are dropped as soon as that is taken,
    and only a few cases per thread are in flight at once, so memory stays bounded by what
    is kept. A failed case carries its message and never stops the others; Ctrl-C stops
    every run at its next step and raises KeyboardInterrupt. `seed` (solver bvp4c) is the
    seed of every case, or a function of a case that gives its seed."""
    keeper = _keeper(keep)
    threads = int(threads or os.cpu_count() or 1)
    if threads < 1:
        raise KelvorError(f"threads = {threads}: at least one")
    return _run_cases(cases, hours, threads, keeper, seed)


def _run_cases(cases, hours, threads, take, seed):
    """The cases run on a pool of `threads`, fed a few per thread ahead of the runs taken;
    take(member, case) is what is kept of each finished run."""
    window = 4 * threads
    pool = core().Ensemble(threads)
    outcomes, pending = [], {}
    todo = iter(cases)
    try:
        while True:
            while len(pending) < window and todo is not None:
                case = next(todo, None)
                if case is None:
                    pool.close()
                    todo = None
                    break
                texts, tmax = run_inputs(case, hours, seed)
                pending[pool.add(texts, case.model, tmax)] = case
                outcomes.append(None)
            member = pool.next()
            if member is None:
                break
            outcomes[member.index] = _outcome(member, pending.pop(member.index), take)
    except BaseException:
        pool.stop(signal.SIGINT)
        pool.join()
        raise
    pool.join()
    return outcomes


def _outcome(member, case, keeper):
    if not member.ok:
        return Outcome(error=member.error, stopped=member.stopped)
    value = keeper(member, case)
    member.release()
    return Outcome(value=value)


def _keeper(keep):
    """What to take of a finished run, as a function of (member, case)."""
    if callable(keep):
        return lambda member, case: keep(result_of(member, case))
    if keep == "tables":
        return result_of
    if keep == "last":
        return lambda member, case: result_of(member, case, last_only=True)
    if keep == "analysis":
        from .analysis import analyse
        return lambda member, case: analyse(result_of(member, case))
    if isinstance(keep, (list, tuple)) and all(isinstance(k, (str, int)) for k in keep):
        return lambda member, case: result_of(member, case, columns=keep)
    raise KelvorError(f"keep = {keep!r}: use {KEEP_CHOICES}")


def result_of(member, case, columns=None, last_only=False):
    """The Result of a finished run, as Result.read would make it from the program's files
    (the values at full precision instead of six decimals); `columns` keeps only those
    species or codes, `last_only` only the last row."""
    names = case.names
    codes = [int(c) for c in member.codes]
    picked = None
    if columns is not None:
        wanted = [names.code(c) for c in columns]
        missing = [c for c, w in zip(columns, wanted) if w not in codes]
        if missing:
            raise KelvorError(f"not among the recorded outputs: {', '.join(map(str, missing))}")
        picked = [codes.index(w) for w in wanted]
        codes = wanted

    def table(which):
        return member.table(which, last_only, picked if which == "data" else None)
    light, temperature, params = table("light"), table("temperature"), table("params")
    param_values = {} if params is None else {
        param_label(names, n): params[:, k] for k, n in enumerate(member.param_numbers)}
    result = Result(table("time")[:, 0], table("data"), codes, names,
                    light=None if light is None else light[:, 0],
                    temperature=None if temperature is None else temperature[:, 0],
                    param_values=param_values, message=member.message)
    result.schedule = case.light
    return result
