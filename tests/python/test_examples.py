"""The examples, the README's Use code and every python block of the guide (README.md and the pages under
docs/) run as written (in a scratch folder, so the default database lands there)."""
import os
import re
import resource
import signal
import subprocess
import sys

import pytest

from conftest import open_store

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def environment():
    return dict(os.environ, PYTHONPATH=ROOT, KESTRO_PYTHON=sys.executable)


def run_script(path, cwd, args=()):
    proc = subprocess.Popen([sys.executable, path, *args], cwd=cwd, env=dict(environment(), PYTHONFAULTHANDLER="1"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        # Where it waits: the fault handler writes every thread's stack as the abort ends it.
        proc.send_signal(signal.SIGABRT)
        out, err = proc.communicate()
        pytest.fail(f"{path} did not end within 120 s; it printed {out[-2000:]!r}, and on standard error:\n{err[-8000:]}")
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


@pytest.mark.parametrize("script, args, expected", [
    ("inspect_jobs.py", [], ["unique key reused the same job: True"]),
    ("quickstart.py", ["60"], ["60 complete"]),
    ("workflow.py", [], ["run completed"]),
    ("pipeline.py", ["2600"], ["validate made 11 chunk steps: validate[0], validate[1], validate[2], ",
                               "validate[10]\n", "join: total 3381300 (expected 3381300)\n", "run completed"]),
    ("dead_letters.py", [], ["failed with LookupError: no rate for USD\n", "complete, result 22.0\ndead letters left: 0"]),
    ("prefork_worker.py", [], ["squares: [0, 1, 4, 9, 16, 25, 36, 49, 64, 81]\nran in a child process: True"]),
])
def test_example_runs(tmp_path, script, args, expected):
    done = run_script(os.path.join(ROOT, "examples", script), tmp_path, args)
    assert done.returncode == 0, done.stderr
    for line in expected:
        assert line in done.stdout


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_stop_on_signal_drains_and_returns(tmp_path, signum):
    child = subprocess.Popen([sys.executable, os.path.join(ROOT, "examples", "stop_on_signal.py")], cwd=tmp_path,
                             env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().startswith("worker running on 1000 jobs")
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert f"got {signum.name}, draining" in out
    done, pending = map(int, re.search(r"worker stopped after (\d+) jobs; (\d+) still pending", out).groups())
    assert done + pending == 1000 and pending > 0


def test_readme_use_code_runs(tmp_path):
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    use = readme.split("\n## Use\n", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", use, re.S).group(1)
    (tmp_path / "app.py").write_text(code)
    done = run_script(str(tmp_path / "app.py"), tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[5, 42]"
    assert (tmp_path / ".kestro" / "kestro.db").exists()


def guide_blocks():
    """Every python block of the guide, with its page and section: the README's after its Use section, and
    every page under docs/."""
    pages = [("README.md", os.path.join(ROOT, "README.md"))]
    pages += sorted((os.path.join("docs", name), os.path.join(ROOT, "docs", name))
                    for name in os.listdir(os.path.join(ROOT, "docs")) if name.endswith(".md"))
    blocks = []
    for page, path in pages:
        with open(path) as f:
            sections = ("\n" + f.read()).split("\n## ")
        if page == "README.md":
            sections = [s for s in sections[1:] if not s.startswith("Use\n")]
        else:
            sections[0] = sections[0].lstrip("\n# ")
        for section in sections:
            title = section.split("\n", 1)[0]
            for n, code in enumerate(re.findall(r"```python\n(.*?)```", section, re.S)):
                blocks.append((f"{page}: {title}" + (f" ({n + 1})" if n else ""), code))
    return blocks


GUIDE_BLOCKS = guide_blocks()


@pytest.mark.parametrize("title, code", GUIDE_BLOCKS, ids=[title for title, _ in GUIDE_BLOCKS])
def test_guide_block_runs(tmp_path, title, code):
    """Runs as written, on the test servers in place of the URLs it names, and prints what its
    `# -> ` lines say."""
    cleanups = []
    for kind in ("postgres", "redis"):
        if f'backend="{kind}"' in code:
            kwargs, cleanup = open_store(kind, str(tmp_path / "unused.db"))
            cleanups.append(cleanup)
            code = re.sub(rf'db_url="{kind}[^"]*"', f'db_url="{kwargs["db_url"]}"', code)
            code = code.replace('schema="kestro"', f'schema="{kwargs.get("schema", "kestro")}"')
    (tmp_path / "section.py").write_text(code)
    try:
        done = run_script(str(tmp_path / "section.py"), tmp_path)
    finally:
        for cleanup in cleanups:
            cleanup()
    assert done.returncode == 0, done.stderr
    expected = "".join(line.split("# -> ", 1)[1] + "\n" for line in code.splitlines() if line.startswith("# -> "))
    assert done.stdout == expected


def heading_anchors(path):
    """The anchors a Markdown viewer gives the headings of a page: lower case, spaces as dashes, no punctuation."""
    with open(path) as f:
        prose = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    return {re.sub(r"[^\w\- ]", "", line.lstrip("#").strip().lower()).replace(" ", "-")
            for line in prose.splitlines() if line.startswith("#")}


def test_guide_links_resolve():
    """Every relative link of the guide names a file that exists, and a heading of it where it names one."""
    pages = ["README.md"] + [os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs"))]
    broken = []
    for page in pages:
        with open(os.path.join(ROOT, page)) as f:
            targets = re.findall(r"\]\(([^)]+)\)", f.read())
        for target in targets:
            if "://" in target:
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(ROOT, os.path.dirname(page), path)) if path else os.path.join(ROOT, page)
            if not os.path.exists(full) or (anchor and anchor not in heading_anchors(full)):
                broken.append(f"{page}: {target}")
    assert broken == []
