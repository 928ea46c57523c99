"""The results database of a scan: one SQLite file, one row per run.

A run's row is written once, when the run has ended, by ``INSERT OR IGNORE`` on its run number,
so recording the same run again (a worker restarted after a kill, a second ``scan collect``)
changes nothing. The row holds only what the run's inputs determine (inputs, status, message,
analysis): a scan interrupted and resumed leaves rows identical to an uninterrupted one. Where and
how long a run took goes to the separate table ``timings``.

A database that another process holds locked is waited for ``LOCK_WAIT`` seconds, then named
(DatabaseLocked); a file that is not a usable database is named too (DatabaseBroken), and
``scan rebuild`` makes it again from the journals. A reader (status, export) opens the file
read-only, so that a scan directory the user can only read serves it as well.
"""
from __future__ import annotations

import csv
import functools
import json
import sqlite3
import urllib.parse
from pathlib import Path
from collections.abc import Iterable, Iterator

from .layout import ScanBusy

SCHEMA = """
CREATE TABLE IF NOT EXISTS scan (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plan (
    run_id INTEGER PRIMARY KEY,
    inputs TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
    run_id            INTEGER PRIMARY KEY REFERENCES plan(run_id),
    inputs            TEXT NOT NULL,
    status            TEXT NOT NULL CHECK (status IN ('ok', 'failed')),
    message           TEXT NOT NULL,
    period            REAL,
    period_confidence REAL,
    entrained         INTEGER,
    analysis          TEXT
);
CREATE TABLE IF NOT EXISTS timings (
    run_id         INTEGER PRIMARY KEY REFERENCES plan(run_id),
    host           TEXT,
    finished       TEXT,
    seconds        REAL,
    binary_seconds REAL
);
"""

RUN_COLUMNS = ("run_id", "inputs", "status", "message", "period", "period_confidence",
               "entrained", "analysis")

DB_NAME = "results.sqlite"
# Seconds a process waits for a database that another holds locked. The workers of a local
# scan write a batch in a few milliseconds, so this is long only for another process holding
# it on purpose.
LOCK_WAIT = 30.0


class DatabaseBroken(RuntimeError):
    """The results database cannot be read or written as one; the text names it and says why."""


class DatabaseLocked(ScanBusy):
    """Another process held the results database locked for longer than the wait."""


def named_errors(method):
    """SQLite's errors from ``method`` of a ResultsDB said with the database's file named."""
    @functools.wraps(method)
    def guarded(self, *args, **kwargs):
        try:
            return method(self, *args, **kwargs)
        except sqlite3.Error as e:
            raise self.named(e) from None
    return guarded


