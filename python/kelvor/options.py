"""Value checks for the command line's options: each turns the text into its value or refuses
it with a message that argparse puts after the option's name (exit status 2). A number must be
finite: NaN or inf is never a meaningful count, length or time."""

import argparse
import math
from pathlib import Path

FIGURE_FORMATS = {".png": "png", ".pdf": "pdf", ".svg": "svg"}
MAX_LIST_VALUES = 10_000  # values of one list option; more is a slip of the step


def _number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r}: give a finite number")
    return value


def finite(text):
    return _number(text)


def positive(text):
    value = _number(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{text!r}: give a number above 0")
    return value


def not_negative(text):
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r}: give a number of 0 or more")
    return value


def fraction(text):
    value = _number(text)
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: give a fraction between 0 and 1")
    return value


def at_least(low):
    """A whole number of at least ``low``."""
    def whole(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low:
            raise argparse.ArgumentTypeError(f"{text!r}: give a whole number of {low} or more")
        return value
    whole.__name__ = f"whole number of at least {low}"
    return whole


def figure_path(text):
    """A figure's file, whose extension says its format."""
    suffix = Path(text).suffix.lower()
    if suffix not in FIGURE_FORMATS:
        raise argparse.ArgumentTypeError(
            f"{text!r}: the extension must name the figure's format "
            f"({', '.join(FIGURE_FORMATS)})")
    return text


def number_list(text, check=finite):
    """ "0,3,6" or a range "FROM:TO:STEP" (TO included when the steps reach it); each value
    passes ``check``."""
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise argparse.ArgumentTypeError(f"{text!r}: a range is FROM:TO:STEP")
        a, b, step = (_number(x) for x in parts)
        if step <= 0 or b < a:
            raise argparse.ArgumentTypeError(f"{text!r}: a range needs STEP > 0 and TO >= FROM")
        n = math.floor((b - a) / step + 1e-9) + 1   # the steps that stay within TO
        if n > MAX_LIST_VALUES:
            raise argparse.ArgumentTypeError(
                f"{text!r}: {n} values, more than {MAX_LIST_VALUES}")
        values = [round(a + i * step, 10) for i in range(n)]
    else:
        items = [x for x in text.split(",") if x.strip()]
        if not items:
            raise argparse.ArgumentTypeError(f"{text!r}: give numbers separated by commas, "
                                             "or FROM:TO:STEP")
        if len(items) > MAX_LIST_VALUES:
            raise argparse.ArgumentTypeError(
                f"{len(items)} values, more than {MAX_LIST_VALUES}")
        try:
            values = [float(x) for x in items]
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r}: give numbers separated by commas, "
                                             "or FROM:TO:STEP") from None
    for v in values:
        check(repr(v))   # NaN and inf are refused here too
    return values


def list_of(check):
    def parse(text):
        return number_list(text, check)
    parse.__name__ = "list of numbers"
    return parse
