"""The examples run as written (in a scratch folder, so the default database lands there)."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("script, args, expected", [
    ("inspect_jobs.py", [], "unique key reused the same job: True"),
    ("quickstart.py", ["60"], "60 complete"),
    ("workflow.py", [], "run completed"),
])
def test_example_runs(tmp_path, script, args, expected):
    env = dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=sys.executable)
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert expected in done.stdout
