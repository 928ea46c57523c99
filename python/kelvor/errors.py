"""The failures the front end raises. Every one names the file, argument or run at fault."""


class KelvorError(Exception):
    """Base of the front end's failures."""


class RunError(KelvorError):
    """A run of the simulator failed. `message` is what the run left in ReturnMsg.txt (or
    on standard error when it wrote no message), `status` its exit status, `workdir` the
    working directory."""

    def __init__(self, message, status=None, workdir=None):
        self.message = message
        self.status = status
        self.workdir = workdir
        where = f" in {workdir}" if workdir else ""
        how = f" (exit status {status})" if status is not None else ""
        super().__init__(f"the run{where} failed{how}: {message}")


class ResultError(KelvorError):
    """A working directory whose output files are missing or do not agree."""


class OrbitError(KelvorError):
    """The limit-cycle search handed its seed back instead of an orbit. `message` is the
    search's own message; `seed` the Result it was given back; `cycle`, when known, the
    last cycle of the integration that seeded it (an Orbit)."""

    def __init__(self, message, seed=None, cycle=None):
        self.message = message
        self.seed = seed
        self.cycle = cycle
        super().__init__(f"the limit-cycle search did not find an orbit: {message}")
