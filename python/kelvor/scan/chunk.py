"""Entry of a worker process: ``python3 -m kelvor.scan.chunk SCAN_DIR FIRST LAST [--no-db]``
(see ``worker``; its modules come from the scan's compiled copies, see ``bytecode``)."""
import sys

from .bytecode import import_worker

sys.exit(import_worker()())
