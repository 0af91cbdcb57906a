"""Arbitrary sweep files, TOML and JSON, into the reader: a sweep or one-line SweepError."""

import json
import math
import os
import re

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, example, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from velora_lab.config import examples_dir  # noqa: E402
from velora_lab.sweep import SweepError, load_sweep  # noqa: E402
from velora_lab.sweep.sweep_file import GROUP_KEYS, GROUPS  # noqa: E402

# Values of every kind the formats hold, the awkward numbers included.
SCALAR = st.one_of(
    st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**63 - 1),
    st.sampled_from([0, 1, 3, 100000, 100001, 2**31 - 2, 2**31 - 1, -1]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=12),
    st.sampled_from(["circuit", "oval", "bicycle", "four_wheel", "", "~", ".", "/"]),
)
VALUE = st.recursive(
    SCALAR,
    lambda inner: st.one_of(
        st.lists(inner, max_size=6), st.dictionaries(st.text(max_size=8), inner, max_size=4)
    ),
    max_leaves=12,
)
# Keys the reader knows, so that generated files get past the first checks.
KEY = st.sampled_from(
    sorted({k for keys in GROUP_KEYS.values() for k in keys}) + ["kp", "lookahead_gain", "nope", ""]
)
# Only modules whose import does nothing: the reader imports the controller's module.
CONTROLLER = st.sampled_from(
    ["velora_lab.sweep:pure_pursuit", "velora_lab.sweep:nope", "json:dumps", "math:pi", "x", ""]
)
GROUP_TABLE = st.dictionaries(
    st.one_of(st.sampled_from(GROUPS), st.text(max_size=6)),
    st.one_of(st.dictionaries(KEY, VALUE, max_size=4), VALUE),
    max_size=4,
)
SWEEP = st.fixed_dictionaries(
    {},
    optional={
        "tracks": st.one_of(st.lists(st.sampled_from(["circuit", "oval", "x.json"])), VALUE),
        "models": st.one_of(st.lists(st.sampled_from(["bicycle", "four_wheel"])), VALUE),
        "seeds": st.one_of(
            st.integers(min_value=-2, max_value=100001), st.lists(st.integers(), max_size=5), VALUE
        ),
        "laps": st.one_of(st.integers(min_value=-1, max_value=101), VALUE),
        "time_limit": VALUE,
        "controller": st.one_of(
            st.fixed_dictionaries(
                {}, optional={"callable": st.one_of(CONTROLLER, VALUE), "params": VALUE}
            ),
            VALUE,
        ),
        "grid": st.one_of(GROUP_TABLE, VALUE),
        "combinations": st.one_of(st.lists(GROUP_TABLE, max_size=4), VALUE),
        "extra": VALUE,
    },
)

BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")


def _toml_key(k):
    return k if BARE_KEY.match(k) else json.dumps(k)


def _toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "nan"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + ", ".join(_toml_value(e) for e in v) + "]"
    return "{" + ", ".join("%s = %s" % (_toml_key(k), _toml_value(e)) for k, e in v.items()) + "}"


def _toml(data):
    """Top-level keys as `key = value`; tables, arrays of tables and dotted keys as a person
    writes them where the value allows it."""
    lines = []
    tables = []
    for k, v in data.items():
        if isinstance(v, dict) and k in ("controller", "grid"):
            tables.append("[%s]" % _toml_key(k))
            for group, keys in v.items():
                if isinstance(keys, dict) and keys:
                    for key, value in keys.items():
                        dotted = "%s.%s" % (_toml_key(group), _toml_key(key))
                        tables.append("%s = %s" % (dotted, _toml_value(value)))
                else:
                    tables.append("%s = %s" % (_toml_key(group), _toml_value(keys)))
        elif (
            k == "combinations"
            and v
            and isinstance(v, list)
            and all(isinstance(t, dict) for t in v)
        ):
            for table in v:
                tables.append("[[combinations]]")
                tables.extend("%s = %s" % (_toml_key(g), _toml_value(e)) for g, e in table.items())
        else:
            lines.append("%s = %s" % (_toml_key(k), _toml_value(v)))
    return "\n".join(lines + tables) + "\n"


def _json(data):
    # Python's writer gives NaN and Infinity for non-finite floats, as a careless tool would.
    return json.dumps(data)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


SWEEPS = os.path.join(examples_dir(), "sweeps")
EXAMPLES = [_read(os.path.join(SWEEPS, name)) for name in sorted(os.listdir(SWEEPS))]
BROKEN = st.tuples(st.sampled_from(EXAMPLES), st.integers(0, 4000), st.binary(max_size=8)).map(
    lambda t: t[0][: t[1]] + t[2] + t[0][t[1] :]
)


@settings(
    max_examples=200,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(
    st.one_of(
        SWEEP.map(lambda d: (".toml", _toml(d).encode())),
        SWEEP.map(lambda d: (".json", _json(d).encode())),
        st.tuples(st.sampled_from([".toml", ".json"]), st.one_of(st.binary(max_size=200), BROKEN)),
    )
)
# A short file that asks for 10**5 seeds times 10**4 combinations: refused, not listed.
@example(
    (
        ".toml",
        b'tracks = ["oval"]\nmodels = ["bicycle"]\nseeds = 100000\n[grid]\n'
        + b"".join(
            b"car.%s = [%s]\n" % (k, b", ".join(b"%d.5" % v for v in range(1, 11)))
            for k in (b"m", b"Iz", b"lf", b"lr")
        ),
    )
)
def test_sweep_reader_gives_a_sweep_or_one_line(tmp_path_factory, case):
    ext, content = case
    path = tmp_path_factory.mktemp("sweep") / ("s" + ext)
    path.write_bytes(content)
    try:
        sweep = load_sweep(str(path))
    except SweepError as e:
        assert str(e) and "\n" not in str(e)
        return
    assert sweep.episodes
