"""Quickstart: a worker on the default SQLite file processes a few hundred jobs."""
import sys

import kestro._kestro as native

if not hasattr(native, "PyQueue"):
    print("[kestro] the worker is not built yet: this example runs once PyQueue.run_worker lands", file=sys.stderr)
    sys.exit(2)
