"""The model's names, read from names.json, which the build writes from the model's own
tables: the 83 states and 46 parameters in vector order, and what each of the 251 output
codes records."""

import json
from functools import lru_cache
from pathlib import Path

from .errors import KelvorError
from .locate import find_names_file

CODE_PREFIX = "code"


class Names:
    """The names of one model. Numbers are 1-based as in the model's files."""

    def __init__(self, table, source=None):
        self.source = source
        self.states = tuple(table["states"])
        self.params = tuple(table["params"])
        self.derived = dict(table.get("derived", {}))
        self.light = table.get("light", "LD_VAL(1)")
        self.outputs = {int(o["code"]): o for o in table["outputs"]}
        self._state_index = {n: i for i, n in enumerate(self.states)}
        self._param_index = {n: i for i, n in enumerate(self.params)}
        self._code_of_state = {o["state"]: c for c, o in self.outputs.items() if o["state"]}
        if len(self._code_of_state) != len(self.states):
            raise KelvorError(f"{source}: not every state has an output code")

    # -- states and parameters --------------------------------------------------------

    def state_number(self, name):
        """The 1-based number of the state `name`."""
        return self._lookup(self._state_index, name, "state") + 1

    def param_number(self, name):
        """The 1-based number of the parameter `name`."""
        return self._lookup(self._param_index, name, "parameter") + 1

    def _lookup(self, index, name, kind):
        try:
            return index[name]
        except KeyError:
            import difflib  # only for the message
            close = difflib.get_close_matches(str(name), index.keys(), n=3)
            hint = f" (did you mean {', '.join(close)}?)" if close else ""
            raise KelvorError(f"no {kind} is called {name!r}{hint}") from None

    # -- output codes -----------------------------------------------------------------

    def code(self, what):
        """The output code for a state name, a label such as 'code74', or a code number."""
        if isinstance(what, str) and what.startswith(CODE_PREFIX) and what[len(CODE_PREFIX):].isdigit():
            what = int(what[len(CODE_PREFIX):])
        if isinstance(what, str):
            number = self.state_number(what)
            return self._code_of_state[self.states[number - 1]]
        code = int(what)
        if code != what or code not in self.outputs:
            raise KelvorError(f"{what!r} is not an output code (1 to {max(self.outputs)})")
        return code

    def label(self, code):
        """The column name of an output code: the state it records, else 'code<N>'."""
        entry = self.outputs.get(int(code))
        if entry and entry["state"]:
            return entry["state"]
        return f"{CODE_PREFIX}{int(code)}"

    def quantity(self, code):
        """What output code `code` records, as an expression over the model's names."""
        return self.outputs[int(code)]["quantity"]

    def state_codes(self):
        """The output codes that record the 83 states in state order: the output list a
        seed of the limit-cycle search needs."""
        return [self._code_of_state[name] for name in self.states]


@lru_cache(maxsize=None)
def _load(path):
    try:
        with open(path, encoding="utf-8") as f:
            return Names(json.load(f), source=path)
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise KelvorError(f"{path}: not a readable names file ({e})") from None


def load_names(path=None):
    """The names from `path`, or from the names file that find_names_file() finds."""
    return _load(str(Path(path) if path else find_names_file()))
