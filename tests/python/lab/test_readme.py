"""The README cannot drift from the code: every Python snippet in it runs, and every path its
Layout section names exists (and every top-level directory of the tree is named there)."""

import os
import re
import subprocess
import sys

import pytest

pytest.importorskip("velora")

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))
README = os.path.join(REPO, "README.md")


def _readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_snippets(text):
    """The fenced ```python blocks, with the line each starts on. Indented blocks are shell
    commands and other fences (toml, ...) are not Python."""
    found = []
    for m in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M):
        found.append((text.count("\n", 0, m.start()) + 2, m.group(1)))
    return found


SNIPPETS = python_snippets(_readme())


def test_the_readme_has_python_snippets():
    assert len(SNIPPETS) >= 2  # the extraction itself works (a changed fence would find none)
    assert all(code.strip() for _, code in SNIPPETS)


def _needs(code):
    return [
        m
        for m in ("gymnasium", "matplotlib", "pyarrow", "pettingzoo")
        if re.search(r"\b%s\b" % m, code)
    ]


@pytest.mark.parametrize(
    "line, code", SNIPPETS, ids=["README.md:%d" % line for line, _ in SNIPPETS]
)
def test_readme_snippet_runs(tmp_path, line, code):
    for module in _needs(code):
        pytest.importorskip(module)
    # A fresh interpreter per snippet, as a reader would paste it, in an empty directory;
    # warnings are errors as in the rest of the suite.
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", code],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=300,
    )
    assert proc.returncode == 0, "README.md:%d fails:\n%s" % (line, proc.stderr)
    assert "Traceback" not in proc.stderr


def _layout():
    text = _readme()
    start = text.index("\n## Layout\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end != -1 else len(text)]


def test_layout_names_paths_that_exist():
    named = [p for p in re.findall(r"`([^`\s]+)`", _layout()) if "/" in p]
    assert named
    missing = [p for p in named if not os.path.exists(os.path.join(REPO, p))]
    assert not missing, "README Layout names paths that do not exist: %s" % missing


def test_layout_covers_every_top_level_directory():
    tracked = subprocess.run(
        ["git", "ls-files"],
        cwd=REPO,
        stdout=subprocess.PIPE,
        universal_newlines=True,
        check=True,
    ).stdout.split()
    tops = {p.split("/")[0] + "/" for p in tracked if "/" in p}
    layout = _layout()
    missing = sorted(t for t in tops if ("`%s" % t) not in layout)
    assert not missing, "README Layout leaves out %s" % missing
