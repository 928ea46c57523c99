"""What a run left in its working directory, read back as NumPy arrays by name."""

import warnings
from pathlib import Path

import numpy as np

from .errors import KelvorError, ResultError
from .files import model_name_of, read_codes
from .names import load_names
from .schedule import transitions

RETURN_MESSAGE = "ReturnMsg.txt"


def _read_table(path, width=None):
    """The rows of a file of whitespace-separated numbers as an (n, width) array. NumPy's
    reader parses the file itself, in one pass in C: the largest cost of reading a run."""
    if width == 0:  # an empty output list: one empty line per row
        try:
            return np.zeros((len(Path(path).read_bytes().splitlines()), 0))
        except OSError as e:
            raise ResultError(f"{path}: cannot be read ({e.strerror})") from None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # a file of no rows says so
            table = np.loadtxt(path, ndmin=2)
    except OSError as e:
        raise ResultError(f"{path}: cannot be read ({e.strerror})") from None
    except ValueError as e:
        raise ResultError(f"{path}: not a table of numbers ({e})") from None
    if table.size == 0:  # no rows; of a file of one column (LD.txt, Temp.txt) when not told
        return np.zeros((0, width or 1))
    if width is not None and table.shape[1] != width:
        raise ResultError(f"{path}: {table.shape[1]} values on a line, expected {width}")
    return table


class Result:
    """The rows of one run: `times` (hours), `light` (the light applied at each row, or
    None), `data` (one column per output code) and the columns by name: result['MnPo'],
    result['code74'] or result[74]."""

    def __init__(self, times, data, codes, names, light=None, temperature=None,
                 param_values=None, message=None, workdir=None):
        self.times = np.asarray(times, dtype=float)
        self.data = np.asarray(data, dtype=float).reshape(len(self.times), len(codes))
        self.codes = [int(c) for c in codes]
        self.names = names
        self.labels = [names.label(c) for c in self.codes]
        self.light = None if light is None else np.asarray(light, dtype=float)
        self.temperature = temperature
        self.param_values = param_values or {}
        self.message = message
        self.workdir = workdir
        self.schedule = None  # the LightSchedule of the case that made it, when known

    @classmethod
    def read(cls, directory, model=None, names=None, light=True):
        """The outputs that a run left in `directory`: Time.txt, Data.txt, and LD.txt,
        Temp.txt and ParamVals.txt when present. The output codes come from the model's
        .ops file. Raises ResultError when a file is missing or the files disagree.
        With `light` False the light applied is not read, only LD.txt's rows counted
        (for a caller that knows the schedule)."""

        d = Path(directory)
        names = names or load_names()
        model = model or model_name_of(d)
        codes = read_codes(d / f"{model}.ops")
        for f in ("Time.txt", "Data.txt"):
            if not (d / f).is_file():
                raise ResultError(f"{d / f}: missing; no run has left its outputs in {d}")
        times = _read_table(d / "Time.txt", 1)[:, 0]
        data = _read_table(d / "Data.txt", len(codes))
        if len(data) != len(times):
            raise ResultError(f"{d}: Time.txt has {len(times)} rows but Data.txt has {len(data)}")
        light = _optional_rows(d / "LD.txt", len(times), parse=light)
        temperature = _optional_rows(d / "Temp.txt", len(times))
        params = _read_param_values(d / "ParamVals.txt", len(times), names)
        message = (d / RETURN_MESSAGE).read_text(errors="replace") if (d / RETURN_MESSAGE).is_file() else None
        return cls(times, data, codes, names,
                   light=None if light is None else light[:, 0],
                   temperature=None if temperature is None else temperature[:, 0],
                   param_values=params, message=message, workdir=d)

    # -- columns --------------------------------------------------------------------------

    def column_index(self, key):
        if not isinstance(key, str) or key.startswith("code"):
            code = self.names.code(key)
            if code in self.codes:
                return self.codes.index(code)
        elif key in self.labels:
            return self.labels.index(key)
        raise KeyError(f"{key!r} is not among the recorded columns ({', '.join(self.labels[:12])}"
                       f"{', ...' if len(self.labels) > 12 else ''})")

    def __getitem__(self, key):
        return self.data[:, self.column_index(key)]

    def __contains__(self, key):
        try:
            self.column_index(key)
            return True
        except (KeyError, KelvorError):
            return False

    def __len__(self):
        return len(self.times)

    def states_at(self, row):
        """The 83 states of one row, when the run recorded them all (in any column order).
        The files hold six decimals ("%f"): a state below 5e-7 reads back as 0."""
        return np.array([self[name][row] for name in self.names.states])

    # -- light ----------------------------------------------------------------------------

    def light_rows(self):
        """The light schedule as (time, value) rows: the case's own when known, else
        read off the light applied at the recorded rows (each change placed halfway
        between the rows on either side of it)."""
        if self.schedule is not None:  # the model's light is the first light column
            rows = self.schedule.rows(self.times[-1] if len(self.times) else 0.0)
            return [(row[0], row[1]) for row in rows if len(row) > 1]
        if self.light is None or not len(self.times):
            return []
        rows = [(float(self.times[0]), float(self.light[0]))]
        changes = np.nonzero(np.diff(self.light))[0]
        for i in changes:
            rows.append((0.5 * (self.times[i] + self.times[i + 1]), float(self.light[i + 1])))
        return rows

    def lights_on(self):
        """The times at which the light came on."""
        end = float(self.times[-1]) if len(self.times) else 0.0
        return transitions(self.light_rows(), end)[0]

    def nights(self):
        """The dark intervals (start, end) within the run."""
        end = float(self.times[-1]) if len(self.times) else 0.0
        return transitions(self.light_rows(), end)[1]

    def window(self, start=None, end=None):
        """A Result restricted to the rows from `start` to `end` hours."""
        keep = np.ones(len(self.times), bool)
        if start is not None:
            keep &= self.times >= start
        if end is not None:
            keep &= self.times <= end
        return self.rows(keep)

    def rows(self, keep):
        """A Result of the rows that the boolean array `keep` marks."""
        part = Result(self.times[keep], self.data[keep], self.codes, self.names,
                      light=None if self.light is None else self.light[keep],
                      temperature=None if self.temperature is None else self.temperature[keep],
                      param_values={k: v[keep] for k, v in self.param_values.items()},
                      message=self.message, workdir=self.workdir)
        part.schedule = self.schedule
        return part


