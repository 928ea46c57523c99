"""A run's outputs: checked cheaply to be complete, read into a Result when the analysis needs
their numbers, and the run's message when it failed: a table with a number that is not finite
anywhere is no result, and a message (or a read) that says the machine is at fault tells that
the run's surroundings stopped it."""
from __future__ import annotations

import errno
import functools
import math
import os
import sys
import warnings
from pathlib import Path

from ..case import Case
from ..errors import ResultError
from .layout import read_whole
from .process import Surroundings

# Failures to write or read that say the machine is at fault, not the run: the simulator's
# message then names the system's text for one of these.
SURROUNDINGS_ERRNOS = (errno.ENOSPC, errno.EDQUOT, errno.EIO, errno.EROFS, errno.ENOMEM,
                       errno.ESTALE)
STOPPED_MESSAGE = "Run stopped by signal "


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
