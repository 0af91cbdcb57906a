"""Where the simulator's diagnostic lines go.

The simulator prints a few diagnostic lines on the process's standard output ("model type: ..."
when a car is built, "Warning" on every step with a sample time that is not a whole number of
milliseconds, ...). That stays the default. With a handler, every line goes to it instead, as one
``str`` without its line break, exactly as it would have been printed::

    with velora_lab.capture_diagnostics() as lines:
        sim = velora.Simulator(paths)
    # lines == ["model type: four_wheel"] for a four-wheel car

    with velora_lab.silence_diagnostics():
        batch.step(inputs)

    velora_lab.set_diagnostic_handler(logging.getLogger("velora").warning)

The handler is process-wide, like the output it replaces: it receives the lines printed by every
thread, including the batch's worker threads. It is never called inside the simulator: the
lines wait in a queue until Python delivers them, with the GIL held, in the order printed.
Deliveries happen

* when a handler is replaced and when the context managers here exit (the lines printed before
  go to the handler that was in place), and on :func:`flush_diagnostics`; these run on the
  calling thread;
* for lines printed during a call made on the main thread, at its next opportunity after the
  call (the way Python runs signal handlers): just after the ``velora`` or ``velora_lab`` call
  returns.

Lines printed by calls on other threads wait for the next delivery of either kind: a thread that
prints many lines under a long-lived handler calls :func:`flush_diagnostics` now and then.

Exceptions raised by the handler are never dropped. Every line is still passed to the handler;
then an explicit delivery raises the first exception (a note counts any further ones), and an
automatic delivery, which has no caller to raise to, reports each through
``sys.unraisablehook`` (printed on standard error by default, like an exception in ``__del__``).
``KeyboardInterrupt`` and other exceptions that are not ``Exception`` stop the delivery and
propagate at once.

At most 64 MiB of lines wait for delivery (about four million short lines); lines beyond that are
counted rather than kept, and the delivery that finds them reports how many with a RuntimeError.
:func:`discard_diagnostic` and :func:`silence_diagnostics` keep nothing. At interpreter exit the
queued lines are delivered and standard output is restored.
"""

from __future__ import annotations

import atexit
import threading
from contextlib import contextmanager
from typing import Any, Callable, Iterator, List, Optional

Handler = Callable[[str], object]

_STANDARD_OUTPUT, _QUEUE, _DISCARD = 0, 1, 2

# Guards the handler and deliveries: one delivery at a time keeps the lines in order. Reentrant,
# so that a handler may print diagnostics itself or replace the handler.
_lock = threading.RLock()
_handler: Optional[Handler] = None
# Set while a delivery runs (under _lock, so on the thread that holds it).
_delivering = False
_exit_registered = False


def discard_diagnostic(line: str) -> None:
    """The handler that drops every line; with it installed, lines are not even queued."""


def _native() -> Any:
    from . import _native

    return _native


def _mode(handler: Optional[Handler]) -> int:
    if handler is None:
        return _STANDARD_OUTPUT
    if handler is discard_diagnostic:
        return _DISCARD
    return _QUEUE


def _dropped_error(count: int) -> RuntimeError:
    return RuntimeError(
        "velora_lab: %d diagnostic lines were dropped: more than 64 MiB of them waited for "
        "delivery at once" % count
    )


def _feed(handler: Optional[Handler], lines: List[str], dropped: int) -> List[Exception]:
    """Passes `lines` to `handler`; returns what it raised (Exception only: the rest propagate)."""
    errors: List[Exception] = []
    if handler is not None and handler is not discard_diagnostic:
        for line in lines:
            try:
                handler(line)
            except Exception as e:
                errors.append(e)
    if dropped:
        errors.append(_dropped_error(dropped))
    return errors


def _add_note(e: BaseException, note: str) -> None:
    add_note = getattr(e, "add_note", None)
    if add_note is not None:
        add_note(note)
    else:  # before 3.11: the attribute tracebacks show from 3.11 on
        notes = getattr(e, "__notes__", None)
        if notes is None:
            notes = []
            e.__notes__ = notes
        notes.append(note)


