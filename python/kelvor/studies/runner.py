"""One run of a scan: lay out its working directory from the base case and the run's values,
run the binary there, analyse what it left.

Only the run's own failure is a result: the simulator's message (ReturnMsg.txt), or outputs
that are not a complete table of finite numbers. A run that its surroundings stopped (the
program, its names or the case not usable here, a full or failing disk, a signal from the
engine) is left undone with the reason, to be run again.
"""
from __future__ import annotations

import errno
import fcntl
import functools
import math
import os
import select
import signal
import sys
import time
import warnings
from pathlib import Path

from ..case import Case
from ..errors import KelvorError, ResultError
from ..files import number_text
from ..regime import MIN_STEADY_ROWS, SETTLE_HOURS, final_regime, settled_from, too_few_rows
from ..schedule import LightSchedule
from .layout import READ_AT_ONCE, SharedInputs, read_whole, write_text
from .scratch import kept_links, note_links

# The binary killed by one of these came to its end from outside: the run was interrupted,
# and running it again is right. Any other signal (a crash) is the run's own failure.
EXTERNAL_SIGNALS = {signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP,
                    signal.SIGXCPU}
# The binary's status when another run works in the same directory (a run left running by a
# worker that was killed): it touched nothing, and the run is to be tried again later.
EXIT_DIRECTORY_BUSY = 3
DEFAULT_SPECIES = ["MnPo", "Po"]
# Failures to write or read that say the machine is at fault, not the run: the simulator's
# message then names the system's text for one of these.
SURROUNDINGS_ERRNOS = (errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EROFS, errno.ENOMEM,
                       errno.ESTALE)
STOPPED_MESSAGE = "Run stopped by signal "
# A parent-death signal for the program: setpriv sets it and becomes the program, so that a
# worker killed outright (SIGKILL, the kernel's OOM killer) takes its run with it. SIGTERM lets
# the simulator remove its temporary files.
SETPRIV = "/usr/bin/setpriv"
DIE_WITH_WORKER = [SETPRIV, "--pdeathsig", "TERM", "--"]


class Surroundings(Exception):
    """What keeps a run from being run here; its text says what."""

_base_cases: dict[str, Case] = {}
_shared_inputs: dict[Path, SharedInputs] = {}


# The records below are plain classes: dataclasses would cost each worker's start the import
# of dataclasses and inspect, a tenth of its start-up.

class RunOutcome:
    """What became of a run; ``phases``: seconds spent laying out, by the binary on a CPU
    (user and system), reading back."""

    def __init__(self, status: str = "failed", message: str = "", analysis: dict | None = None,
                 binary_seconds: float | None = None, interrupted: bool = False,
                 phases: dict | None = None, undone: str | None = None):
        self.status = status
        self.message = message
        self.analysis = analysis if analysis is not None else {}
        self.binary_seconds = binary_seconds
        self.interrupted = interrupted or undone is not None
        self.phases = phases if phases is not None else {}
        # Why the run's surroundings left it undone (None: they did not).
        self.undone = undone


def left_undone(reason: str, binary_seconds: float | None = None) -> RunOutcome:
    return RunOutcome(undone=reason, binary_seconds=binary_seconds)


def base_case(path: str) -> Case:
    """The scan's base case, read once per worker process; Surroundings when it (or the
    model's names) cannot be read here."""
    if path not in _base_cases:
        try:
            _base_cases[path] = Case.from_dir(path)
        except (KelvorError, OSError) as e:
            raise Surroundings(f"the case {path} is not usable here: {e}") from None
    return _base_cases[path]


def surroundings_problem(desc: dict) -> str | None:
    """What keeps this machine from running the scan's runs (the program, the model's names,
    the case), or None: looked at before a worker's first run."""
    program = desc["binary"]
    if not os.path.isfile(program):
        return f"the program {program} is not here"
    if not os.access(program, os.X_OK):
        return f"the program {program} may not be run here"
    try:
        base_case(desc["case"])
    except Surroundings as e:
        return str(e)
    return None


