"""A case: everything a run of the simulator needs, by name, and the run itself."""

import copy
import functools
from pathlib import Path

from .errors import KelvorError, RunError
from .files import (model_name_of, number_text, read_codes, read_number_lines,
                    read_number_stream, require_file)
from .locate import case_search_dirs, find_binary
from .names import load_names
from .schedule import LightSchedule

DEFAULT_MODEL = "kelvor_03"
RETURN_MESSAGE = "ReturnMsg.txt"
# Files a run reads when they are present: a stale one would be taken as this case's.
OPTIONAL_INPUTS = ("LD.txt", "Temp.txt", "Vern.txt")
KIND_LETTERS = {"set": "a", "a": "a", "multiply": "f", "f": "f", "add": "+", "+": "+"}


def _kind_letter(kind):
    try:
        return KIND_LETTERS[kind]
    except KeyError:
        raise KelvorError(f"perturbation kind {kind!r}: use 'set', 'multiply' or 'add'") from None


class Case:
    """Settings, parameters, initial states, light and temperature schedules, perturbations
    and output codes of one run, addressed by the model's names.

        case = Case.load("lightdark")              # a shipped case, or a directory
        case.params["tmc"] *= 1.1                  # parameters and states by name
        case.set_light("LD 12:12 for 10 days, then DD")
        case.perturb_state("MnPo", at=100, size=2, kind="multiply")
        case.set_outputs(["MnPo", "Po"])
        result = case.run(hours=480)
    """

    def __init__(self, params, states, settings=None, light=None, outputs=None,
                 model=DEFAULT_MODEL, names=None, hours=240.0):
        self.names = names or load_names()
        self.model = model
        self.settings = dict(settings or {})
        self.params = NamedValues(self.names.params, params, "parameter", minimum=46)
        self.states = NamedValues(self.names.states, states, "state", exact=True)
        self.light = light
        self.temperature = None  # rows of (time, temperature), written to Temp.txt
        self.param_perturbations = []  # (number, on, off, size, letter)
        self.state_perturbations = []  # (number, time, size, letter)
        self.outputs = list(outputs) if outputs is not None else self.names.state_codes()
        self.hours = float(hours)

    # -- making one ---------------------------------------------------------------------

    @classmethod
    def load(cls, where, names=None):
        """A case from a directory of input files, or a shipped case by name (looked up in
        $KELVOR_CASES and the repository's examples/)."""
        path = Path(where)
        if not path.is_dir():
            for folder in case_search_dirs():
                if (folder / str(where)).is_dir():
                    path = folder / str(where)
                    break
            else:
                known = sorted(p.name for d in case_search_dirs() if d.is_dir()
                               for p in d.iterdir() if any(p.glob("*.ops")))
                raise KelvorError(f"no case {str(where)!r}: not a directory, and not one of "
                                  f"the shipped cases ({', '.join(known) or 'none found'})")
        return cls.from_dir(path, names=names)

    @classmethod
    def from_dir(cls, path, model=None, names=None):
        """The case that the input files of working directory `path` describe."""
        path = Path(path)
        model = model or model_name_of(path)
        settings = read_settings(require_file(path / "Settings.txt", "the settings"))
        params = read_number_stream(require_file(path / "Params.txt", "the parameter values"))
        states = read_number_stream(require_file(path / "States.txt", "the initial states"))
        outputs = read_codes(path / f"{model}.ops")
        try:
            case = cls(params, states, settings=settings, outputs=outputs, model=model,
                       names=names)
        except KelvorError as e:  # too few values: say which file
            raise KelvorError(f"{path}: {e} (Params.txt, States.txt)") from None
        if (path / "LD.txt").is_file():
            case.light = LightSchedule.from_rows(read_number_lines(path / "LD.txt"))
        if (path / "Temp.txt").is_file():
            values = read_number_stream(path / "Temp.txt")
            case.temperature = list(zip(values[0::2], values[1::2]))
        case.param_perturbations = _read_perturbations(path / f"{model}.pmpt", 3)
        case.state_perturbations = _read_perturbations(path / f"{model}.stpt", 2)
        return case

    def copy(self):
        """An independent copy (the names, which never change, are shared)."""
        twin = copy.copy(self)
        twin.settings = dict(self.settings)
        twin.params = self.params.copy()
        twin.states = self.states.copy()
        twin.light = self.light  # a schedule is a value: changing the light replaces it
        twin.temperature = copy.deepcopy(self.temperature)
        twin.param_perturbations = list(self.param_perturbations)  # of tuples
        twin.state_perturbations = list(self.state_perturbations)
        twin.outputs = list(self.outputs)
        return twin

    # -- changing it --------------------------------------------------------------------

    def set(self, **settings):
        """Settings by key, e.g. case.set(solver="ode15s", relt=1e-8)."""
        for key, value in settings.items():
            check_setting(key, value)
        self.settings.update(settings)
        return self

    def set_light(self, description, level=None):
        """The light schedule from a photoperiod description ('LD 12:12 for 10 days, then
        DD'); `level` is the light value of the lit hours, by default the brightest value
        of the case's present schedule."""
        if level is None:
            level = self.light_level()
        self.light = LightSchedule.parse(description, level)
        return self

    def light_level(self):
        if self.light is None:
            return None
        values = [r[1] for r in self.light.rows(self.hours) if len(r) > 1]
        return max(values) if values and max(values) > 0 else None

    def set_temperature(self, rows_or_value):
        """A temperature schedule (rows of time, value) or one value for the whole run.
        The model records it but its rates do not depend on it."""
        if isinstance(rows_or_value, (int, float, str)) or getattr(rows_or_value, "ndim", 1) == 0:
            rows_or_value = [(0.0, float(rows_or_value))]
        self.temperature = [(float(t), float(v)) for t, v in rows_or_value]
        return self

    def perturb_param(self, name, on, off, size, kind="multiply"):
        """Parameter `name` changed from `on` to `off` hours: set to, multiplied by or
        increased by `size`."""
        self.param_perturbations.append(
            (self.names.param_number(name), float(on), float(off), float(size), _kind_letter(kind)))
        return self

    def perturb_state(self, name, at, size, kind="set"):
        """State `name` changed at `at` hours: set to, multiplied by or increased by `size`
        (the simulator clamps a result below 0 to 0)."""
        self.state_perturbations.append(
            (self.names.state_number(name), float(at), float(size), _kind_letter(kind)))
        return self

    def set_outputs(self, what):
        """The recorded columns: state names, labels such as 'code74', or code numbers."""
        self.outputs = [self.names.code(w) for w in what]
        return self

    # -- the working directory ----------------------------------------------------------

    def write(self, directory, hours=None):
        """Lay out the input files of this case in `directory` (created when missing).
        Stale inputs that this case does not have, and a stale ReturnMsg.txt, are removed
        so that the run reads this case only."""
        d = Path(directory)
        d.mkdir(parents=True, exist_ok=True)
        texts = self.input_texts(hours)
        for name, text in texts.items():
            (d / name).write_text(text)
        for stale in [*OPTIONAL_INPUTS, f"{self.model}.pmpt", f"{self.model}.stpt", RETURN_MESSAGE]:
            if stale not in texts and (d / stale).is_file():
                (d / stale).unlink()
        return d

    def input_texts(self, hours=None):
        """The text of each input file of this case, by file name."""
        hours = self.hours if hours is None else float(hours)
        texts = {
            "Settings.txt": _lines_text(list(setting_line(k, v)
                                              for k, v in self.settings.items())),
            "Params.txt": values_text(self.params.numbers()),
            "States.txt": values_text(self.states.numbers()),
            f"{self.model}.ops": _lines_text(list(str(int(c)) for c in self.outputs)),
        }
        light = self.light_text(hours)
        if light is not None:
            texts["LD.txt"] = light
        if self.temperature is not None:
            texts["Temp.txt"] = _lines_text(list(f"{number_text(t)} {number_text(v)}"
                                                  for t, v in self.temperature))
        if self.param_perturbations:
            texts[f"{self.model}.pmpt"] = _lines_text(list(
                f"{n} {number_text(on)} {number_text(off)} {number_text(s)} {k}"
                for n, on, off, s, k in self.param_perturbations))
        if self.state_perturbations:
            # The simulator cuts its time spans in file order: write them in time order.
            ordered = sorted(self.state_perturbations, key=lambda p: p[1])
            texts[f"{self.model}.stpt"] = _lines_text(list(
                f"{n} {number_text(t)} {number_text(s)} {k}" for n, t, s, k in ordered))
        return texts

    def light_text(self, hours):
        """The text of LD.txt for a run of `hours`, or None without a light schedule."""
        if self.light is None:
            return None
        return "".join([" ".join(map(number_text, row)) + "\n"
                        for row in self.light.rows(max(float(hours), 0.0))])

    def run(self, hours=None, workdir=None, binary=None, keep=False, timeout=None):
        """Run the case for `hours` (default self.hours) and return its Result. The run
        happens in a fresh temporary directory, removed afterwards unless `keep`, or in
        `workdir`. A failed run raises RunError with the run's message."""
        import shutil
        import tempfile
        hours = self.hours if hours is None else float(hours)
        exe = find_binary(binary)
        own_dir = workdir is None
        d = Path(tempfile.mkdtemp(prefix="kelvor_")) if own_dir else Path(workdir)
        from .result import Result
        try:
            self.write(d, hours)
            run_in(d, self.model, hours, exe, timeout)
            result = Result.read(d, model=self.model, names=self.names)
            result.schedule = self.light
            return result
        finally:
            if own_dir and not keep:
                shutil.rmtree(d, ignore_errors=True)


