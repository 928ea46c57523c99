"""The results database of a scan: one SQLite file, one row per run.

A run's row is written once, when the run has ended, by ``INSERT OR IGNORE`` on its run number,
so recording the same run again (a worker restarted after a kill, a second ``scan collect``)
changes nothing. The row holds only what the run's inputs determine (inputs, status, message,
analysis): a scan interrupted and resumed leaves rows identical to an uninterrupted one. Where and
how long a run took goes to the separate table ``timings``.
"""
from __future__ import annotations

import csv
import json
import sqlite3
from pathlib import Path
from collections.abc import Iterable, Iterator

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


class ResultsDB:
    """The scan's SQLite database, opened for one process."""

    def __init__(self, path: str | Path):
        self.path = Path(path)
        # A long busy timeout: many workers of a local scan insert into the same file.
        self.conn = sqlite3.connect(str(self.path), timeout=120.0, isolation_level=None)
        self.conn.execute("PRAGMA busy_timeout = 120000")
        # WAL lets readers go on while a worker writes; NORMAL keeps a commit cheap while a
        # killed process still cannot leave a half-written transaction behind.
        self.conn.execute("PRAGMA journal_mode = WAL")
        self.conn.execute("PRAGMA synchronous = NORMAL")
        self.conn.executescript(SCHEMA)

    def close(self) -> None:
        self.conn.close()

    def __enter__(self) -> "ResultsDB":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- the scan's own description ------------------------------------------------------------
    def set_meta(self, key: str, value) -> None:
        self.conn.execute("INSERT OR REPLACE INTO scan(key, value) VALUES (?, ?)",
                          (key, json.dumps(value, sort_keys=True)))

    def meta(self, key: str, default=None):
        row = self.conn.execute("SELECT value FROM scan WHERE key = ?", (key,)).fetchone()
        return default if row is None else json.loads(row[0])

    def write_plan(self, input_sets: list[dict]) -> None:
        with self.transaction():
            self.conn.executemany(
                "INSERT OR IGNORE INTO plan(run_id, inputs) VALUES (?, ?)",
                [(i, canonical_json(s)) for i, s in enumerate(input_sets)])

    def plan(self) -> list[dict]:
        rows = self.conn.execute("SELECT inputs FROM plan ORDER BY run_id").fetchall()
        return [json.loads(r[0]) for r in rows]

    # -- runs ---------------------------------------------------------------------------------
    def transaction(self):
        return _Transaction(self.conn)

    def record(self, outcome: dict) -> bool:
        """Insert one run's outcome unless its run number is recorded already; True if new."""
        return self.record_many([outcome]) == 1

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

    def recorded_ids(self) -> set[int]:
        return {r[0] for r in self.conn.execute("SELECT run_id FROM runs")}

    def rows(self) -> list[tuple]:
        return self.conn.execute(
            f"SELECT {', '.join(RUN_COLUMNS)} FROM runs ORDER BY run_id").fetchall()

    def counts(self) -> dict:
        planned = self.conn.execute("SELECT COUNT(*) FROM plan").fetchone()[0]
        by_status = dict(self.conn.execute(
            "SELECT status, COUNT(*) FROM runs GROUP BY status").fetchall())
        done = sum(by_status.values())
        return {"planned": planned, "ok": by_status.get("ok", 0),
                "failed": by_status.get("failed", 0), "pending": planned - done}

    def timings(self) -> list[tuple]:
        return self.conn.execute(
            "SELECT run_id, host, finished, seconds, binary_seconds FROM timings ORDER BY run_id"
        ).fetchall()

    # -- export -------------------------------------------------------------------------------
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