def species_of(desc: dict) -> list[str]:
    return list(desc.get("outputs") or DEFAULT_SPECIES)


def perform_run(desc: dict, inputs: dict, work: Path, shared_dir: Path | None = None) -> RunOutcome:
    """Lay out the run in ``work``, run the binary there and analyse what it left; the input
    files that runs share lie in ``shared_dir`` (default: the scan's "inputs" folder)."""
    try:
        return run_in(desc, inputs, work, shared_dir)
    except Surroundings as e:
        return left_undone(str(e))


def run_in(desc: dict, inputs: dict, work: Path, shared_dir: Path | None) -> RunOutcome:
    t0 = time.perf_counter()
    try:
        case, hours, texts = run_inputs(desc, inputs)
    except (KelvorError, ValueError, KeyError, TypeError) as e:
        return RunOutcome(message=f"inputs not usable: {e}")
    try:
        write_inputs(texts, work, shared_dir)
    except OSError as e:
        raise Surroundings(f"the run's inputs could not be written in {work}: "
                           f"{e.strerror}") from None
    start = time.perf_counter()
    layout = start - t0
    timeout = desc.get("timeout")
    ended = run_binary([desc["binary"], case.model, number_text(hours)], work, timeout)
    seconds = time.perf_counter() - start
    if ended.timed_out:
        return RunOutcome(message=f"no result within {timeout:g} s (the scan's timeout)",
                          binary_seconds=seconds)
    phases = {"layout": layout, "binary_cpu": ended.cpu_seconds}
    if ended.returncode < 0:
        sig = signal.Signals(-ended.returncode)
        if sig in EXTERNAL_SIGNALS:
            return left_undone(f"the program was stopped by {sig.name}", seconds)
        return RunOutcome(message=f"the run was ended by {sig.name}", binary_seconds=seconds,
                          phases=phases)
    if ended.returncode == EXIT_DIRECTORY_BUSY:
        return RunOutcome(interrupted=True, binary_seconds=seconds)
    if ended.returncode != 0:
        message = own_message(work)
        if message is None:
            said = ended.stderr.decode(errors="replace").strip()
            return left_undone(f"the program ended with status {ended.returncode} and no "
                               f"message" + (f": {said}" if said else ""), seconds)
        if surroundings_message(message):
            return left_undone(message, seconds)
        return RunOutcome(message=message, binary_seconds=seconds, phases=phases)
    t1 = time.perf_counter()
    try:
        outputs = check_outputs(work, case)
        refusal = analysis_refusal(outputs, case, desc)
        if refusal is not None:
            # Nothing to analyse: the outputs were checked, and their numbers are not needed.
            phases["read"] = time.perf_counter() - t1
            return RunOutcome(status="ok", message=f"analysis: {refusal}",
                              binary_seconds=seconds, phases=phases)
        result = outputs.result(case)
        t2 = time.perf_counter()
        phases["read"] = t2 - t1
        analysis = analysis_of(result, desc)
        phases["analysis"] = time.perf_counter() - t2
    except ResultError as e:
        # Outputs cut short or not made of numbers, from a run that said it went well: the run
        # failed, whatever the analysis would have said.
        phases["read_and_analysis"] = time.perf_counter() - t1
        return RunOutcome(message=f"outputs not usable: {e}", binary_seconds=seconds,
                          phases=phases)
    except (KelvorError, ValueError, OSError) as e:
        phases["read_and_analysis"] = time.perf_counter() - t1
        return RunOutcome(status="ok", message=f"analysis: {e}", binary_seconds=seconds,
                          phases=phases)
    return RunOutcome(status="ok", message="", analysis=analysis, binary_seconds=seconds,
                      phases=phases)


class Ended:
    """How the binary ended: its exit status (negative: the signal that ended it), its CPU
    time (user and system, from the kernel's account of it), what it said on standard error."""

    def __init__(self, returncode: int = 0, cpu_seconds: float = 0.0, stderr: bytes = b"",
                 timed_out: bool = False):
        self.returncode = returncode
        self.cpu_seconds = cpu_seconds
        self.stderr = stderr
        self.timed_out = timed_out


