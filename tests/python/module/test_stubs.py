"""The typed stubs (python/velora-stubs) against the module itself.

stubtest cannot read the signatures of the module's functions, so it checks neither argument
names nor types; here they are compared with the signatures the module writes into its
docstrings.
"""

import ast
import pathlib
import re

import pytest
import velora

STUB = pathlib.Path(__file__).resolve().parents[3] / "python" / "velora-stubs" / "__init__.pyi"
STUB_SOURCE = STUB.read_text()
CLASSES = [name for name in vars(velora) if isinstance(getattr(velora, name), type)]

# The module's annotations and the stubs' names for the same types. The stubs keep to the usual
# narrower types: float for a number, int for an integer (never a float).
MODULE_TYPES = [
    (r"\btyping\.SupportsFloat( \| typing\.SupportsIndex)?", "float"),
    (r"\btyping\.SupportsInt( \| typing\.SupportsIndex)?", "int"),
    (r"\b(velora|typing|collections\.abc)\.", ""),
    (r"\btuple\b", "Tuple"),
    (r"\blist\b", "List"),
]
# Where the stubs say more than the module's annotation: bytes taken by str attributes and
# SupportsIndex for the pickle protocol.
STUB_TYPES = [
    (r"^Union\[str, bytes\]$", "str"),
    (r"^SupportsIndex$", "int"),
]


def module_type(text):
    for pattern, replacement in MODULE_TYPES:
        text = re.sub(pattern, replacement, text)
    return text


def stub_type(node):
    text = " ".join(ast.get_source_segment(STUB_SOURCE, node).split())
    for pattern, replacement in STUB_TYPES:
        text = re.sub(pattern, replacement, text)
    return text


def same_type(stub, module):
    """The module annotates some lists and tuples without their items and __reduce_ex__'s
    result as object; the stubs give the items and the result."""
    return stub == module or module == "object" or stub.startswith(module + "[")


def module_signatures(function):
    """(names, types, return type) of each overload in a pybind11 docstring, self excluded."""
    result = []
    for line in function.__doc__.splitlines():
        m = re.fullmatch(r"(?:\d+\. )?\w*\((.*)\) -> (.+)", line)
        if not m:
            continue
        params = [p for p in re.split(r", (?=\w+: |/$)", m.group(1)) if p != "/"][1:]
        names = [p.split(": ", 1)[0] for p in params]
        types = [module_type(p.split(": ", 1)[1]) for p in params]
        result.append((names, types, module_type(m.group(2))))
    return result


def stub_signature(function):
    args = function.args.posonlyargs + function.args.args
    names = [a.arg for a in args[1:]]
    types = [stub_type(a.annotation) for a in args[1:]]
    # pybind11 calls an argument that takes no keyword arg0, arg1, ...
    names = [
        f"arg{i}" if a in function.args.posonlyargs else n
        for i, (a, n) in enumerate(zip(args[1:], names))
    ]
    return names, types, stub_type(function.returns)


def stub_classes():
    tree = ast.parse(STUB_SOURCE)
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(cls_node):
    """name -> list of nodes (overloads and property getter/setter pairs keep every node)."""
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign):
            members.setdefault(node.target.id, []).append(node)
    return members


def test_stubs_declare_exactly_the_module_classes():
    assert [name for name in stub_classes() if not name.startswith("_")] == CLASSES


@pytest.mark.parametrize("name", CLASSES)
def test_stub_members_match_the_module(name):
    cls = getattr(velora, name)
    members = stub_members(stub_classes()[name])
    runtime = {
        member: value
        for member, value in vars(cls).items()
        if not member.startswith("_")
        or member in ("__init__", "__getstate__", "__setstate__", "__reduce_ex__")
    }
    assert sorted(members) == sorted(runtime)

    for member, nodes in members.items():
        value = runtime[member]
        if isinstance(value, property):
            # An attribute, read/write in the module: a plain annotation or a getter and setter.
            assert value.fset is not None, member
            if isinstance(nodes[0], ast.AnnAssign):
                read = written = stub_type(nodes[0].annotation)
            else:
                assert [len(n.args.args) for n in nodes] == [1, 2], member
                read = stub_type(nodes[0].returns)
                written = stub_type(nodes[1].args.args[1].annotation)
            assert same_type(read, module_signatures(value.fget)[0][2]), member
            assert same_type(written, module_signatures(value.fset)[0][1][-1]), member
            continue
        expected = module_signatures(value)
        assert len(nodes) == len(expected), member
        for function, (names, types, returns) in zip(nodes, expected):
            got_names, got_types, got_returns = stub_signature(function)
            assert got_names == names, member
            assert len(got_types) == len(types), member
            assert all(same_type(a, b) for a, b in zip(got_types, types)), member
            assert same_type(got_returns, returns), member
