"""Files written whole or not at all."""

from __future__ import annotations

import os
import tempfile
from typing import Callable


def replace_atomically(path: str, write: Callable[[str], None]) -> None:
    """Call ``write(tmp)`` on a new file beside ``path`` (same suffix, so writers that go by the
    name write the right format), then move it into place: a failure leaves the old file or
    none, never half a file."""
    directory = os.path.dirname(os.path.abspath(path))
    suffix = os.path.splitext(path)[1]
    fd, tmp = tempfile.mkstemp(
        prefix="." + os.path.basename(path) + ".", suffix=suffix, dir=directory
    )
    os.close(fd)
    try:
        write(tmp)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_text_atomically(path: str, text: str) -> None:
    def write(tmp: str) -> None:
        with open(tmp, "w", newline="") as f:
            f.write(text)

    replace_atomically(path, write)
