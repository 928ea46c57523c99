"""One run of a scan: lay out its working directory, run the binary there, analyse what it left."""
from __future__ import annotations

import shutil
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

# The binary killed by one of these came to its end from outside: the run was interrupted,
# and running it again is right. Any other signal (a crash) is the run's own failure.
EXTERNAL_SIGNALS = {signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


@dataclass
class RunOutcome:
    status: str = "failed"
    message: str = ""
    analysis: dict = field(default_factory=dict)
    binary_seconds: float | None = None
    interrupted: bool = False


def perform_run(desc: dict, inputs: dict, work: Path) -> RunOutcome:
    try:
        model = lay_out(desc, inputs, work)
    except (ValueError, KeyError, OSError) as e:
        return RunOutcome(message=f"inputs not usable: {e}")
    hours = float(inputs.get("hours", desc["hours"]))
    start = time.perf_counter()
    proc = subprocess.run([desc["binary"], model, repr(hours)], cwd=work,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if proc.returncode < 0:
        sig = signal.Signals(-proc.returncode)
        if sig in EXTERNAL_SIGNALS:
            return RunOutcome(interrupted=True, binary_seconds=seconds)
        return RunOutcome(message=f"the run was ended by {sig.name}", binary_seconds=seconds)
    if proc.returncode != 0:
        return RunOutcome(message=return_message(work, proc.stderr), binary_seconds=seconds)
    try:
        analysis = analyse(desc, inputs, work)
    except (ValueError, OSError) as e:
        return RunOutcome(message=f"the run's outputs cannot be analysed: {e}",
                          binary_seconds=seconds)
    return RunOutcome(status="ok", message="", analysis=analysis, binary_seconds=seconds)


def return_message(work: Path, stderr: bytes) -> str:
    try:
        return (work / "ReturnMsg.txt").read_text().strip() or "the run failed (exit 1)"
    except OSError:
        return stderr.decode(errors="replace").strip() or "the run failed without a message"


def lay_out(desc: dict, inputs: dict, work: Path) -> str:
    base = Path(desc["case"])
    for f in base.iterdir():
        if f.is_file():
            shutil.copyfile(f, work / f.name)
    model = next(f.stem for f in base.glob("*.ops"))
    changes = {**desc.get("fixed", {}), **inputs}
    if "light" in changes:
        set_light(work / "LD.txt", float(changes["light"]))
    settings = {k[len("setting."):]: v for k, v in changes.items() if k.startswith("setting.")}
    if settings:
        set_settings(work / "Settings.txt", settings)
    return model


def set_light(path: Path, light: float) -> None:
    rows = [line.split() for line in path.read_text().splitlines() if line.strip()]
    path.write_text("".join(f"{r[0]} {light if float(r[1]) > 0 else 0}\n" for r in rows))


def set_settings(path: Path, settings: dict) -> None:
    lines = dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)
    lines.update({k: str(v) for k, v in settings.items()})
    path.write_text("".join(f"{k}={v}\n" for k, v in lines.items()))


def analyse(desc: dict, inputs: dict, work: Path) -> dict:
    t = (work / "Time.txt").read_text().split()
    return {"rows": len(t), "t_end": float(t[-1])}
