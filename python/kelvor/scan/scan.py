"""Scans: many runs of one base case, each with its own values, into one results database.

    from kelvor.scan import run_scan
    s = run_scan("study.json", "study.scan", jobs=8)     # runs everything that is not done yet
    s.export("study.csv")

A scan directory belongs to one scan: its recipe is kept in "scan.json", and a start with
a different recipe is refused. Starting the same scan again, after a kill or a crash,
runs only what is not recorded yet.
"""
from __future__ import annotations

import json
import os
import sys
from pathlib import Path

from ..errors import KelvorError
from ..locate import find_binary
from . import bytecode, layout
from .db import DB_NAME, DatabaseBroken, ResultsDB
from .engines import parallel, slurm
from .inprocess_runner import module_found
from ..inprocess import RUNNER_ENV
from .journal import migrate_results, read_finished, read_undone, retire_lines
from .layout import DirectoryLock, ScanBusy
from .recipe import ScanRecipe, case_file_digests, load_recipe
from .worker import DESCRIPTION_NAME


class ScanError(RuntimeError):
    """A scan that cannot go on; the text says why."""


def scan_binary(explicit: str | None = None) -> str:
    """The kelvor_03 binary that every run of the scan uses, by the rule of kelvor.locate
    (``explicit``, $KELVOR_BINARY, this repository's build, the PATH); the workers take it,
    and the names beside it, from the scan's description."""
    try:
        return str(find_binary(explicit))
    except KelvorError as e:
        raise ScanError(str(e)) from None


MAX_CHUNK = 1000
RUNNERS = ("inprocess", "process")


def chosen_runner(runner: str | None, binary: str) -> str:
    """How the workers run the scan's runs: "inprocess" (the program's driver in the
    extension module, in the worker's process) or "process" (the program started for each
    run); by default $KELVOR_RUNNER, else in-process when the module is found beside the
    program."""
    if runner is None:
        runner = os.environ.get(RUNNER_ENV) or None
    if runner is None:
        return "inprocess" if module_found(binary) else "process"
    if runner not in RUNNERS:
        raise ScanError(f"unknown runner \"{runner}\": inprocess or process")
    if runner == "inprocess" and not module_found(binary):
        raise ScanError(f"runner inprocess: the extension module kelvor._core is not beside "
                        f"{binary} (build it with pybind11-dev installed), or use --runner "
                        "process")
    return runner


