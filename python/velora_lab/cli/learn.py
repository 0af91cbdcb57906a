"""``velora learn``: train a policy with evolution strategies and save it.

velora learn [--track T] [--model M] [--minutes N | --generations N] [--seed S]
             [--population P] [--steps K] [--threads T] [--output policy.npz] [--no-plot]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from typing import TYPE_CHECKING, Any, List, Optional

from .._extras import MissingExtra, require
from .args import error, first_line, positive_float, positive_int, whole_number

if TYPE_CHECKING:
    from .. import learn

try:
    from tqdm import tqdm as _progress  # type: ignore[import-untyped, unused-ignore]
except ImportError:  # the progress bar is optional; plain lines say the same
    _progress = None


def _minutes(text: str) -> float:
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text) from None
    if not (v > 0 and math.isfinite(v)):
        raise argparse.ArgumentTypeError("must be a positive number of minutes, not %s" % text)
    return v


def _seed(text: str) -> int:
    v = whole_number(text)
    if not 0 <= v < 2**31:
        raise argparse.ArgumentTypeError("must be a whole number in [0, 2147483647]")
    return v


def _threads(text: str) -> int:
    v = whole_number(text)
    if v < 0:
        raise argparse.ArgumentTypeError("must be a whole number >= 0, not %d" % v)
    return v


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "learn",
        description="Train a small neural-network policy on velora/Race-v0 with evolution "
        "strategies and save it; drive it with velora drive --controller "
        "velora_lab.learn:policy --controller-param path=FILE.",
    )
    p.add_argument("--track", default="circuit", help="circuit (default), oval or a track file")
    p.add_argument("--model", default="bicycle", help="bicycle (default), four_wheel or a file")
    p.add_argument(
        "--minutes", type=_minutes, default=None, help="wall time to train (default: 10)"
    )
    p.add_argument(
        "--generations", type=positive_int, default=None, help="train this many generations"
    )
    p.add_argument("--seed", type=_seed, default=0, help="seed of everything (default: 0)")
    p.add_argument(
        "--population", type=positive_int, default=16, help="antithetic pairs (default: 16)"
    )
    p.add_argument(
        "--steps",
        type=positive_int,
        default=250,
        help="steps of each episode, from each of the starts (default: 250)",
    )
    p.add_argument(
        "--starts",
        type=positive_int,
        default=8,
        help="starts along the track each policy drives from (default: 8)",
    )
    p.add_argument(
        "--sigma", type=positive_float, default=0.1, help="noise of the search (default: 0.1)"
    )
    p.add_argument(
        "--learning-rate",
        type=positive_float,
        default=0.03,
        help="step size of Adam (default: 0.03)",
    )
    p.add_argument("--threads", type=_threads, default=0, help="threads (default 0: every core)")
    p.add_argument("--output", default="policy.npz", help="policy file (default: policy.npz)")
    p.add_argument("--no-plot", action="store_true", help="do not draw the learning curve")
    p.set_defaults(func=run_learn, parser=p)
    return p


def _check_output(path: str) -> Optional[str]:
    """Why the policy cannot be written there, before any training is spent on it."""
    if os.path.isdir(path):
        return "output %s is a directory" % path
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "output %s: no directory %s" % (path, folder)
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "output %s is not writable" % path
    # The policy is written through this file (then renamed): try it now.
    probe = path + ".part"
    try:
        with open(probe, "xb"):
            pass
        os.remove(probe)
    except OSError as e:
        return "output %s is not writable: %s" % (path, e.strerror or first_line(e))
    return None


def run_learn(args: argparse.Namespace) -> int:
    prog = "velora learn"
    problem = _check_output(args.output)
    if problem:
        return error(prog, problem)
    try:
        require("gymnasium", "gym", "velora learn")
    except MissingExtra as e:
        return error(prog, str(e))
    # The trainer drives the Gymnasium environments: loaded only once the extra is known to be
    # there, so every other command works without it.
    from .. import learn

    minutes = args.minutes
    if minutes is None and args.generations is None:
        minutes = 10.0
    try:
        trainer = learn.Trainer(
            track=args.track,
            model=args.model,
            population=args.population,
            steps=args.steps,
            starts=args.starts,
            seed=args.seed,
            sigma=args.sigma,
            learning_rate=args.learning_rate,
            threads=args.threads,
        )
    except (RuntimeError, ValueError) as e:  # RuntimeError: a VELORA_SIMD the CPU refuses
        return error(prog, first_line(e))
    err = sys.stderr
    bar: Any = None
    if _progress is not None:
        bar = _progress(total=args.generations, unit="gen", file=err, dynamic_ncols=True)
    gens: List[learn.Generation] = []

    def report(g: learn.Generation) -> None:
        text = "mean %.1f best %.1f policy %.1f laps %d" % (g.mean, g.best, g.theta_return, g.laps)
        if bar is not None:
            bar.set_postfix_str(text, refresh=False)
            bar.update(1)
        else:
            err.write("generation %d: %s\n" % (g.index, text))

    interrupted = False
    try:
        gens = learn.train(trainer, args.generations, minutes, report)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        if bar is not None:
            bar.close()
        trainer.close()
    curve = learn.curve_array(gens) if gens else None
    # The best policy measured (most clean laps from the grid, then return), not merely the last.
    kept = trainer.best if trainer.best is not None else trainer.policy
    try:
        learn.save_policy(kept, args.output, curve)
    except OSError as e:
        return error(prog, "cannot write %s: %s" % (args.output, first_line(e)), 1)
    best = ""
    if trainer.best is not None:
        laps, ret = trainer.best_score
        best = "; kept generation %d: %d clean laps, return %.1f" % (
            trainer.best_generation,
            laps,
            ret,
        )
    print("policy: %s (%d generations%s)" % (args.output, len(gens), best))
    if curve is not None and not args.no_plot:
        png = os.path.splitext(args.output)[0] + ".png"
        try:
            learn.plot_curve(curve, png, "velora learn: %s, %s" % (args.track, args.model))
        except ImportError:
            err.write(
                "%s: warning: no picture without matplotlib: pip install 'velora-sim[plot]'\n"
                % prog
            )
        except (OSError, RuntimeError, ValueError) as e:
            return error(prog, "cannot draw %s: %s" % (png, first_line(e)), 1)
        else:
            print("learning curve: %s" % png)
    if interrupted:
        err.write("%s: interrupted; the policy so far is in %s\n" % (prog, args.output))
        return 130
    return 0
