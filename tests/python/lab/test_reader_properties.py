"""Arbitrary bytes into the companion's cone-map reader: a map or one-line TrackFileError."""

import os
import tempfile

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from velora_lab.tracks.cones import TrackFileError, read_cone_map  # noqa: E402

HEADER = b"tag,x,y,direction,x_variance,y_variance,xy_covariance\n"
ROW = st.tuples(
    st.sampled_from([b"blue", b"yellow", b"orange", b"big_orange", b"car", b"red", b""]),
    st.one_of(st.floats(allow_nan=True).map(lambda v: repr(v).encode()), st.binary(max_size=6)),
    st.one_of(st.floats(allow_nan=True).map(lambda v: repr(v).encode()), st.binary(max_size=6)),
).map(lambda r: b",".join(r) + b",,,,\n")


@settings(max_examples=300, deadline=None, derandomize=True, database=None)
@given(
    st.one_of(
        st.binary(max_size=200), st.lists(ROW, max_size=8).map(lambda rows: HEADER + b"".join(rows))
    )
)
def test_cone_map_reader_gives_a_map_or_one_line(content):
    fd, path = tempfile.mkstemp(suffix=".csv")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(content)
        try:
            read_cone_map(path)
        except TrackFileError as e:
            assert "\n" not in str(e) and str(e)
    finally:
        os.unlink(path)