def run_in(directory, model, hours, binary=None, timeout=None):
    """Start the simulator in `directory` for `hours`; raise RunError when it fails."""
    import subprocess
    d = Path(directory)
    exe = find_binary(binary)
    try:
        proc = _run_to_its_end([str(exe), model, number_text(hours)], d, timeout)
    except subprocess.TimeoutExpired:
        raise RunError(f"no result within {timeout} s", None, d) from None
    except OSError as e:
        raise KelvorError(f"{exe}: cannot be started ({e})") from None
    if proc.returncode != 0:
        message = ""
        if proc.returncode == 1 and (d / RETURN_MESSAGE).is_file():
            message = (d / RETURN_MESSAGE).read_text(errors="replace")
        raise RunError(message or proc.stderr.strip() or "no message", proc.returncode, d)
    return proc


def _run_to_its_end(argv, cwd, timeout):
    """subprocess.run, but a run stopped by a Ctrl-C or a timeout is killed and waited for:
    nothing of it is left running, nor writing where its directory is being removed."""
    import subprocess
    with subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as proc:
        try:
            out, err = proc.communicate(timeout=timeout)
        except BaseException:
            proc.kill()
            proc.wait()
            raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


class NamedValues:
    """Values addressed by name or by 1-based number: params['tmc'], states[7].

    They are kept as plain floats until ``values`` is asked for, and from then on in that
    NumPy array (changes to it are the values' changes): a scan's worker, which only reads
    and sets them by name, then runs without importing NumPy."""

    def __init__(self, names, values, kind, minimum=None, exact=False):
        self._names, self._kind = names, kind
        self._values = [float(v) for v in values]
        count = len(names)
        if exact and len(self._values) != count:
            raise KelvorError(f"{kind}s: {len(self._values)} values, the model has {count}")
        if minimum and len(self._values) < minimum:
            raise KelvorError(f"{kind}s: {len(self._values)} values, the model needs {minimum}")

    @property
    def values(self):
        """The values as a NumPy array of floats, shared with this object."""
        if isinstance(self._values, list):
            import numpy as np
            self._values = np.array(self._values, dtype=float)
        return self._values

    def numbers(self):
        """The values as a tuple of floats."""
        return tuple(self._values) if isinstance(self._values, list) else \
            tuple(self._values.tolist())

    def _index(self, key):
        if isinstance(key, str):
            try:
                return self._names.index(key)
            except ValueError:
                raise KelvorError(f"no {self._kind} is called {key!r}") from None
        return int(key) - 1

    def __getitem__(self, key):
        return float(self._values[self._index(key)])

    def __setitem__(self, key, value):
        self._values[self._index(key)] = float(value)

    def as_dict(self):
        return {n: float(v) for n, v in zip(self._names, self._values)}

    def copy(self):
        twin = copy.copy(self)
        twin._values = self._values.copy()
        return twin

    def __len__(self):
        return len(self._values)


