"""Finding a user's controller by its name ``module:callable``.

The command line (``velora drive --controller``) and sweep files name controllers the same way.
The module is looked up as ``python -m`` would: the current directory first (and, for a sweep,
the sweep file's directory), then the installed packages. Naming a controller runs its module's
code, like running a script.
"""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Callable, Optional, Sequence

from .config import ConfigError

# The example driver under the name a user gives a controller (its callable lives with the sweep
# episodes, which call it most); a run that names it drives the built-in path.
DEFAULT_CONTROLLER = "velora_lab.sweep:pure_pursuit"


class ControllerError(ConfigError):
    """A controller that cannot be found or loaded; the message is one line."""


def _line(e: BaseException) -> str:
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def resolve_controller(target: str, search: Optional[Sequence[str]] = None) -> Callable[..., Any]:
    """Import ``module:callable`` and return the callable.

    ``search`` lists directories looked in before the installed packages (default: the current
    directory). Every failure, a syntax error in the module included, is one line naming it.
    """
    if not isinstance(target, str):
        raise ControllerError("controller must be a string module:callable, not %r" % (target,))
    module, sep, name = target.partition(":")
    if not sep or not module or not name:
        raise ControllerError("controller %r must be written module:callable" % target)
    parts = module.split(".")
    if not all(p.isidentifier() for p in parts):
        raise ControllerError(
            "controller %r: %r is not a module name (relative names such as .mod are not "
            "accepted)" % (target, module)
        )
    if not all(p.isidentifier() for p in name.split(".")):
        raise ControllerError("controller %r: %r is not a name in a module" % (target, name))
    dirs = [os.path.abspath(d) for d in (search if search is not None else [os.getcwd()])]
    added = [d for d in dirs if d not in sys.path]
    sys.path[:0] = added
    try:
        mod = importlib.import_module(module)
    except SyntaxError as e:
        where = "%s line %s" % (e.filename, e.lineno) if e.filename else module
        raise ControllerError(
            "controller module %s has a syntax error (%s): %s" % (module, where, e.msg)
        ) from None
    except ImportError as e:
        raise ControllerError(
            "cannot import the controller's module %s: %s" % (module, _line(e))
        ) from None
    # The module's own code failed while it was imported, or called sys.exit() as a script's
    # last line would.
    except (Exception, SystemExit) as e:
        raise ControllerError(
            "importing the controller's module %s failed: %s: %s"
            % (module, type(e).__name__, _line(e))
        ) from None
    finally:
        for d in added:
            try:
                sys.path.remove(d)
            except ValueError:
                pass
    obj: Any = mod
    for part in name.split("."):
        if not hasattr(obj, part):
            raise ControllerError("controller module %s has no %s" % (module, name))
        obj = getattr(obj, part)
    if not callable(obj):
        raise ControllerError("controller %s is not callable" % target)
    return obj  # type: ignore[no-any-return]


__all__ = ["ControllerError", "resolve_controller"]
