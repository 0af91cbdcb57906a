"""The shape of velora_lab's imports: no cycle between its modules, and no import hidden in a
function, except the few listed here with their reason.

Read from the source (ast), not by importing: a cycle that happens to import in today's order
still fails here.
"""

from __future__ import annotations

import ast
import os
import subprocess
import sys
from typing import Dict, List, Set, Tuple

import pytest

import velora_lab

ROOT = os.path.dirname(os.path.abspath(velora_lab.__file__))

# What a function may import, and why. Nothing else: an import needed by a function goes at
# the top of its module, and one that would close a cycle means the layers are wrong.
DEFERRED = {
    # The compiled parts: the package imports in a source tree without a build, and the command
    # that needs them says in one line what is missing instead of failing at start-up.
    "velora": "compiled core, imported where a command first needs it",
    "velora_lab._native": "compiled companion, imported where first used",
    "velora_lab.world": "builds on the compiled companion, imported where first used",
    # Optional extras (pip extras plot, ray, gym's window): only the feature that uses one needs it.
    "matplotlib": "optional extra (plot)",
    "matplotlib.pyplot": "optional extra (plot)",
    "ray": "optional extra (ray)",
    "tkinter": "optional: the human render window",
    "velora_lab.learn": "needs the optional extra gym; only velora learn loads it",
}


def _module_name(path: str) -> str:
    rel = os.path.relpath(path, os.path.dirname(ROOT))[: -len(".py")]
    parts = rel.split(os.sep)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _sources() -> Dict[str, Tuple[str, ast.Module]]:
    found = {}
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        for f in sorted(filenames):
            if f.endswith(".py"):
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8") as fh:
                    found[_module_name(path)] = (path, ast.parse(fh.read(), path))
    return found


MODULES = _sources()


def _is_package(name: str) -> bool:
    return MODULES[name][0].endswith("__init__.py")


def _imported(name: str, node: ast.AST) -> List[str]:
    """The absolute names an import statement of module ``name`` brings in."""
    if isinstance(node, ast.Import):
        return [a.name for a in node.names]
    assert isinstance(node, ast.ImportFrom)
    if node.level:
        package = name if _is_package(name) else name.rpartition(".")[0]
        for _ in range(node.level - 1):
            package = package.rpartition(".")[0]
        base = package + ("." + node.module if node.module else "")
    else:
        base = node.module or ""
    # `from package import submodule` imports the submodule.
    return [base] + ["%s.%s" % (base, a.name) for a in node.names]


def _type_checking(node: ast.AST) -> bool:
    test = getattr(node, "test", None)
    return isinstance(node, ast.If) and (
        (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
        or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")
    )


def _top_level_imports(tree: ast.Module) -> List[ast.AST]:
    """Imports run when the module is: its body, and the if/try blocks there (not functions,
    classes' methods, or ``if TYPE_CHECKING:``)."""
    found: List[ast.AST] = []
    todo: List[ast.AST] = list(tree.body)
    while todo:
        node = todo.pop()
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.append(node)
        elif isinstance(node, (ast.If, ast.Try, ast.With, ast.ClassDef)) and not _type_checking(
            node
        ):
            for child in ast.iter_child_nodes(node):
                if not isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    todo.append(child)
        elif isinstance(node, ast.ExceptHandler):
            todo.extend(node.body)
    return found


def _graph() -> Dict[str, Set[str]]:
    """Module -> the velora_lab modules importing it runs first (the packages on the way
    included, but not the importer's own enclosing packages, which are already importing)."""
    graph: Dict[str, Set[str]] = {}
    for name, (_, tree) in MODULES.items():
        own = {name.rsplit(".", k)[0] for k in range(1, name.count(".") + 1)}
        edges = graph.setdefault(name, set())
        for node in _top_level_imports(tree):
            for target in _imported(name, node):
                parts = target.split(".")
                for k in range(1, len(parts) + 1):
                    t = ".".join(parts[:k])
                    if t in MODULES and t != name and t not in own:
                        edges.add(t)
    return graph


def _cycle(graph: Dict[str, Set[str]]) -> List[str]:
    """One cycle of the graph (its modules, the first repeated at the end), or []."""
    state: Dict[str, int] = {}
    stack: List[str] = []

    def visit(n: str) -> List[str]:
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m) :] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return []

    for n in sorted(graph):
        if n not in state:
            found = visit(n)
            if found:
                return found
    return []


def test_the_modules_are_all_read():
    # Guards the walk itself: a wrong root would make every check below pass vacuously.
    assert {"velora_lab", "velora_lab.cli", "velora_lab.cli.args", "velora_lab.run"} <= set(MODULES)
    assert "velora_lab.cli.args" in _graph()["velora_lab.cli.drive"]


@pytest.mark.parametrize(
    "graph, cycle",
    [
        ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
        ({"a": {"b", "c"}, "b": set(), "c": {"c2"}, "c2": {"c"}}, ["c", "c2", "c"]),
    ],
)
def test_the_cycle_finder(graph, cycle):
    assert _cycle(graph) == cycle


def test_velora_lab_has_no_import_cycle():
    assert _cycle(_graph()) == []


def test_the_command_line_sits_on_top():
    # Nothing below the command line imports it (only `python -m velora_lab` runs it); its
    # argument helpers import no command.
    graph = _graph()
    for name, edges in graph.items():
        if not name.startswith("velora_lab.cli") and name != "velora_lab.__main__":
            assert not {e for e in edges if e.startswith("velora_lab.cli")}, name
    assert not {e for e in graph["velora_lab.cli.args"] if e.startswith("velora_lab.cli")}


def test_no_import_is_hidden_in_a_function():
    hidden = []
    for name, (_, tree) in MODULES.items():
        for fn in ast.walk(tree):
            if not isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            for node in ast.walk(fn):
                if isinstance(node, (ast.Import, ast.ImportFrom)):
                    names = _imported(name, node)
                    if not any(n in DEFERRED for n in names[:1] + names[1:]):
                        hidden.append("%s:%d in %s()" % (name, node.lineno, fn.name))
    assert hidden == []


# Who may use tempfile, and why. Configuration the companion holds goes to the core in memory
# (velora_lab.world), never through a temporary file.
TEMPFILE_USERS = {
    "velora_lab._files": "outputs are written under a temporary name and renamed into place",
    "velora_lab.sweep.ray_backend": "the Ray session's own directory, short enough for sockets",
    "velora_lab.cli.score": "the logs of a scoring run that asked to keep none",
}


def test_no_configuration_goes_through_a_temporary_file():
    users = set()
    for name, (_, tree) in MODULES.items():
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)) and any(
                n == "tempfile" or n.startswith("tempfile.") for n in _imported(name, node)
            ):
                users.add(name)
    assert users == set(TEMPFILE_USERS)


@pytest.mark.parametrize("extra", ["gymnasium", "matplotlib", "ray", "pyarrow", "pettingzoo"])
def test_the_command_line_starts_without_each_optional_extra(extra):
    # A wheel installed without an extra must still run every command that does not need it.
    code = (
        "import sys; sys.modules[%r] = None\n"
        "from velora_lab.cli import main\n"
        "sys.exit(main(['check', 'circuit']))\n" % extra
    )
    proc = subprocess.run(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    assert proc.returncode == 0, proc.stderr.decode()
