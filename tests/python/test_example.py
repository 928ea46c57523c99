"""The example script prints the shipped case's period table and draws its figures."""

import os
import subprocess
import sys

import matplotlib.image as mpimg

from conftest import REPO


def test_the_example_reproduces_the_shipped_case_table_and_figures(tmp_path):
    env = dict(os.environ, PYTHONPATH=str(REPO / "python"), MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, str(REPO / "examples" / "shipped_case.py"), str(tmp_path)],
                          env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    ld, dd = done.stdout.split("Constant darkness")
    mnpo_ld = next(line for line in ld.splitlines() if line.startswith("MnPo")).split()
    mnpo_dd = next(line for line in dd.splitlines() if line.startswith("MnPo")).split()
    assert mnpo_ld[1:4] == ["LD", "12:12", "24.000"] and mnpo_ld[7] == "7.27"
    assert mnpo_dd[1:3] == ["DD", "23.800"]
    assert "Limit cycle found successfully! period 24.0000 h" in done.stdout
    for name in ("shipped_ld.png", "shipped_actogram.png", "shipped_orbit.png"):
        assert mpimg.imread(tmp_path / name).shape[0] > 300
