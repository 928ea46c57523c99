"""Reading and writing the simulator's text files: number streams, line tables, and
numbers written so that the simulator reads back exactly the double that was meant."""

import functools
import math
from pathlib import Path

from .errors import KelvorError

REMEMBERED_TEXTS = 4096  # the texts of the numbers written most, such as a schedule's times


def number_text(x):
    """The shortest decimal text that reads back as the double `x` ('inf', 'nan' too)."""
    x = float(x)
    if x - x == 0.0:  # finite (inf - inf and nan - nan are nan): the common case, first
        if not x:
            return repr(x)  # 0.0 and -0.0 are equal keys of different texts: never remembered
        return _finite_text(x)
    if math.isnan(x):
        return "nan"
    return "inf" if x > 0 else "-inf"


@functools.lru_cache(maxsize=REMEMBERED_TEXTS)
def _finite_text(x):
    return repr(x)


def read_number_stream(path):
    """Every number from the start of the file up to the first text that is not one, as the
    simulator reads Params.txt and States.txt."""
    values = []
    for token in Path(path).read_text().split():
        try:
            values.append(float(token))
        except ValueError:
            break
    return values


def read_number_lines(path):
    """One row per line: the numbers from the line's start up to the first text that is not
    a number; lines that give no number give no row (as the simulator reads LD.txt)."""
    rows = []
    for line in Path(path).read_text().splitlines():
        row = []
        for token in line.split():
            try:
                row.append(float(token))
            except ValueError:
                break
        if row:
            rows.append(row)
    return rows


def write_lines(path, lines):
    Path(path).write_text("".join(line + "\n" for line in lines))


def require_file(path, what):
    path = Path(path)
    if not path.is_file():
        raise KelvorError(f"{path}: missing ({what})")
    return path


def read_codes(path):
    """The output codes of a model's .ops file."""
    require_file(path, "the model's output codes")
    try:
        return [int(float(x)) for x in Path(path).read_text().split()]
    except ValueError as e:
        raise KelvorError(f"{path}: not a list of output codes ({e})") from None


def model_name_of(directory):
    """The model name of a working directory: the stem of its one .ops file."""
    ops = sorted(Path(directory).glob("*.ops"))
    if len(ops) != 1:
        what = "no model file (*.ops)" if not ops else "several model files (" + \
            ", ".join(p.name for p in ops) + "): name the model"
        raise KelvorError(f"{directory}: {what}")
    return ops[0].stem