def _lines_text(lines):
    return "".join(line + "\n" for line in lines)


def values_text(numbers):
    """One number a line of the tuple of floats `numbers`: the text of a scan's unchanged
    parameters or states is made once. Not for values with a zero among them: 0.0 and -0.0
    are equal keys, but their texts differ."""
    if 0.0 in numbers:
        return _values_text(numbers)
    return _remembered_values_text(numbers)


def _values_text(numbers):
    return "".join([number_text(v) + "\n" for v in numbers])


_remembered_values_text = functools.lru_cache(maxsize=256)(_values_text)


# Settings.txt is one key=value line each: the key ends at its first "=", the value at the line.
SETTING_BREAKERS = ("\n", "\r", "\0", "=")


def check_setting(key, value):
    """Refuse a setting that would change the structure of Settings.txt: a key or value holding
    a line end, a NUL or the key separator "=", or an empty key."""
    text = _setting_text(value)
    for what, part in (("key", str(key)), ("value", text)):
        if any(c in part for c in SETTING_BREAKERS):
            raise KelvorError(f"setting {key!r}: its {what} {part!r} holds a line end, a NUL or "
                              "'=', which Settings.txt cannot hold")
    if not str(key):
        raise KelvorError(f"setting {key!r}: an empty key")


def setting_line(key, value):
    check_setting(key, value)
    return f"{key}={_setting_text(value)}"


def _setting_text(value):
    return number_text(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else str(value)


def _lines(path):
    if not Path(path).is_file():
        return []
    return [line for line in Path(path).read_text().splitlines() if line.strip()]


def _read_perturbations(path, numbers):
    """The lines of a .pmpt (numbers = 3) or .stpt (numbers = 2) file: a parameter or state
    number, that many numbers, a kind letter."""
    records = []
    for k, line in enumerate(_lines(path), start=1):
        fields = line.split()
        try:
            if len(fields) != numbers + 2 or len(fields[-1]) != 1:
                raise ValueError
            records.append((int(fields[0]), *(float(f) for f in fields[1:-1]), fields[-1]))
        except ValueError:
            raise KelvorError(f"{path}, line {k}: expected a number, {numbers} values and a "
                              f"kind letter, found {line.strip()!r}") from None
    return records


def read_settings(path):
    settings = {}
    for line in Path(path).read_text().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            settings[key] = value.rstrip("\r")
    return settings