def chunk_size(n_runs: int, jobs: int) -> int:
    """Runs per chunk: as few chunks as whole rounds of the jobs allow with at most MAX_CHUNK
    runs each. A worker's start (0.05 s of CPU, the interpreter and the modules it compiles)
    costs as much as ten short runs, so one chunk per job when they fit; the chunks fill
    every round, since a last round of a few chunks would leave the other jobs idle. A
    resumed chunk skips its runs that are done, one by one."""
    jobs = max(1, jobs)
    rounds = max(1, -(-n_runs // (jobs * MAX_CHUNK)))
    return max(1, -(-n_runs // (jobs * rounds)))


class Scan:
    def __init__(self, directory: str | Path):
        self.dir = Path(directory).resolve()
        layout.refuse_links(self.dir)
        self.description = read_description(self.dir / DESCRIPTION_NAME)
        # Journal lines that are no records, found by the last look at the journals.
        self.journal_faults: list = []
        # A scan begun by an earlier version recorded its finished runs in their directories.
        migrate_results(self.dir, self.n_runs)

    # -- creation -----------------------------------------------------------------------------
    @classmethod
    def create(cls, recipe: ScanRecipe, directory: str | Path, binary: str | None = None,
               wait: bool = False) -> "Scan":
        """Lay out a new scan directory, or open the one of the same recipe; ``wait``
        waits while another process holds the directory instead of failing."""
        directory = Path(directory).resolve()
        directory.mkdir(parents=True, exist_ok=True)
        layout.refuse_links(directory)
        desc_path = directory / DESCRIPTION_NAME
        desc = {**recipe.description(), "fingerprint": recipe.fingerprint(),
                "binary": scan_binary(binary)}
        with DirectoryLock(directory).acquire(wait=wait):
            if desc_path.exists():
                old = read_description(desc_path)
                if old.get("fingerprint") != desc["fingerprint"]:
                    raise ScanError(f"{directory}: " + difference_of(old, desc))
            with ResultsDB(directory / DB_NAME) as db:
                check_database_is_the_scans(db, desc["fingerprint"])
                if not desc_path.exists():
                    layout.write_json_atomically(desc_path, desc)
                describe(db, desc)
        return cls(directory)

    # -- what is done -------------------------------------------------------------------------
    @property
    def n_runs(self) -> int:
        return len(self.description["input_sets"])

    def db(self, read_only: bool = False) -> ResultsDB:
        """The scan's database, refused when it holds another scan's results."""
        db = ResultsDB(self.dir / DB_NAME, read_only=read_only)
        try:
            check_database_is_the_scans(db, self.description.get("fingerprint"))
        except BaseException:
            db.close()
            raise
        return db

    def check_case_unchanged(self) -> None:
        """Refuse to run when a file of the base case differs from the one the scan began
        with: its results would mix two cases."""
        try:
            now = case_file_digests(Path(self.description["case"]))
        except (KelvorError, OSError) as e:
            raise ScanError(f"{self.dir}: the case cannot be read: {e}") from None
        changed = changed_case_files(self.description.get("case_files", {}), now)
        if changed:
            raise ScanError(f"{self.dir}: {case_changed_message(self.description['case'], changed)}")

    def finished(self) -> dict[int, dict]:
        """The outcomes of the finished runs, by run number, as the workers' journals hold them;
        their lines that are no records go to ``journal_faults``."""
        return self._read_journals()

    def _read_journals(self, known=frozenset()) -> dict[int, dict]:
        self.journal_faults = []
        return read_finished(self.dir, 0, self.n_runs - 1, known=known,
                             plan=self.description["input_sets"], faults=self.journal_faults)

    def pending(self) -> list[int]:
        """Run numbers that no journal records as finished yet."""
        done = self.finished()
        return [i for i in range(self.n_runs) if i not in done]

    def status(self) -> dict:
        with self.db(read_only=True) as db:
            counts = db.counts()
        # Runs finished but not yet in the database; with none pending there, none to look for.
        pending = self.pending() if counts["pending"] else []
        counts["uncollected"] = counts["pending"] - len(pending) if counts["pending"] else 0
        counts["undone"] = undone_reasons(self.dir, set(pending))
        return counts

    def collect(self) -> int:
        """Insert every finished run's outcome that the database lacks; returns how many went
        in. Collecting twice changes nothing."""
        with self.db() as db:
            have = db.recorded_ids()
            found = self._read_journals(known=have)
            fresh = [r for _, r in sorted(found.items())]
            return db.record_many(fresh)

    def rebuild(self) -> int:
        """Make the results database again from the scan's description and its journals (the
        one there is set aside as results.sqlite.broken); returns the runs it holds. Refused
        while another process holds the scan directory."""
        with DirectoryLock(self.dir).acquire():
            path = self.dir / DB_NAME
            for suffix in ("-wal", "-shm"):
                Path(f"{path}{suffix}").unlink(missing_ok=True)
            if path.exists():
                os.replace(path, f"{path}.broken")
            with self.db() as db:
                describe(db, self.description)
            return self.collect()

    def forget_failed(self) -> int:
        """Make the recorded failures undone, for them to be run again: their rows leave the
        database and their journal lines move to journal/retried/; returns how many. Refused
        while another process holds the scan directory (a scan running)."""
        with DirectoryLock(self.dir).acquire():
            self.refuse_while_arrays_run()
            self.collect()
            with self.db() as db:
                failed = db.failed_ids()
                retire_lines(self.dir, set(failed))
                db.forget(failed)
        return len(failed)

    def refuse_while_arrays_run(self) -> None:
        """ScanBusy while a Slurm array of the scan is queued or running: its tasks write
        journals that the scan may not change under them."""
        try:
            active = slurm.active_arrays(self.dir)
        except slurm.SlurmError:
            return  # squeue cannot tell (none here, or it failed): the lock is all there is
        if active:
            raise ScanBusy(f"{self.dir}: {slurm.describe_active(active)}; wait for it to end, "
                           "or cancel it")

    def retry_failed(self, engine: str = "parallel", **options) -> int:
        """Run the recorded failures again (``forget_failed``, then the scan is run as
        ``run_local`` or ``submit_slurm`` runs it with ``options``); returns how many."""
        n = self.forget_failed()
        if engine == "slurm":
            self.submit_slurm(**options)
        elif engine == "parallel":
            self.run_local(**options)
        elif engine == "dask":
            self.run_dask(**options)
        else:
            raise ScanError(f"unknown engine \"{engine}\": parallel, slurm or dask")
        return n

    def export(self, out) -> int:
        with self.db(read_only=True) as db:
            if hasattr(out, "write"):
                return db.export_csv(out)
            with open(out, "w", newline="") as f:
                return db.export_csv(f)

    # -- chunks -------------------------------------------------------------------------------
    def chunks(self, chunk: int | None, jobs: int) -> list[tuple[int, int]]:
        """The chunk list, fixed at the first start so that job logs stay meaningful; a
        different chunk size given later cuts it anew and starts a new job log."""
        existing = self._read_chunks()
        if existing and chunk is None:
            return existing
        size = chunk or chunk_size(self.n_runs, jobs)
        ranges = layout.chunk_ranges(self.n_runs, size)
        if ranges != existing:
            layout.write_chunks(self.dir, ranges)
            (self.dir / parallel.JOBLOG_NAME).unlink(missing_ok=True)
        return ranges

    def _read_chunks(self) -> list[tuple[int, int]]:
        """The chunk list as the scan directory holds it; ScanError naming the file when it is
        not one of this scan's."""
        path = self.dir / layout.CHUNKS_NAME
        try:
            ranges = layout.read_chunks(self.dir)
        except (ValueError, UnicodeDecodeError, OSError) as e:
            raise ScanError(f"{path}: not a chunk list ({e}); remove it to cut the runs anew") \
                from None
        for first, last in ranges:
            if not 0 <= first <= last < self.n_runs:
                raise ScanError(f"{path}: chunk {first} {last} is not within runs 0 to "
                                f"{self.n_runs - 1}; remove it to cut the runs anew")
        return ranges

    # -- engines ------------------------------------------------------------------------------
    @property
    def runner(self) -> str:
        return self.description.get("runner", "process")

    def use_runner(self, runner: str | None) -> str:
        """Say in the scan's description how its workers are to run the runs (see
        ``chosen_runner``); the caller holds the directory. The results are the same either
        way, so a scan may be resumed with the other."""
        chosen = chosen_runner(runner, self.description["binary"])
        if self.description.get("runner") != chosen:
            self.description["runner"] = chosen
            layout.write_json_atomically(self.dir / DESCRIPTION_NAME, self.description)
        return chosen

    def run_local(self, jobs: int | None = None, chunk: int | None = None, sshlogin=(),
                  bar: bool = False, wait: bool = False, scratch: str | None = None,
                  runner: str | None = None) -> dict:
        """Run what is not done through GNU parallel and return the counts afterwards.
        ``scratch`` is where the runs work: a folder, "auto" or "none" (see ``scratch``);
        ``runner``: "inprocess" or "process" (default: in-process when it can)."""
        jobs = jobs or os.cpu_count() or 1
        self.check_case_unchanged()
        lock = DirectoryLock(self.dir).acquire(wait=wait, inheritable=True)
        try:
            self.use_runner(runner)
            ranges = self.chunks(chunk, jobs)
            # The journals say what is done: a chunk the job log has as done but with runs
            # that no journal records (a line lost, failures to retry) is run again.
            undone = set(self.pending())
            parallel.forget_chunks(self.dir, {k + 1 for k, (a, b) in enumerate(ranges)
                                              if any(i in undone for i in range(a, b + 1))})
            bytecode.fill(self.dir)
            chunks_file = self.dir / layout.CHUNKS_NAME
            status = parallel.run_chunks(self.dir, chunks_file, jobs, tuple(sshlogin), bar,
                                         lock.fd, scratch)
        finally:
            lock.release()
        self.collect()
        counts = self.status()
        counts["engine_status"] = status
        return counts

    def run_dask(self, scheduler: str, chunk: int | None = None, wait: bool = False,
                 scratch: str | None = None, runner: str | None = None, client=None,
                 connect_timeout: str = "30s") -> dict:
        """Run what is not done as tasks of the Dask cluster whose scheduler is at
        ``scheduler`` (or through ``client``, a distributed.Client) and return the counts
        afterwards; a chunk's task is its worker, which writes its journal, and the scan
        collects them at the end."""
        from .engines import dask
        self.check_case_unchanged()
        lock = DirectoryLock(self.dir).acquire(wait=wait)
        try:
            self.use_runner(runner)
            bytecode.fill(self.dir)
            if client is None:
                client = dask.connect(scheduler, connect_timeout)
                own = True
            else:
                own = False
            try:
                size = chunk or chunk_size(self.n_runs, dask.cluster_threads(client))
                ranges = layout.chunk_ranges(self.n_runs, size)
                left = dask.run_chunks(self.dir, ranges, scheduler, self.pending, scratch,
                                       client)
            finally:
                if own:
                    client.close()
        except dask.DaskError as e:
            raise ScanError(str(e)) from None
        finally:
            lock.release()
        self.collect()
        counts = self.status()
        counts["engine_status"] = left
        return counts

    def submit_slurm(self, chunk: int | None = None, throttle: int | None = None,
                     sbatch_args=(), wait: bool = False, scratch: str | None = None,
                     resources: slurm.TaskResources = slurm.TaskResources(),
                     runner: str | None = None) -> str:
        """Submit the chunks that hold undone runs as one array; returns the job id, or ""
        when every run is done already (then only collected). Refused (slurm.ArrayActive)
        while an array of the scan is queued or running."""
        self.check_case_unchanged()
        # Cut as for as many tasks as run at once (at most 1000 runs a task), unless --chunk
        # says otherwise; each submission keeps its own list.
        size = chunk or chunk_size(self.n_runs, throttle or slurm.DEFAULT_TASKS)
        ranges = layout.chunk_ranges(self.n_runs, size)
        undone = set(self.pending())
        if not undone:
            self.collect()
            return ""
        indices = [k for k, (a, b) in enumerate(ranges) if undone & set(range(a, b + 1))]
        with DirectoryLock(self.dir).acquire(wait=True):
            self.use_runner(runner)
        bytecode.fill(self.dir)
        job = slurm.submit(self.dir, ranges, indices, throttle, sbatch_args, wait,
                           scratch=scratch, resources=resources)
        if wait:
            self.collect()
        return job

    def arrays(self) -> str:
        """What squeue says of the scan's Slurm arrays: "job array 12: 2 running, 5 pending"
        for each still queued or running, else "no job array queued or running"; "" for a
        scan never submitted to Slurm."""
        if not slurm.submitted(self.dir):
            return ""
        try:
            return slurm.describe_active(slurm.active_arrays(self.dir)) or \
                "no job array queued or running"
        except slurm.SlurmError as e:
            return f"whether a job array of it is queued or running is not known: {e}"


def undone_reasons(scan_dir: Path, pending: set[int]) -> list[dict]:
    """Why workers left the runs that are still undone: for each reason (the latest said
    about a run counts), how many of the runs, on which machines, and when it was last said."""
    latest: dict[int, dict] = {}
    for record in read_undone(scan_dir):
        for run_id in range(record["first"], record["last"] + 1):
            if run_id in pending:
                latest[run_id] = record
    by_reason: dict[str, dict] = {}
    for run_id, record in sorted(latest.items()):
        entry = by_reason.setdefault(record["reason"], {"reason": record["reason"], "runs": 0,
                                                        "hosts": set(), "time": ""})
        entry["runs"] += 1
        entry["hosts"].add(str(record.get("host", "")))
        entry["time"] = max(entry["time"], str(record.get("time", "")))
    return [{**e, "hosts": sorted(e["hosts"])} for e in
            sorted(by_reason.values(), key=lambda e: e["time"], reverse=True)]


def read_description(path: Path) -> dict:
    """A scan's description (scan.json); ScanError naming it when it is missing or broken."""
    try:
        desc = json.loads(path.read_bytes())
    except FileNotFoundError:
        raise ScanError(f"{path.parent}: not a scan directory (no {path.name})") from None
    except (OSError, ValueError) as e:
        raise ScanError(f"{path}: not a scan's description ({e})") from None
    if not isinstance(desc, dict) or not isinstance(desc.get("input_sets"), list) or \
            not all(isinstance(s, dict) for s in desc["input_sets"]):
        raise ScanError(f"{path}: not a scan's description (no list of input sets)")
    return desc


def describe(db: ResultsDB, desc: dict) -> None:
    """The scan's plan and the description of it that the database keeps; the fingerprint
    first: a plan in a database without one is another scan's."""
    db.set_meta("fingerprint", desc["fingerprint"])
    db.write_plan(desc["input_sets"])
    db.set_meta("case", desc["case"])
    db.set_meta("hours", desc["hours"])
    db.set_meta("variables", sorted({k for s in desc["input_sets"] for k in s}))


def check_database_is_the_scans(db: ResultsDB, fingerprint: str | None) -> None:
    """Refuse a database that another scan made: one of another fingerprint, or one with a plan
    or results and none (a scan writes its fingerprint before its plan)."""
    theirs = db.meta("fingerprint")
    if theirs == fingerprint:
        return
    if theirs is not None or db.counts()["planned"] or db.recorded_ids():
        raise ScanError(f"{db.path}: holds the results of another scan (its fingerprint "
                        f"{str(theirs)[:12]}, this scan's {str(fingerprint)[:12]}); move it away "
                        "or give another directory")


IDENTITY_ONLY = ("fingerprint", "binary", "case_files", "runner")


def changed_case_files(before: dict, now: dict) -> list[str]:
    return sorted(name for name in {*before, *now} if before.get(name) != now.get(name))


def case_changed_message(case: str, changed: list[str]) -> str:
    return (f"the case {case} has changed since the scan began: " + ", ".join(changed) +
            " differ; restore them, or give another directory for the changed case")


def difference_of(old: dict, new: dict) -> str:
    """Why the scan described by ``old`` is not the one of ``new``: the case's files named
    when they alone differ."""
    same_recipe = {k: v for k, v in old.items() if k not in IDENTITY_ONLY} == \
        {k: v for k, v in new.items() if k not in IDENTITY_ONLY}
    changed = changed_case_files(old.get("case_files", {}), new.get("case_files", {}))
    if same_recipe and changed:
        return case_changed_message(new["case"], changed)
    return "holds a different scan; give another directory for this recipe"


def run_scan(recipe, directory=None, *, engine: str = "parallel", jobs: int | None = None,
         chunk: int | None = None, sshlogin=(), bar: bool = False, throttle: int | None = None,
         sbatch_args=(), wait: bool = True, binary: str | None = None,
         scratch: str | None = None, runner: str | None = None,
         scheduler: str | None = None) -> Scan:
    """Create (or reopen) a scan and run what is not done yet. ``recipe`` is a file path or a dict;
    the directory defaults to the recipe file's name with ".scan". ``engine``: parallel,
    slurm or dask (on the Dask cluster whose scheduler is at ``scheduler``)."""
    if directory is None:
        if isinstance(recipe, dict):
            raise ScanError("a scan from a dict needs a directory")
        directory = Path(recipe).with_suffix(".scan")
    s = Scan.create(load_recipe(recipe), directory, binary)
    if engine == "parallel":
        s.run_local(jobs, chunk, sshlogin, bar, scratch=scratch, runner=runner)
    elif engine == "slurm":
        s.submit_slurm(chunk, throttle, sbatch_args, wait, scratch=scratch, runner=runner)
    elif engine == "dask":
        s.run_dask(scheduler, chunk, scratch=scratch, runner=runner)
    else:
        raise ScanError(f"unknown engine \"{engine}\": parallel, slurm or dask")
    return s
