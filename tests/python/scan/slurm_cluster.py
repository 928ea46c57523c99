"""A one-machine Slurm cluster for tests: munged with its own key, socket and pid file, and
slurmctld and slurmd from a configuration generated in a temporary directory (state and spool
folders under it, ports of their own, SlurmUser=root, this host as the one node with the CPU
count and memory that ``slurmd -C`` reports). ``start`` raises ``ClusterError`` with the reason
and the daemons' last log lines when something does not come up."""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest


class ClusterError(RuntimeError):
    pass


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def node_line() -> str:
    """This host as slurmd sees it: "NodeName=... CPUs=... RealMemory=..."."""
    proc = subprocess.run(["slurmd", "-C"], capture_output=True, text=True)
    if proc.returncode != 0:
        raise ClusterError(f"slurmd -C failed: {proc.stderr.strip()}")
    line = next((l for l in proc.stdout.splitlines() if l.startswith("NodeName=")), None)
    if line is None:
        raise ClusterError(f"slurmd -C printed no node line: {proc.stdout!r}")
    return line


class LocalSlurm:
    def __init__(self, root: Path):
        self.root = Path(root)
        self.conf = self.root / "slurm.conf"
        self.munge_socket = self.root / "munge" / "munge.socket"
        self.started: list[str] = []

    @property
    def env(self) -> dict:
        return {**os.environ, "SLURM_CONF": str(self.conf)}

    def start(self, timeout: float = 60.0) -> "LocalSlurm":
        for tool in ("munged", "slurmctld", "slurmd", "sbatch", "sinfo"):
            if shutil.which(tool) is None:
                raise ClusterError(f"{tool} not found (Debian packages munge and slurm-wlm)")
        if os.geteuid() != 0:
            raise ClusterError("the test cluster runs its daemons as root (SlurmUser=root)")
        for d in ("munge", "state", "spool", "log"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        (self.root / "munge").chmod(0o700)
        self.start_munge()
        self.write_conf()
        self.start_daemon("slurmctld", ["slurmctld", "-c", "-f", str(self.conf)])
        self.start_daemon("slurmd", ["slurmd", "-f", str(self.conf)])
        self.wait_until_idle(timeout)
        return self

    def start_munge(self) -> None:
        key = self.root / "munge" / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o400)
        cmd = ["munged", f"--key-file={key}", f"--socket={self.munge_socket}",
               f"--pid-file={self.root / 'munge' / 'munged.pid'}",
               f"--log-file={self.root / 'munge' / 'munged.log'}",
               f"--seed-file={self.root / 'munge' / 'munged.seed'}", "--force"]
        self.start_daemon("munged", cmd)

    def write_conf(self) -> None:
        node = node_line()
        name = node.split()[0].split("=", 1)[1]
        r = self.root
        self.conf.write_text("\n".join([
            "ClusterName=kelvortest",
            f"SlurmctldHost={name}(127.0.0.1)",
            "SlurmUser=root", "SlurmdUser=root",
            "AuthType=auth/munge", "CredType=cred/munge",
            f"AuthInfo=socket={self.munge_socket}",
            f"SlurmctldPort={free_port()}", f"SlurmdPort={free_port()}",
            f"StateSaveLocation={r / 'state'}", f"SlurmdSpoolDir={r / 'spool'}",
            f"SlurmctldPidFile={r / 'slurmctld.pid'}", f"SlurmdPidFile={r / 'slurmd.pid'}",
            f"SlurmctldLogFile={r / 'log' / 'slurmctld.log'}",
            f"SlurmdLogFile={r / 'log' / 'slurmd.log'}",
            "ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none",
            "SchedulerType=sched/backfill", "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core", "ReturnToService=2", "MpiDefault=none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SlurmctldTimeout=30", "SlurmdTimeout=30", "MinJobAge=30",
            f"{node} NodeAddr=127.0.0.1 State=UNKNOWN",
            f"PartitionName=test Nodes={name} Default=YES MaxTime=INFINITE State=UP",
            ""]))

    def start_daemon(self, name: str, cmd: list[str]) -> None:
        proc = subprocess.run(cmd, capture_output=True, text=True, env=self.env)
        if proc.returncode != 0:
            raise ClusterError(f"{name} did not start (exit {proc.returncode}): "
                               f"{proc.stderr.strip()}\n{self.logs()}")
        self.started.append(name)

    def wait_until_idle(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        last = ""
        while time.monotonic() < deadline:
            proc = subprocess.run(["sinfo", "-h", "-o", "%T"], capture_output=True, text=True,
                                  env=self.env)
            last = (proc.stdout + proc.stderr).strip()
            if proc.returncode == 0 and last in ("idle", "mixed", "allocated"):
                return
            time.sleep(0.5)
        raise ClusterError(f"the node did not become idle within {timeout:.0f} s "
                           f"(sinfo: {last!r})\n{self.logs()}")

    def logs(self, lines: int = 15) -> str:
        out = []
        for f in (self.root / "munge" / "munged.log", self.root / "log" / "slurmctld.log",
                  self.root / "log" / "slurmd.log"):
            if f.exists():
                tail = f.read_text(errors="replace").splitlines()[-lines:]
                out.append(f"--- {f.name}\n" + "\n".join(tail))
        return "\n".join(out)

    def stop(self) -> None:
        """Stop the daemons this cluster started, by their pid files, and wait for them."""
        for pidfile in (self.root / "slurmd.pid", self.root / "slurmctld.pid",
                        self.root / "munge" / "munged.pid"):
            try:
                pid = int(pidfile.read_text().strip())
            except (OSError, ValueError):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            for _ in range(100):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
            else:
                os.kill(pid, signal.SIGKILL)


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A cluster for a test module's tests. When it cannot start, its tests are skipped naming
    why, or fail where KELVOR_REQUIRE_SLURM=1 says a cluster must be there."""
    c = LocalSlurm(tmp_path_factory.mktemp("slurm"))
    try:
        c.start()
    except ClusterError as e:
        c.stop()
        if os.environ.get("KELVOR_REQUIRE_SLURM") == "1":
            pytest.fail(f"the test cluster did not start: {e}")
        pytest.skip(f"the test cluster did not start: {e}")
    yield c
    c.stop()
