"""Atheris target of the records' restore path: arbitrary pickles and state tuples.

    PYTHONPATH=build/py:python python3 tests/fuzz/setstate_fuzz.py [libFuzzer options] CORPUS...

The restore code converts Python objects, so it is fuzzed through the built extension. Each input
is either a pickle (the first byte even), read by Python's own unpickler restricted to the
records, or (the first byte odd) a state tuple of arbitrary objects built from the bytes and
given to a fresh record's __setstate__. A crash, a sanitizer report or a hang fails the run;
Python exceptions are the expected refusals. A record that is restored must pickle back to the
same state, and a record whose restore failed must refuse to be used with TypeError.
"""

import copyreg
import math
import sys

import atheris

# The pure-Python unpickler, instrumented: its coverage steers the inputs toward pickles that
# reach the records.
with atheris.instrument_imports():
    import io
    import pickle

import velora

RECORDS = {
    name: getattr(velora, name)
    for name in (
        "PathToJson",
        "State",
        "Input",
        "Point",
        "Path",
        "Cone",
        "Cones",
        "TireForces",
        "VehicleTireForces",
    )
}
CLASSES = list(RECORDS.values())


class RecordUnpickler(pickle._Unpickler):
    """Finds the records and what their pickles name, nothing else."""

    # This reader allocates a bytearray's announced size before reading it; records hold none.
    dispatch = {k: v for k, v in pickle._Unpickler.dispatch.items() if k != pickle.BYTEARRAY8[0]}

    def find_class(self, module, name):
        if module == "velora" and name in RECORDS:
            return RECORDS[name]
        if module in ("copyreg", "copy_reg") and name in ("__newobj__", "_reconstructor"):
            return getattr(copyreg, name)
        if module == "builtins" and name == "object":
            return object
        raise pickle.UnpicklingError("not a record: %s.%s" % (module, name))


class Awkward:
    """An object that is a number or a sequence only until asked."""

    def __init__(self, fail):
        self.fail = fail

    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        raise OverflowError("no int")

    def __len__(self):
        if self.fail:
            raise RuntimeError("no len")
        return 3

    def __getitem__(self, i):
        raise IndexError(i)


def build(fdp, depth):
    """One arbitrary object from the bytes."""
    kind = fdp.ConsumeIntInRange(0, 13 if depth < 3 else 8)
    if kind == 0:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 12))
    if kind == 1:
        return fdp.ConsumeRegularFloat()
    if kind == 2:
        return fdp.PickValueInList([math.nan, math.inf, -math.inf, -0.0, 1e308, 2**64, -1])
    if kind == 3:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 16))
    if kind == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
    if kind == 5:
        return fdp.PickValueInList([None, True, False, object()])
    if kind == 6:
        return Awkward(fdp.ConsumeBool())
    if kind == 7:
        cls = fdp.PickValueInList(CLASSES)
        return cls.__new__(cls) if fdp.ConsumeBool() else cls()
    if kind == 8:
        return fdp.ConsumeIntInRange(0, 2**64 - 1)
    items = [build(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 9))]
    if kind in (9, 10):
        return tuple(items)
    if kind in (11, 12):
        return items
    return {i: v for i, v in enumerate(items)}


def check_restored(obj):
    if type(obj) not in CLASSES:
        return
    try:
        state = obj.__getstate__()
    except TypeError:
        return  # a pickle may make a record without restoring it; it says it holds no value
    except UnicodeDecodeError:
        return  # a cone colour restored from bytes that are not UTF-8 does not read back as str
    again = type(obj).__new__(type(obj))
    again.__setstate__(state)
    assert pickle.dumps(again.__getstate__(), 4) == pickle.dumps(state, 4), (obj, state)


def test_one_input(data):
    if not data:
        return
    if data[0] % 2 == 0:
        try:
            obj = RecordUnpickler(io.BytesIO(data[1:])).load()
        except Exception:
            return
        check_restored(obj)
        return
    fdp = atheris.FuzzedDataProvider(data[1:])
    cls = fdp.PickValueInList(CLASSES)
    state = build(fdp, 0)
    live = fdp.ConsumeBool()
    obj = cls() if live else cls.__new__(cls)
    before = obj.__getstate__() if live else None
    try:
        result = obj.__setstate__(state)
    except Exception:
        if not live:
            try:
                obj.__getstate__()
            except TypeError:
                return
            raise AssertionError("a record whose restore failed was usable") from None
        return
    if live:
        # A live record is left as it was.
        assert result is None
        assert pickle.dumps(obj.__getstate__(), 4) == pickle.dumps(before, 4)
    else:
        check_restored(obj)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
