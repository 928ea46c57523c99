"""The studies' commands: exit statuses a script can rely on, and clear errors."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


def kelvor(*args, cwd=None):
    env = {**os.environ, "PYTHONPATH": str(PYTHON_DIR)}
    return subprocess.run([sys.executable, "-m", "kelvor", *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


def test_a_scan_directory_held_by_another_scan_exits_6(tmp_path, base_case, binary):
    from kelvor.scan.layout import DirectoryLock
    recipe = tmp_path / "busy.json"
    recipe.write_text(json.dumps({"case": str(base_case), "hours": 24, "grid": {"light": [0.0]}}))
    (tmp_path / "busy.scan").mkdir()
    with DirectoryLock(tmp_path / "busy.scan").acquire():
        p = kelvor("scan", recipe)
    assert p.returncode == 6 and "in use by another scan" in p.stderr


def test_scan_run_status_export(tmp_path, base_case, binary):
    recipe = tmp_path / "light.json"
    recipe.write_text(json.dumps({"case": str(base_case), "hours": 240, "outputs": ["MnPo"],
                                "grid": {"light": [0.0, 0.05]}}))
    # Through parallel's --sshlogin, here this machine with two job slots.
    p = kelvor("scan", recipe, "-j", 2, "--sshlogin", "2/:")
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "light.scan" / "results.sqlite").exists()
    joblog = (tmp_path / "light.scan" / "joblog").read_text().splitlines()
    assert joblog[0].split("\t")[:2] == ["Seq", "Host"]
    assert {line.split("\t")[1] for line in joblog[1:]} == {":"}
    assert {line.split("\t")[6] for line in joblog[1:]} == {"0"}     # exit values
    p = kelvor("scan", "status", tmp_path / "light.scan")
    assert p.returncode == 0 and "2 runs, 2 ok, 0 failed, 0 not recorded" in p.stdout
    p = kelvor("scan", "export", tmp_path / "light.scan", "-o", tmp_path / "out.csv")
    assert p.returncode == 0
    lines = (tmp_path / "out.csv").read_text().splitlines()
    assert lines[0].startswith("run_id,light,status,message") and len(lines) == 3


@pytest.mark.parametrize("args,status,text", [
    (["scan", "missing.json"], 3, "missing.json"),
    (["scan", "export"], 2, "name the scan directory"),
    (["scan", "status", "nowhere"], 3, "not a scan directory"),
    (["prc", "nowhere", "--ct", "0,x"], 2, "give numbers"),
])
def test_errors_name_what_is_at_fault(args, status, text, tmp_path):
    p = kelvor(*args, cwd=tmp_path)
    assert p.returncode == status
    assert text in p.stderr


def test_follow_exits_4_where_the_orbit_is_lost(tmp_path, base_case, binary):
    p = kelvor("follow", base_case, "tmc", 0.4425, 0.0, "--steps", 2, "--min-step", 0.06,
               "--mode", "free-running", "--dir", tmp_path)
    assert p.returncode == 4, p.stderr
    assert "stopped: orbit lost beyond tmc" in p.stdout
    assert (tmp_path / "follow.png").exists() and (tmp_path / "follow.csv").exists()


def test_prc_and_entrainment_write_table_and_plot(tmp_path, base_case, binary):
    p = kelvor("prc", base_case, "--ct", "6,18", "--marker-ct", "0", "--dir", tmp_path / "prc")
    assert p.returncode == 0, p.stderr
    assert len((tmp_path / "prc" / "prc.csv").read_text().splitlines()) == 3
    p = kelvor("entrainment", base_case, "--periods", "23:25:1", "--lights", "0.05",
               "--days", 20, "--dir", tmp_path / "map")
    assert p.returncode == 0, p.stderr
    assert len((tmp_path / "map" / "entrainment.csv").read_text().splitlines()) == 4
    assert (tmp_path / "map" / "entrainment.png").exists()