def run_binary(argv: list[str], work: Path, timeout: float | None) -> Ended:
    """Start the binary in ``work`` and wait for it, killing it after ``timeout`` seconds.
    posix_spawn (a vfork underneath) costs this process a fraction of a fork; since it takes
    no working directory, the worker steps into ``work`` for the spawn and back out. The
    binary's standard error goes to the worker's own memory file (see ``StderrFile``), so
    that without a timeout the worker only waits for it: no pipe to make, watch and drain."""
    stderr = stderr_file()
    here = worker_directory()
    command = die_with_worker() + argv
    os.chdir(work)
    try:
        pid = os.posix_spawn(command[0], command, spawn_environment(),
                             file_actions=stderr.actions)
    except OSError as e:
        raise Surroundings(f"the program {argv[0]} cannot be started here: {e.strerror}") \
            from None
    finally:
        os.fchdir(here)
    try:
        timed_out = False if timeout is None else wait_or_kill(pid, timeout)
        _, status, usage = os.wait4(pid, 0)
    except BaseException:
        # The worker is being stopped: its run goes with it, and what it said.
        os.kill(pid, signal.SIGKILL)
        os.wait4(pid, 0)
        stderr.take()
        raise
    return Ended(returncode=os.waitstatus_to_exitcode(status),
                 cpu_seconds=usage.ru_utime + usage.ru_stime, stderr=stderr.take(),
                 timed_out=timed_out)


class StderrFile:
    """A file in memory (memfd) that takes the standard error of the worker's binaries, one
    run after another: opened for appending, so that each run's text starts where the file
    ends, and emptied once read, so that it ends at 0 when the next run starts. ``actions``:
    the spawn's redirections, standard input and output to /dev/null, standard error here."""

    def __init__(self):
        self.fd = os.memfd_create("kelvor-stderr", os.MFD_CLOEXEC)
        fcntl.fcntl(self.fd, fcntl.F_SETFL, fcntl.fcntl(self.fd, fcntl.F_GETFL) | os.O_APPEND)
        self.actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                        (os.POSIX_SPAWN_DUP2, self.fd, 2)]

    def take(self) -> bytes:
        """What the last run wrote, the file emptied for the next one."""
        data = os.pread(self.fd, READ_AT_ONCE, 0)
        if not data:
            return data
        if len(data) == READ_AT_ONCE:
            data = os.pread(self.fd, os.fstat(self.fd).st_size, 0)
        os.ftruncate(self.fd, 0)
        return data


_environment: dict = {}
_directory: list[int] = []
_stderr: list[StderrFile] = []


@functools.cache
def die_with_worker() -> list[str]:
    """What the program's command starts with so that it dies with its worker: setpriv where
    this machine has it, else nothing."""
    return DIE_WITH_WORKER if os.access(SETPRIV, os.X_OK) else []


def stderr_file() -> StderrFile:
    if not _stderr:
        _stderr.append(StderrFile())
    return _stderr[0]