def _optional_rows(path, count, parse=True):
    if not path.is_file():
        return None
    if parse:
        table = _read_table(path)
        rows = len(table)
    else:
        table, rows = None, _count_rows(path)
    if rows != count:
        raise ResultError(f"{path}: {rows} rows but Time.txt has {count}")
    return table


def _count_rows(path):
    """The lines of a file that are not blank, without parsing them."""
    try:
        data = path.read_bytes()
    except OSError as e:
        raise ResultError(f"{path}: cannot be read ({e.strerror})") from None
    lines = data.translate(None, b" \t\r\v\f").splitlines()
    return len(lines) - lines.count(b"")


def _read_param_values(path, count, names):
    if not path.is_file():
        return {}
    lines = [line for line in path.read_text().splitlines() if line.strip()]
    try:
        header = [int(float(x)) for x in lines[0].split()]
    except (ValueError, IndexError):
        raise ResultError(f"{path}: no header of parameter numbers") from None
    try:
        table = np.loadtxt(lines[1:], ndmin=2) if len(lines) > 1 else np.zeros((0, len(header)))
    except ValueError as e:
        raise ResultError(f"{path}: not a table of numbers ({e})") from None
    if len(table) != count or (len(table) and table.shape[1] != len(header)):
        raise ResultError(f"{path}: {len(table)} rows of {table.shape[1] if len(table) else 0} "
                          f"values, expected {count} rows of {len(header)}")
    return {param_label(names, n): table[:, k] for k, n in enumerate(header)}


def param_label(names, number):
    """The name of parameter `number` (1-based), or 'paramN' past the model's names."""
    return names.params[number - 1] if 1 <= number <= len(names.params) else f"param{number}"