def _raise_first(errors: List[Exception]) -> None:
    if not errors:
        return
    first = errors[0]
    if len(errors) > 1:
        _add_note(
            first,
            "the diagnostic handler raised %d more times in the same delivery" % (len(errors) - 1),
        )
    raise first


def _deliver(explicit: bool) -> List[Exception]:
    """Delivers every queued line to the current handler; returns the exceptions it raised."""
    if not _lock.acquire(blocking=explicit):
        return []  # another thread is delivering: it takes these lines too
    try:
        return _deliver_to(_handler)
    finally:
        _lock.release()


def _deliver_to(handler: Optional[Handler]) -> List[Exception]:
    # Under _lock. Called again from the handler (which printed diagnostics, flushed or replaced
    # the handler), it leaves the queued lines to the running delivery, which keeps them in order.
    global _delivering
    if _delivering:
        return []
    _delivering = True
    try:
        return _deliver_all(handler)
    finally:
        _delivering = False


def _deliver_all(handler: Optional[Handler]) -> List[Exception]:
    errors: List[Exception] = []
    native = _native()
    while True:
        lines, dropped = native._take_diagnostics()
        if not lines and not dropped:
            return errors
        errors += _feed(handler, lines, dropped)


def _report_unraisable(errors: List[Exception], handler: object) -> None:
    native = _native()
    for e in errors:
        native._write_unraisable(e, handler)


def _deliver_pending() -> None:
    # Called by the interpreter's main thread after a call that printed diagnostics.
    _report_unraisable(_deliver(explicit=False), _handler)


def flush_diagnostics() -> None:
    """Delivers the queued lines now, on this thread; raises what the handler raised."""
    if _handler is None:
        return
    _raise_first(_deliver(explicit=True))


def set_diagnostic_handler(handler: Optional[Handler]) -> Optional[Handler]:
    """Sends every following diagnostic line to `handler` and returns the handler it replaces.

    `handler` is a callable taking one ``str``; None restores standard output and
    :func:`discard_diagnostic` drops the lines. Lines printed before the call are first delivered
    to the handler being replaced; what it raises then propagates from here, after the
    replacement took effect.
    """
    global _handler, _exit_registered
    if handler is not None and not callable(handler):
        raise TypeError(
            "handler: expected a callable taking one str, or None, got %s" % type(handler).__name__
        )
    native = _native()
    with _lock:
        previous = _handler
        if not _exit_registered:
            atexit.register(_at_exit)
            _exit_registered = True
        if _mode(handler) != _mode(previous):
            native._set_diagnostic_mode(_mode(handler))
        _handler = handler
        errors = _deliver_to(previous)
    _raise_first(errors)
    return previous


@contextmanager
def diagnostic_handler(handler: Optional[Handler]) -> Iterator[None]:
    """Within the block, diagnostic lines go to `handler` (None: standard output).

    On exit, the lines printed in the block are delivered and the previous handler is back.
    """
    previous = set_diagnostic_handler(handler)
    try:
        yield
    finally:
        set_diagnostic_handler(previous)


@contextmanager
def capture_diagnostics() -> Iterator[List[str]]:
    """Collects the diagnostic lines printed within the block in the list it gives.

    The list is complete when the block exits.
    """
    lines: List[str] = []
    with diagnostic_handler(lines.append):
        yield lines


@contextmanager
def silence_diagnostics() -> Iterator[None]:
    """Drops the diagnostic lines printed within the block."""
    with diagnostic_handler(discard_diagnostic):
        yield


def _at_exit() -> None:
    # The handler is a Python object: nothing may call for it once the interpreter is gone.
    global _handler
    if _handler is None:
        return
    with _lock:
        handler = _handler
        _native()._set_diagnostic_mode(_STANDARD_OUTPUT)
        _handler = None
        errors = _deliver_to(handler)
    _report_unraisable(errors, handler)