def worker_directory() -> int:
    """A descriptor of the directory the worker started in, opened once, to step back into
    after each spawn."""
    if not _directory:
        _directory.append(os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
    return _directory[0]


def spawn_environment() -> dict:
    """This worker's environment as a plain dict, made once: handing os.environ itself to each
    spawn would decode every variable anew."""
    if not _environment:
        _environment.update(os.environ)
    return _environment


def wait_or_kill(pid: int, timeout: float) -> bool:
    """Wait until the child has ended (its pidfd becomes readable), killing it past
    ``timeout`` seconds; whether it was killed. The child is left to be reaped."""
    pidfd = os.pidfd_open(pid)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        deadline = time.monotonic() + timeout
        while True:
            wait_ms = max(0, int(1e3 * (deadline - time.monotonic())) + 1)
            if poller.poll(wait_ms):
                return False
            if time.monotonic() >= deadline:
                os.kill(pid, signal.SIGKILL)
                return True
    finally:
        os.close(pidfd)


class Outputs:
    """A run's times and recorded columns as the files hold them, checked to be complete:
    as many rows in Data.txt (and LD.txt, Temp.txt) as in Time.txt, its last row as wide
    as the recorded columns and made of numbers. The numbers themselves are parsed only when
    asked for (``result``)."""

    def __init__(self, work: Path, times_raw: bytes, data_raw: bytes, rows: int, width: int,
                 first_time: float, last_time: float):
        self.work = work
        self.times_raw = times_raw
        self.data_raw = data_raw
        self.rows = rows
        self.width = width
        self.first_time = first_time
        self.last_time = last_time

    def result(self, case: Case):
        """The times and the recorded columns as a Result, with the light taken from the
        case's schedule, each file parsed in one pass of NumPy's number reader."""
        from ..result import Result
        work = Path(self.work)
        times = parse_numbers(work / "Time.txt", self.times_raw, 1, self.rows)[:, 0]
        data = parse_numbers(work / "Data.txt", self.data_raw, self.width, self.rows)
        result = Result(times, data, case.outputs, case.names)
        result.schedule = case.light
        return result


def check_outputs(work: Path, case: Case) -> Outputs:
    """The outputs of a run that ended well, checked cheaply for completeness (ResultError
    naming the file at fault otherwise): the lines of each file are counted by their line
    ends, and only the first and last time and the last row of Data.txt are read."""
    folder = str(work)
    times_path, data_path = f"{folder}/Time.txt", f"{folder}/Data.txt"
    times_raw = read_bytes(times_path)
    rows = line_count(times_raw)
    times = last_numbers(times_path, times_raw, 1, rows)
    first = first_number(times_path, times_raw)
    check_finite(times_path, times_raw)
    data_raw = read_bytes(data_path)
    check_rows(data_path, line_count(data_raw), rows)
    width = len(case.outputs)
    last_numbers(data_path, data_raw, width, rows)
    check_finite(data_path, data_raw, case)
    for name in ("LD.txt", "Temp.txt"):
        path = f"{folder}/{name}"
        raw = read_bytes(path, optional=True)
        if raw is not None:
            check_rows(path, line_count(raw), rows)
            check_finite(path, raw)
    return Outputs(work, times_raw, data_raw, rows, width, first,
                   times[0] if times else math.nan)


def read_outputs(work: Path, case: Case):
    """What the analysis needs of a run's outputs: the times and the recorded columns, with the
    light taken from the case's schedule; the other outputs are only checked to have a row for
    each time. A leaner reader than Result.read: the case gives the output codes."""
    return check_outputs(work, case).result(case)


def analysis_refusal(outputs: Outputs, case: Case, desc: dict) -> str | None:
    """The analysis's refusal of a run that ends before its steady part begins, told from
    the first and last time alone: in constant conditions at the end (the light cycle's
    analysis needs the rhythm's peaks), over the whole run (no window of the scan's own),
    with no options but "settle", it would find too few rows to analyse. None when the
    analysis is to be run."""
    options = desc.get("analysis", {})
    if outputs.rows < MIN_STEADY_ROWS or set(options) - {"settle", "events"}:
        return None
    template = _templates.get(template_key(desc))
    regime = light_regime(case.light, outputs.last_time) if template is None else \
        template.regime(case.light, outputs.last_time)
    if regime.cyclic:
        return None
    steady_from = settled_from(regime, outputs.first_time,
                               float(options.get("settle", SETTLE_HOURS)))
    if outputs.last_time >= steady_from:
        return None
    return str(too_few_rows(species_of(desc)[0], steady_from))


def light_regime(light, end: float):
    """The light regime at ``end`` of a run in the schedule ``light`` (None: darkness)."""
    rows = light.rows(end) if light is not None else []
    return final_regime([(row[0], row[1]) for row in rows if len(row) > 1], end)


def read_bytes(path: str, optional: bool = False) -> bytes | None:
    """The whole content of the file ``path``; ResultError when it cannot be read, or None
    for an ``optional`` file that is not there (or is not a file)."""
    try:
        return read_whole(path)
    except OSError as e:
        absent = (FileNotFoundError, NotADirectoryError, IsADirectoryError)
        if optional and isinstance(e, absent):
            return None
        if e.errno in SURROUNDINGS_ERRNOS:
            raise Surroundings(f"{path}: cannot be read ({e.strerror})") from None
        raise ResultError(f"{path}: cannot be read ({e.strerror})") from None


# The letters that begin the simulator's and C's texts of the numbers that are not finite
# ("nan", "-nan", "inf", "NaN", "Infinity"); no finite number's text holds them.
NOT_FINITE_LETTERS = (b"n", b"N", b"i", b"I")


def check_finite(path: str, raw: bytes, case: Case | None = None) -> None:
    """ResultError naming the row and column of the first number in ``raw`` that is not
    finite, if one is there (with the recorded quantity's name for the case's Data.txt)."""
    places = [p for p in (raw.find(letter) for letter in NOT_FINITE_LETTERS) if p >= 0]
    if places:
        columns = None if case is None else [case.names.label(c) for c in case.outputs]
        raise not_finite(path, raw, min(places), columns)


def not_finite(path: str, raw: bytes, position: int, columns: list[str] | None = None):
    row = raw.count(b"\n", 0, position) + 1
    start = raw.rfind(b"\n", 0, position) + 1
    column = len(raw[start:position + 1].split())
    end = raw.find(b"\n", position)
    field = raw[start:end if end >= 0 else len(raw)].split()[column - 1].decode(errors="replace")
    name = f" ({columns[column - 1]})" if columns and column <= len(columns) else ""
    return ResultError(f"{path}: {field} at row {row}, column {column}{name}: not a finite "
                       "number")


def check_rows(path: Path, lines: int, rows: int) -> None:
    if lines != rows:
        raise ResultError(f"{path}: {lines} rows but Time.txt has {rows}")


def last_numbers(path: Path, raw: bytes, width: int, rows: int) -> list[float]:
    """The numbers of the last line of a file of ``width`` numbers on each of its lines."""
    last = raw.rstrip(b"\n").rpartition(b"\n")[2].split()
    if rows and len(last) != width:
        # Said as the full parse says it: how many numbers the lines hold in all.
        raise ResultError(f"{path}: {len(raw.split())} numbers on {rows} lines, expected "
                          f"{width} a line")
    try:
        return [float(x) for x in last]
    except ValueError:
        raise ResultError(f"{path}: not a table of numbers") from None


def first_number(path: Path, raw: bytes) -> float:
    field = raw.split(maxsplit=1)[:1]
    try:
        return float(field[0]) if field else math.nan
    except ValueError:
        raise ResultError(f"{path}: not a table of numbers") from None


def parse_numbers(path: Path, raw: bytes, width: int, lines: int):
    """The numbers of the text ``raw`` of a file of ``width`` on each of its ``lines`` lines,
    as an array of that many rows; a text that holds anything else raises ResultError naming
    the file."""
    import numpy as np
    if width == 0:
        return np.zeros((lines, 0))
    with warnings.catch_warnings():
        # NumPy's reader stops at the first text that is not a number, with a warning.
        warnings.simplefilter("error", DeprecationWarning)
        try:
            values = np.fromstring(raw, sep=" ")
        except (DeprecationWarning, ValueError):
            raise ResultError(f"{path}: not a table of numbers") from None
    if values.size != lines * width:
        raise ResultError(f"{path}: {values.size} numbers on {lines} lines, expected {width} "
                          "a line")
    values = values.reshape(lines, width)
    finite = np.isfinite(values)
    if not finite.all():  # a number too large for a double ("1e999")
        row, column = (int(k) for k in np.argwhere(~finite)[0])
        raise ResultError(f"{path}: {values[row, column]} at row {row + 1}, column "
                          f"{column + 1}: not a finite number")
    return values


# Every byte but the line end: deleting them leaves the line ends, whose count is the length.
_ALL_BUT_LINE_END = bytes(range(256)).replace(b"\n", b"")
_LINE_END = ord("\n")


def line_count(raw: bytes) -> int:
    """The lines of a text, the last one counted also without its line end. The line ends
    are counted by NumPy when a run's analysis has imported it already (a fifth of the time
    over a run's outputs), else as what is left when every other byte is deleted:
    bytes.translate's loop is a third faster than bytes.count's, and a worker whose runs
    need no analysis never imports NumPy."""
    numpy = sys.modules.get("numpy")
    if numpy is None:
        ends = len(raw.translate(None, _ALL_BUT_LINE_END))
    else:
        ends = int(numpy.count_nonzero(numpy.frombuffer(raw, numpy.uint8) == _LINE_END))
    return ends + (0 if raw.endswith(b"\n") or not raw else 1)


def write_inputs(texts: dict, work: Path, shared_dir: Path | None = None) -> None:
    """The run's input files into its emptied directory, the ones it shares with other runs
    as links to files in ``shared_dir`` (default: the scan's "inputs" folder, for a run in
    SCAN_DIR/runs/NNNNNN). LD.txt, which the simulator replaces by the light it applied,
    is written. In a scratch run folder, a link that its emptying kept (see
    ``ScratchFolder.clear_run``) stays when it is a link to this run's own shared file, and
    is removed otherwise."""
    if shared_dir is None:
        shared_dir = work.parents[1] / "inputs"
    shared = _shared_inputs.get(shared_dir)
    if shared is None:
        shared = _shared_inputs[shared_dir] = SharedInputs(shared_dir)
    folder = str(work)
    kept = kept_links(folder)
    if kept is None:
        for name, text in texts.items():
            place_input(shared, name, text, f"{folder}/{name}")
        return
    links = {}
    for name, text in texts.items():
        target = f"{folder}/{name}"
        inode = kept.pop(name, None)
        if inode is not None:
            if inode == shared_inode(shared, text):
                links[name] = inode
                continue
            os.unlink(target)
        place_input(shared, name, text, target)
        inode = shared_inode(shared, text)
        if inode is not None:
            links[name] = inode
    for name in kept:  # kept for an input this run does not have
        os.unlink(f"{folder}/{name}")
    note_links(folder, links)


def place_input(shared: SharedInputs, name: str, text: str, target: str) -> None:
    if name == "LD.txt":
        write_text(target, text)
    else:
        shared.place(text, target)


_inodes: dict[str, int] = {}


def shared_inode(shared: SharedInputs, text: str) -> int | None:
    """The inode of the shared file of ``text`` (None when it has none): a run's input laid
    out as a link to it has that inode. Asked of the kernel once per file; a file of a
    worker's scratch folder, which only that worker writes, is never replaced."""
    source = shared.files.get(text)
    if source is None:
        return None
    inode = _inodes.get(source)
    if inode is None:
        inode = _inodes[source] = os.stat(source).st_ino
    return inode


def own_message(work: Path) -> str | None:
    """The simulator's message about a run that failed, or None when it left none."""
    try:
        return (work / "ReturnMsg.txt").read_text(errors="replace").strip() or \
            "the run failed (exit 1)"
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Surroundings(f"{work}/ReturnMsg.txt: cannot be read ({e.strerror})") from None


@functools.cache
def surroundings_texts() -> tuple[str, ...]:
    return tuple(os.strerror(n) for n in SURROUNDINGS_ERRNOS)


def surroundings_message(message: str) -> bool:
    """Whether the simulator's message says its surroundings stopped it: a signal from
    outside, or a write or read the machine refused (a full disk, an I/O error)."""
    return message.startswith(STOPPED_MESSAGE) or \
        any(text in message for text in surroundings_texts())


# The kinds of a run's values that change an input file of its own (the others change only
# its light, or its length).
FILE_KINDS = ("param", "state", "setting")


class CaseTemplate:
    """The base case with the scan's fixed values applied, and the texts of its input files
    but the light's, made once per worker: a run whose own values change none of those
    files (a scan of the light, its schedule or the run's length) takes them as they are and
    makes only its light schedule. The text of that schedule is kept too when it is the
    base case's, and made in one join when it is the base case's at another level."""

    REMEMBERED_LENGTHS = 64  # run lengths whose light texts a template keeps

    def __init__(self, desc: dict):
        case = base_case(desc["case"]).copy()
        apply_values(case, desc.get("fixed", {}))
        case.set_outputs(species_of(desc))
        self.case = case
        self.texts = case.input_texts(float(desc["hours"]))
        self.texts.pop("LD.txt", None)
        self._light_texts: dict[float, str | None] = {}
        self._level_parts: dict[float, list[str]] = {}
        self._regimes: dict[tuple, object] = {}

    def run_case(self, desc: dict, inputs: dict) -> tuple[Case, float, dict | None, dict]:
        """The run's case, its length, the texts of its input files but LD.txt when they are
        the template's (None when the run's values change them), and all the values that
        apply to the run (the scan's fixed ones and the run's own)."""
        changes = {**desc.get("fixed", {}), **inputs}
        hours = float(changes.get("hours", desc["hours"]))
        if any(name.partition(".")[0] in FILE_KINDS for name in inputs):
            case = self.case.copy()
            apply_values(case, inputs)
            texts = None
        else:
            case = shallow_copy(self.case)  # shares all but the light, which it replaces
            texts = self.texts
        case.light = light_for(self.case, changes, hours)
        return case, hours, texts, changes

    def light_text(self, case: Case, changes: dict, hours: float) -> str | None:
        """The text of the run's LD.txt, as ``case.light_text(hours)`` makes it."""
        if case.light is self.case.light:
            return self._remembered(self._light_texts, hours, case.light_text)
        if rescales_base_light(changes) and self.case.light is not None:
            parts = self._remembered(self._level_parts, hours, self._level_text_parts)
            return number_text(float(changes["light"])).join(parts)
        return case.light_text(hours)

    def regime(self, light, end: float):
        """The light regime at ``end`` of a run in ``light`` (``light_regime``), remembered
        for the base case's schedule and for the ones ``light_for`` relit from it at a level
        above 0: whatever that level, those light and darken at the same times, and the
        regime depends on no more."""
        base = self.case.light
        if light is None or base is None:
            return light_regime(light, end)
        if light is base:
            key = (None, end)
        elif light.relit_from is not None and light.relit_from[0] is base:
            key = (light.relit_from[1], end)
        else:
            return light_regime(light, end)
        regime = self._regimes.get(key)
        if regime is None:
            regime = light_regime(light, end)
            if len(self._regimes) < self.REMEMBERED_LENGTHS:
                self._regimes[key] = regime
        return regime

    def _remembered(self, texts: dict, hours: float, make):
        text = texts.get(hours)
        if text is None:
            text = make(hours)
            if len(texts) < self.REMEMBERED_LENGTHS:
                texts[hours] = text
        return text

    def _level_text_parts(self, hours: float) -> list[str]:
        """The text of the base schedule rescaled (see ``light_for``) cut at each lit row's
        value: joined by the text of a level, they make the schedule at that level."""
        parts, piece = [], []
        for t, v, *_ in self.case.light.rows(hours):
            if v > 0:
                piece.append(number_text(t) + " ")
                parts.append("".join(piece))
                piece = ["\n"]
            else:
                piece.append(f"{number_text(t)} {number_text(0.0)}\n")
        parts.append("".join(piece))
        return parts


def shallow_copy(obj):
    """A copy of a plain object that shares its attributes' values: copy.copy's way
    through __reduce_ex__ costs several times more."""
    twin = object.__new__(type(obj))
    twin.__dict__.update(obj.__dict__)
    return twin


_templates: dict[tuple, CaseTemplate] = {}


def template_key(desc: dict) -> tuple:
    return desc["case"], tuple(species_of(desc)), repr(sorted(desc.get("fixed", {}).items()))


def template_for(desc: dict) -> CaseTemplate:
    """The worker's template of the scan's case, made at its first run."""
    key = template_key(desc)
    template = _templates.get(key)
    if template is None:
        template = _templates[key] = CaseTemplate(desc)
    return template


def apply_values(case: Case, values: dict) -> None:
    """Set the parameters, initial states and settings that ``values`` names."""
    for name, value in values.items():
        kind, _, key = name.partition(".")
        if kind == "param":
            case.params[key] = float(value)
        elif kind == "state":
            case.states[key] = float(value)
        elif kind == "setting":
            case.settings[key] = value


def run_inputs(desc: dict, inputs: dict) -> tuple[Case, float, dict]:
    """The run's case, its length in hours and the texts of its input files."""
    template = template_for(desc)
    case, hours, texts, changes = template.run_case(desc, inputs)
    if texts is None:
        return case, hours, case.input_texts(hours)
    texts = dict(texts)
    light = template.light_text(case, changes, hours)
    if light is not None:
        texts["LD.txt"] = light
    return case, hours, texts


def case_for(desc: dict, inputs: dict) -> tuple[Case, float]:
    """The base case with the scan's fixed values and the run's own applied (a case of its
    own, which the caller may change)."""
    case, hours, _, _ = template_for(desc).run_case(desc, inputs)
    return case.copy(), hours


def light_for(case: Case, changes: dict, hours: float):
    """The run's light schedule: a photoperiod description ("schedule"), a light cycle of
    length "ld.period" lit for the fraction "ld.fraction" of it, or darkness with one pulse
    ("pulse.start", "pulse.length", "pulse.strength"); "light" is the level of the lit hours,
    or alone rescales the base case's schedule."""
    level = changes.get("light")
    level = None if level is None else float(level)
    if "schedule" in changes:
        return LightSchedule.parse(str(changes["schedule"]), level if level is not None
                                   else case.light_level())
    if "ld.period" in changes:
        period = float(changes["ld.period"])
        lit = period * float(changes.get("ld.fraction", 0.5))
        if not (period > 0 and 0 < lit < period):
            raise ValueError(f"light cycle of {period:g} h lit for {lit:g} h")
        rows, t = [], 0.0
        while t < hours:
            rows += [(t, level if level is not None else case.light_level()), (t + lit, 0.0)]
            t += period
        return LightSchedule.from_rows(rows)
    if "pulse.start" in changes:
        start = float(changes["pulse.start"])
        length = float(changes.get("pulse.length", 1.0))
        strength = float(changes.get("pulse.strength", level if level is not None else 0.0))
        return LightSchedule.from_rows([(0.0, 0.0), (start, strength), (start + length, 0.0)])
    if level is not None and case.light is not None:
        return case.light.relit(level, hours)
    return case.light


def rescales_base_light(changes: dict) -> bool:
    """Whether ``light_for`` makes the run's light from the base case's schedule at the
    level "light" (its last choice)."""
    return changes.get("light") is not None and not any(
        name in changes for name in ("schedule", "ld.period", "pulse.start"))


def _plain(v):
    if isinstance(v, float) and not math.isfinite(v):
        return None
    return v


def analysis_of(result, desc: dict) -> dict:
    """The analysis kept in the database: per species its period (by peaks and by
    autocorrelation), phase, amplitude, mean and entrainment; the first species' period,
    confidence (autocorrelation strength) and entrainment also stand alone. With
    "events": SPECIES in the scan's analysis options, that species' peak times too."""
    from ..analysis import analyse, find_peaks
    options = dict(desc.get("analysis", {}))
    marker = options.pop("events", None)
    species = species_of(desc)
    per_species = {}
    for a in analyse(result, species, **options):
        d = {k: _plain(v) for k, v in a.as_dict().items() if k not in ("species", "daily_phases")}
        per_species[a.species] = d
    first = per_species[species[0]]
    out = {"period": first["period_peaks"], "period_confidence": first["acf_strength"],
           "entrained": first["entrained"], "species": per_species}
    if marker:
        times, _ = find_peaks(result.times, result[marker])
        out["events"] = [float(t) for t in times]
    return out
