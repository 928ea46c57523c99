"""Entry of a worker process: ``python3 -m kelvor.studies.chunk SCAN_DIR FIRST LAST [--no-db]``
(see ``worker``)."""
import sys

from .worker import main

sys.exit(main())