class ResultsDB:
    """The scan's SQLite database, opened for one process; ``read_only`` for one that only
    reads (a file it may not write, in a folder it may not write, is read as it is)."""

    def __init__(self, path: str | Path, read_only: bool = False, wait: float | None = None):
        self.path = Path(path)
        self.wait = LOCK_WAIT if wait is None else wait
        self.conn = None
        try:
            self.conn = self._open_read_only() if read_only else self._open()
        except sqlite3.Error as e:
            if self.conn is not None:
                self.conn.close()
            raise self.named(e) from None

    def _open(self) -> sqlite3.Connection:
        conn = sqlite3.connect(str(self.path), timeout=self.wait, isolation_level=None)
        self.conn = conn
        conn.execute(f"PRAGMA busy_timeout = {int(self.wait * 1000)}")
        # WAL lets readers go on while a worker writes; NORMAL keeps a commit cheap while a
        # killed process still cannot leave a half-written transaction behind.
        conn.execute("PRAGMA journal_mode = WAL")
        conn.execute("PRAGMA synchronous = NORMAL")
        conn.executescript(SCHEMA)
        return conn

    def _open_read_only(self) -> sqlite3.Connection:
        if not self.path.is_file():
            raise DatabaseBroken(f"{self.path}: no results database (not a file)")
        uri = f"file:{urllib.parse.quote(str(self.path))}?mode=ro"
        conn = sqlite3.connect(uri, uri=True, timeout=self.wait, isolation_level=None)
        self.conn = conn
        try:
            conn.execute("SELECT COUNT(*) FROM runs").fetchone()
            return conn
        except sqlite3.OperationalError as e:
            if "locked" in str(e) or "no such table" in str(e):
                raise
        # WAL needs its shared-memory file beside the database; in a folder the user may not
        # write, and with no writer left, the file is read as it lies.
        conn.close()
        conn = sqlite3.connect(uri + "&immutable=1", uri=True, isolation_level=None)
        self.conn = conn
        conn.execute("SELECT COUNT(*) FROM runs").fetchone()
        return conn

    def named(self, error: sqlite3.Error) -> RuntimeError:
        """The error ``error`` of this database as the front end says it."""
        text = str(error)
        if isinstance(error, sqlite3.OperationalError) and ("locked" in text or "busy" in text):
            return DatabaseLocked(f"{self.path}: locked by another process for more than "
                                  f"{self.wait:g} s; try again when it has let go")
        if "readonly" in text or "read-only" in text:
            return DatabaseBroken(f"{self.path}: cannot be written ({text})")
        return DatabaseBroken(f"{self.path}: not a usable results database ({text}); "
                              "`kelvor scan rebuild` makes it again from the journals")

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def __enter__(self) -> "ResultsDB":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- the scan's own description ------------------------------------------------------------
    @named_errors
    def set_meta(self, key: str, value) -> None:
        self.conn.execute("INSERT OR REPLACE INTO scan(key, value) VALUES (?, ?)",
                          (key, json.dumps(value, sort_keys=True)))

    @named_errors
    def meta(self, key: str, default=None):
        row = self.conn.execute("SELECT value FROM scan WHERE key = ?", (key,)).fetchone()
        return default if row is None else json.loads(row[0])

    @named_errors
    def write_plan(self, input_sets: list[dict]) -> None:
        with self.transaction():
            self.conn.executemany(
                "INSERT OR IGNORE INTO plan(run_id, inputs) VALUES (?, ?)",
                [(i, canonical_json(s)) for i, s in enumerate(input_sets)])

    @named_errors
    def plan(self) -> list[dict]:
        rows = self.conn.execute("SELECT inputs FROM plan ORDER BY run_id").fetchall()
        return [json.loads(r[0]) for r in rows]

    # -- runs ---------------------------------------------------------------------------------
    def transaction(self):
        return _Transaction(self.conn)

    def record(self, outcome: dict) -> bool:
        """Insert one run's outcome unless its run number is recorded already; True if new."""
        return self.record_many([outcome]) == 1

    @named_errors
    def record_many(self, outcomes: Iterable[dict]) -> int:
        inserted = 0
        with self.transaction():
            for o in outcomes:
                cur = self.conn.execute(
                    "INSERT OR IGNORE INTO runs(run_id, inputs, status, message, period, "
                    "period_confidence, entrained, analysis) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    run_row(o))
                inserted += cur.rowcount
                t = o.get("timing", {})
                self.conn.execute(
                    "INSERT OR IGNORE INTO timings(run_id, host, finished, seconds, binary_seconds)"
                    " VALUES (?, ?, ?, ?, ?)",
                    (o["run_id"], t.get("host"), t.get("finished"), t.get("seconds"),
                     t.get("binary_seconds")))
        return inserted

    @named_errors
    def forget(self, run_ids: Iterable[int]) -> int:
        """Remove the rows of ``run_ids``, for those runs to be run again; how many went."""
        ids = [(i,) for i in run_ids]
        with self.transaction():
            self.conn.executemany("DELETE FROM timings WHERE run_id = ?", ids)
            before = self.conn.total_changes
            self.conn.executemany("DELETE FROM runs WHERE run_id = ?", ids)
            return self.conn.total_changes - before

    @named_errors
    def failed_ids(self) -> list[int]:
        return [r[0] for r in self.conn.execute(
            "SELECT run_id FROM runs WHERE status = 'failed' ORDER BY run_id")]

    @named_errors
    def recorded_ids(self) -> set[int]:
        return {r[0] for r in self.conn.execute("SELECT run_id FROM runs")}

    @named_errors
    def rows(self) -> list[tuple]:
        return self.conn.execute(
            f"SELECT {', '.join(RUN_COLUMNS)} FROM runs ORDER BY run_id").fetchall()

    @named_errors
    def counts(self) -> dict:
        planned = self.conn.execute("SELECT COUNT(*) FROM plan").fetchone()[0]
        by_status = dict(self.conn.execute(
            "SELECT status, COUNT(*) FROM runs GROUP BY status").fetchall())
        done = sum(by_status.values())
        return {"planned": planned, "ok": by_status.get("ok", 0),
                "failed": by_status.get("failed", 0), "pending": planned - done}

    @named_errors
    def timings(self) -> list[tuple]:
        return self.conn.execute(
            "SELECT run_id, host, finished, seconds, binary_seconds FROM timings ORDER BY run_id"
        ).fetchall()

    # -- export -------------------------------------------------------------------------------
    @named_errors
    def export_csv(self, out) -> int:
        """Write one CSV line per recorded run: run number, each input, status, message and the
        analysis flattened to "key.subkey" columns. Returns the number of rows."""
        records = [dict(zip(RUN_COLUMNS, r)) for r in self.rows()]
        flat = []
        for r in records:
            row = {"run_id": r["run_id"]}
            row.update(json.loads(r["inputs"]))
            row["status"], row["message"] = r["status"], r["message"]
            row.update(flatten(json.loads(r["analysis"]) if r["analysis"] else {}))
            flat.append(row)
        columns = list(_ordered_union(flat))
        writer = csv.DictWriter(out, fieldnames=columns, restval="", lineterminator="\n")
        writer.writeheader()
        for row in flat:
            writer.writerow({k: _csv_value(v) for k, v in row.items()})
        return len(flat)


class _Transaction:
    def __init__(self, conn: sqlite3.Connection):
        self.conn = conn

    def __enter__(self):
        # IMMEDIATE takes the write lock at once, so two workers never deadlock on an upgrade.
        self.conn.execute("BEGIN IMMEDIATE")
        return self.conn

    def __exit__(self, exc_type, *rest):
        self.conn.execute("COMMIT" if exc_type is None else "ROLLBACK")


def canonical_json(value) -> str:
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def run_row(o: dict) -> tuple:
    a = o.get("analysis") or {}
    entrained = a.get("entrained")
    return (o["run_id"], canonical_json(o["inputs"]), o["status"], o.get("message", ""),
            a.get("period"), a.get("period_confidence"),
            None if entrained is None else int(bool(entrained)),
            canonical_json(a) if a else None)


def flatten(d: dict, prefix: str = "") -> dict:
    out = {}
    for k, v in d.items():
        key = f"{prefix}{k}"
        if isinstance(v, dict):
            out.update(flatten(v, key + "."))
        else:
            out[key] = v
    return out


def _ordered_union(rows: list[dict]) -> Iterator[str]:
    seen: dict[str, None] = {}
    for r in rows:
        for k in r:
            seen.setdefault(k, None)
    return iter(seen)


def _csv_value(v):
    if isinstance(v, (list, tuple)):
        return json.dumps(v)
    if isinstance(v, bool):
        return int(v)
    return v
