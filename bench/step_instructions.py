#!/usr/bin/env python3
"""Instructions of one lone Simulator::simTimeStep of each bundled model, counted by callgrind.

    PYTHONPATH=build/<dir>:python python3 bench/step_instructions.py [--steps N]

Counts do not depend on the machine's load, so two builds compare on a busy machine: run it
with each build's directory on PYTHONPATH. The figure is simTimeStep's inclusive count over the
steps of one run (bundled configuration, noise seed 1, a constant input).
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODELS = ("bicycle", "four_wheel")


def child(model, steps):
    import velora

    os.chdir(REPO)
    sim = velora.Simulator(velora.PathToJson("examples/paths_%s.json" % model))
    sim.setNoiseSeed(1)
    u = velora.Input()
    u.D, u.Delta, u.l_r, u.r_r = 0.3, 0.05, 450.0, 450.0
    for _ in range(steps):
        sim.simTimeStep(u)


def per_step(model, steps):
    with tempfile.TemporaryDirectory(prefix="velora-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable]
            + [os.path.abspath(__file__), "--child", model, "--steps", str(steps)],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
        )
        text = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if m and "simulator::Simulator::simTimeStep(" in m.group(2):
            return int(m.group(1).replace(",", "")) / steps
    raise RuntimeError("callgrind_annotate printed no simTimeStep for " + model)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=300)
    p.add_argument("--child", choices=MODELS, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        child(args.child, args.steps)
        return
    for model in MODELS:
        print("%-10s %9.0f instructions per lone step" % (model, per_step(model, args.steps)))


if __name__ == "__main__":
    main()
