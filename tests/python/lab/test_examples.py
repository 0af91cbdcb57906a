"""Every script in examples/ runs, briefly, as a user would start it: none can rot unseen."""

import glob
import os
import subprocess
import sys

import pytest

pytest.importorskip("gymnasium")

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")

# The runs of each script: arguments that keep it short and bounded, and a text its standard
# output must hold. A script added to examples/ without an entry here fails the first test.
RUNS = {
    "env_drive_lap.py": [
        (["--model", model, "--obs-type", obs_type], "lap ")
        for model in ("bicycle", "four_wheel")
        for obs_type in ("dict", "vector")
    ]
    + [(["--max-steps", "20"], "20 steps")],
    "env_vector_random.py": [(["--envs", "3", "--steps", "30"], "3 envs x 30 steps")],
}

CASES = [(name, args, want) for name, runs in sorted(RUNS.items()) for args, want in runs]


def test_every_example_script_has_a_bounded_run():
    scripts = sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES, "*.py")))
    assert scripts == sorted(RUNS)


@pytest.mark.parametrize("name, args, want", CASES)
def test_example_runs(name, args, want):
    done = subprocess.run(
        [sys.executable, os.path.join(EXAMPLES, name)] + args,
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert want in done.stdout and done.stderr == ""
    # The simulator's diagnostic lines stay out of the script's output.
    assert done.stdout.count("\n") == 1, done.stdout
