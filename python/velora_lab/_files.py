"""Files written whole or not at all."""

from __future__ import annotations

import os
import stat
import tempfile
from typing import Callable


def _output_mode(path: str) -> int:
    """The mode of a file written to ``path``: that of the file it replaces, else 0666 less
    the umask."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except OSError:
        pass
    # The umask can only be read by setting it; set straight back.
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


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
        # mkstemp makes the file 0600; the result gets the mode a plain open() would give it.
        os.chmod(tmp, _output_mode(path))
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


class NotARegularFile(OSError):
    """A path that names a device, FIFO or socket: reading one may never end."""


class FileTooLarge(OSError):
    """A file larger than its reader accepts."""


def read_regular_file(path: str, limit: int) -> bytes:
    """The bytes of the regular file at ``path``, at most ``limit`` of them.

    A directory raises IsADirectoryError; a device, FIFO or socket NotARegularFile, before it
    is opened (opening a FIFO blocks, and /dev/zero never ends); a file above ``limit`` bytes
    FileTooLarge, also when it grows while it is read. Each carries a one-line ``strerror``.
    """
    st = os.stat(path)
    if stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(21, "is a directory", path)
    if not stat.S_ISREG(st.st_mode):
        raise NotARegularFile(0, "not a regular file (a device, FIFO or socket)", path)
    if st.st_size > limit:
        raise FileTooLarge(
            0, "too large: %d bytes (at most %d are read)" % (st.st_size, limit), path
        )
    with open(path, "rb") as f:
        raw = f.read(limit + 1)
    if len(raw) > limit:
        raise FileTooLarge(0, "too large: more than %d bytes" % limit, path)
    return raw
