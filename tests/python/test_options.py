"""The number lists that the commands take: "a,b,c" and ranges FROM:TO:STEP."""

import argparse

import pytest

from kelvor.options import number_list


@pytest.mark.parametrize("text,expected", [
    ("0:22:6", [0, 6, 12, 18]),          # TO not reached by the steps: not run
    ("0:24:6", [0, 6, 12, 18, 24]),      # TO reached: included
    ("0:22:2", list(range(0, 24, 2))),
    ("0:1:0.1", [k / 10 for k in range(11)]),
    ("0:0.3:0.1", [0, 0.1, 0.2, 0.3]),   # 0.3 / 0.1 is 2.9999999999999996 in binary
    ("5:5:1", [5]),
    ("-3:3:2.5", [-3, -0.5, 2]),
    ("1,2.5,4", [1, 2.5, 4]),
])
def test_ranges_stay_within_their_ends(text, expected):
    assert number_list(text) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("text", ["0:22", "0:22:0", "0:22:-1", "5:1:1", "a:b:c", "", "1,,nan"])
def test_bad_lists_are_refused(text):
    with pytest.raises(argparse.ArgumentTypeError):
        number_list(text)
