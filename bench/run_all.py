#!/usr/bin/env python3
"""Run every benchmark of a build directory and print one table.

    python3 bench/run_all.py build/bench

Runs each *_bench executable found in the directory with JSON output (median CPU time of a
few repetitions), then the Python benchmarks (closed loop, Python overhead and batch,
environment, sweeps) against the modules of that directory, or the installed ones. Benchmarks
are recognised by name, so new ones show up in the table without changes here. The sim/wall
column is the simulated time over the CPU time, with one call per step of Ts = 0.04 s (per car
for the batch).
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TS = 0.04
REPETITIONS = 5

# (pattern on the lower-cased benchmark name, label, per-step target in ns or None).
# The first matching rule names a benchmark; targets are the reference times of this
# machine kind with their allowed factor.
RULES = [
    (r"construct|ctor|build|create", "construction", None),
    (r"observer", "getObserver", 1.3 * 47000.0),
    (r"(single|bicycle).*step|step.*(single|bicycle)", "single-track step", 1.2 * 14000.0),
    (r"four.*step|step.*four", "four-wheel step", None),
    (r"simtimestep|simulator.*step", "Simulator step", None),
]


def find_benchmarks(build_dir):
    exes = []
    for path in sorted(glob.glob(os.path.join(build_dir, "*_bench"))):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            exes.append(path)
    return exes


def to_ns(value, unit):
    return value * {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}.get(unit, 1.0)


def run_benchmark(exe):
    # The JSON goes to a file of its own: the library's diagnostic lines share stdout.
    fd, out = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    try:
        cmd = [
            exe,
            "--benchmark_out=" + out,
            "--benchmark_out_format=json",
            "--benchmark_repetitions=%d" % REPETITIONS,
            "--benchmark_report_aggregates_only=true",
        ]
        proc = subprocess.run(
            cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True
        )
        if proc.returncode != 0:
            last = proc.stderr.strip().splitlines()[-1:] or [""]
            raise RuntimeError(
                "%s failed (exit %d): %s" % (os.path.basename(exe), proc.returncode, last[0])
            )
        with open(out) as f:
            data = json.load(f)
    finally:
        os.unlink(out)
    rows = []
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name") or b["name"]
        unit = b.get("time_unit", "ns")
        rows.append(
            (
                name,
                to_ns(b["cpu_time"], unit),
                b.get("items_per_second"),
                to_ns(b["real_time"], unit),
            )
        )
    return rows


BATCH_CARS = 64


def batch_rows(times):
    """Rows of bench/batch_bench.cpp: the batch against a loop of Simulators (CPU time of the
    process), and 2 threads against 1 (wall time). `times` maps a benchmark name to its
    (CPU ns, wall ns)."""
    rows = []
    for what, loop, batch, limit in (
        ("step", "BM_BatchLoop_Step", "BM_Batch_Step", 1.05),
        ("step_observe", "BM_BatchLoop_StepObserve", "BM_Batch_StepObserve", 1.1),
    ):
        if loop in times:
            cpu = times[loop][0]
            rows.append(
                (
                    "batch",
                    "batch_bench/%s (%d cars, CPU)" % (loop, BATCH_CARS),
                    fmt_time(cpu),
                    "%.0fx" % (BATCH_CARS * TS * 1e9 / cpu),
                    "",
                )
            )
        one = times.get(batch + "/threads:1")
        if loop in times and one is not None:
            ratio = one[0] / times[loop][0]
            rows.append(
                (
                    "batch",
                    "batch_bench/%s/threads:1 (CPU)" % batch,
                    fmt_time(one[0]),
                    "%.3fx loop" % ratio,
                    "%s (<= %.2fx)" % ("ok" if ratio <= limit else "SLOW", limit),
                )
            )
        two = times.get(batch + "/threads:2")
        if one is not None and two is not None:
            speedup = one[1] / two[1]
            rows.append(
                (
                    "batch",
                    "batch_bench/%s/threads:2 (wall)" % batch,
                    fmt_time(two[1]),
                    "%.2fx 1 thread" % speedup,
                    "%s (>= 1.8x, %s)" % ("ok" if speedup >= 1.8 else "SLOW", what),
                )
            )
    return rows


def race_rows(times):
    """Rows of bench/race_bench.cpp: a 4-car race step against the four cars stepped and
    observed in one batch (CPU time, one thread), and 64 races of 4 cars on 2 threads against 1
    (wall time). `times` maps a benchmark name to its (CPU ns, wall ns)."""
    rows = []
    lone = times.get("BM_RaceLone_StepObserve")
    race = times.get("BM_Race_Step/races:1/threads:1")
    if lone is not None and race is not None:
        ratio = race[0] / lone[0]
        rows.append(
            (
                "race",
                "race_bench/BM_Race_Step/races:1 (4 cars, impulse, K=3, CPU)",
                fmt_time(race[0]),
                "%.3fx 4 lone cars" % ratio,
                "%s (<= 1.15x)" % ("ok" if ratio <= 1.15 else "SLOW"),
            )
        )
    one = times.get("BM_Race_Step/races:64/threads:1")
    two = times.get("BM_Race_Step/races:64/threads:2")
    if one is not None and two is not None:
        speedup = one[1] / two[1]
        rows.append(
            (
                "race",
                "race_bench/BM_Race_Step/races:64/threads:2 (wall)",
                fmt_time(two[1]),
                "%.2fx 1 thread" % speedup,
                "%s (>= 1.8x)" % ("ok" if speedup >= 1.8 else "SLOW"),
            )
        )
    return rows


def overhead_rows(r):
    """Rows of bench/python_overhead.py: the array observation's cost over the C++ observer,
    and the batch's throughput from Python."""
    rows = []
    py, cpp = r["python_ns"], r["cpp_ns"]
    if "velora_lab.observe" in py and cpp.get("velora_lab.observe"):
        # Two processes timed at different moments of a machine whose speed drifts: shown,
        # but judged by instructions.py's count, which does not depend on the moment.
        extra = py["velora_lab.observe"] - cpp["velora_lab.observe"]
        rows.append(
            (
                "Python arrays",
                "python_overhead.py/velora_lab.observe - C++ getObserver (timed apart)",
                fmt_time(extra),
                "-",
                "see instructions",
            )
        )
    batch = r.get("batch")
    if batch:
        wall = batch["wall"]
        rows.append(
            (
                "Python arrays",
                "python_overhead.py/batch %d cars step_observe, %d threads, wall"
                % (BATCH_CARS, batch["threads"]),
                "%.0f car-steps/s (%.0f-%.0f)" % (wall["median"], wall["min"], wall["max"]),
                "%.0fx" % (TS * wall["median"]),
                "%s (>= 30000/s)" % ("ok" if wall["median"] >= 30000 else "SLOW"),
            )
        )
    return rows


def instruction_rows(r):
    """Rows of bench/instructions.py: what reaching the C++ work from Python adds, counted in
    instructions in the same runs as the work."""
    rows = []
    observe = r.get("observe")
    if observe:
        us = observe["overhead"] / observe["instructions_per_us"]
        rows.append(
            (
                "Python arrays",
                "instructions.py/velora_lab.observe - getObserver",
                "%.0f instr = %.2f us" % (observe["overhead"], us),
                "-",
                "%s (<= 3 us)" % ("ok" if us <= 3.0 else "SLOW"),
            )
        )
    for mode, limit in (("batch step", 1.05), ("batch step_observe", 1.1)):
        if mode in r:
            ratio = r[mode]["per_call"] / r[mode]["work"]
            rows.append(
                (
                    "batch",
                    "instructions.py/%s, 1 thread / %d cars' C++ work" % (mode, BATCH_CARS),
                    "%.0f instr" % r[mode]["per_call"],
                    "%.4fx" % ratio,
                    "%s (<= %.2fx)" % ("ok" if ratio <= limit else "SLOW", limit),
                )
            )
    return rows


def classify(name):
    low = name.lower()
    for pattern, label, target in RULES:
        if re.search(pattern, low):
            return label, target
    return None, None


def python_bench(build_dir, script, *args):
    """Runs a Python benchmark of bench/ against the build's modules; its last line is JSON."""
    env = dict(os.environ)
    paths = [os.path.abspath(build_dir), os.path.join(HERE, os.pardir, "python")]
    if glob.glob(os.path.join(build_dir, "velora*.so")):
        env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, script), "--json"] + list(args),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=env,
    )
    if proc.returncode != 0:
        last = proc.stderr.strip().splitlines()[-1:] or ["exit %d" % proc.returncode]
        raise RuntimeError(last[0])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def env_rows(r):
    """Table rows of bench/env_bench.py: medians with the spread of the repeats."""

    def span(d, unit, digits=0):
        return "%.*f %s (%.*f-%.*f)" % (
            digits,
            d["median"],
            unit,
            digits,
            d["min"],
            digits,
            d["max"],
        )

    ratio = r["single_ratio"]
    rows = [
        (
            "Gymnasium env",
            "env_bench.py/single step (vector obs)",
            span(r["single_step_us"], "us", 1),
            "%.2fx of step+observe" % ratio,
            "%s (<= 1.5x)" % ("ok" if ratio <= 1.5 else "SLOW"),
        ),
        (
            "Gymnasium env",
            "env_bench.py/simTimeStep+observe (%s)" % r["observe"],
            span(r["sim_step_observe_us"], "us", 1),
            "-",
            "",
        ),
        (
            "Gymnasium env",
            "env_bench.py/single step (dict obs)",
            span(r["single_dict_step_us"], "us", 1),
            "-",
            "",
        ),
    ]
    for obs in ("vector", "dict"):
        vec = r["vector_entry_point_%s_wall" % obs]
        speedup = r["vector_speedup_" + obs]
        verdict = ""
        if obs == "vector":
            good = speedup >= 4.0 and vec["median"] >= 40000
            verdict = "%s (>= 4x sync, >= 40000/s)" % ("ok" if good else "SLOW")
        rows.append(
            (
                "Gymnasium env",
                "env_bench.py/vector 64 envs (%s obs), wall" % obs,
                span(vec, "env-steps/s"),
                "%.1fx sync" % speedup,
                verdict,
            )
        )
        rows.append(
            (
                "Gymnasium env",
                "env_bench.py/SyncVectorEnv 64 envs (%s obs), wall" % obs,
                span(r["sync_%s_wall" % obs], "env-steps/s"),
                "-",
                "",
            )
        )
    if "batch_step_observe_wall" in r:
        rows.append(
            (
                "Gymnasium env",
                "env_bench.py/BatchSimulator.step_observe alone, 64 cars, wall",
                span(r["batch_step_observe_wall"], "car-steps/s"),
                "vector env at %.0f%%" % (100.0 * r["vector_of_batch"]),
                "",
            )
        )
    frame = r["render_ms"]
    rows.append(
        (
            "Gymnasium env",
            "env_bench.py/rgb_array frame 600x600",
            span(frame, "ms", 2),
            "-",
            "%s (<= 2 ms)" % ("ok" if frame["median"] <= 2.0 else "SLOW"),
        )
    )
    return rows


def closed_loop(build_dir):
    env = dict(os.environ)
    paths = [os.path.abspath(build_dir), os.path.join(HERE, os.pardir, "python")]
    if glob.glob(os.path.join(build_dir, "velora*.so")):
        env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "closed_loop.py"), "--json"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=env,
    )
    if proc.returncode != 0:
        last = proc.stderr.strip().splitlines()[-1:] or ["exit %d" % proc.returncode]
        raise RuntimeError(last[0])
    return json.loads(proc.stdout.strip().splitlines()[-1])


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.0f ns" % ns


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: run_all.py BUILD_DIR\n")
        return 2
    build_dir = argv[1]
    if not os.path.isdir(build_dir):
        sys.stderr.write("run_all.py: error: no such build directory: %s\n" % build_dir)
        return 2

    table = []  # (what, benchmark, ns per op, sim/wall, target)
    failures = []
    exes = find_benchmarks(build_dir)
    if not exes:
        failures.append("no *_bench executables in %s" % build_dir)
    for exe in exes:
        try:
            rows = run_benchmark(exe)
        except (RuntimeError, OSError, ValueError) as e:
            failures.append(str(e))
            continue
        if os.path.basename(exe) in ("batch_bench", "race_bench"):
            # Google Benchmark names the time measures in the run name: drop them.
            plain = {re.sub(r"/(process_time|real_time)", "", n): (c, w) for n, c, _i, w in rows}
            make_rows = batch_rows if os.path.basename(exe) == "batch_bench" else race_rows
            table.extend(make_rows(plain))
            continue
        for name, ns, _items, _wall in rows:
            label, target = classify(name)
            per_step = label is not None and label != "construction"
            ratio = "%.0fx" % (TS * 1e9 / ns) if per_step and ns > 0 else "-"
            verdict = ""
            if target is not None:
                verdict = "%s (<= %s)" % ("ok" if ns <= target else "SLOW", fmt_time(target))
            table.append(
                (
                    label or "other",
                    "%s/%s" % (os.path.basename(exe), name),
                    fmt_time(ns),
                    ratio,
                    verdict,
                )
            )

    try:
        loop = closed_loop(build_dir)
        for mode, r in loop.items():
            verdict = ""
            if mode == "step+observe":
                verdict = "%s (>= 12000/s)" % ("ok" if r["steps_per_s"] >= 12000 else "SLOW")
            table.append(
                (
                    "Python closed loop",
                    "closed_loop.py/" + mode,
                    "%s, %.0f steps/s" % (fmt_time(1e3 * r["us_per_step"]), r["steps_per_s"]),
                    "%.0fx" % r["sim_to_wall"],
                    verdict,
                )
            )
    except (RuntimeError, OSError, ValueError) as e:
        failures.append("closed loop: %s" % e)

    try:
        args = ["--repeats", "5"]
        simulator_bench = os.path.join(build_dir, "simulator_bench")
        if os.access(simulator_bench, os.X_OK):
            args += ["--cpp", simulator_bench]
        table.extend(overhead_rows(python_bench(build_dir, "python_overhead.py", *args)))
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        failures.append("python overhead: %s" % e)

    if shutil.which("valgrind"):
        try:
            table.extend(instruction_rows(python_bench(build_dir, "instructions.py")))
        except (RuntimeError, OSError, ValueError, KeyError) as e:
            failures.append("instructions: %s" % e)
    else:
        failures.append("instructions: valgrind is not installed")

    try:
        table.extend(env_rows(python_bench(build_dir, "env_bench.py", "--repeats", "3")))
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        failures.append("env bench: %s" % e)

    try:
        r = python_bench(build_dir, "realism_bench.py")
        verdict = "%s (<= %.1fx ideal)" % (
            "ok" if r["ratio"] <= r["target"] else "SLOW",
            r["target"],
        )
        table.append(
            (
                "realism",
                "realism_bench.py/camera+lidar observation vs ideal",
                "%s vs %s, %.2fx"
                % (fmt_time(1e3 * r["camera+lidar"]), fmt_time(1e3 * r["ideal"]), r["ratio"]),
                "-",
                verdict,
            )
        )
    except (RuntimeError, OSError, ValueError, KeyError) as e:
        failures.append("realism bench: %s" % e)

    try:
        sweep = python_bench(build_dir, "sweep_bench.py")
        for key, label, target, better in (
            ("overhead", "CPU 1 local worker / plain loop", 1.05, "<="),
            ("scaling", "wall 1 / 2 local workers", 1.8, ">="),
            ("ray_vs_local", "wall Ray 2 CPUs / 2 local workers", 1.15, "<="),
        ):
            if key not in sweep:
                continue
            v = sweep[key]
            ok = v <= target if better == "<=" else v >= target
            verdict = "%s (%s %.2f)" % ("ok" if ok else "SLOW", better, target)
            table.append(("sweep", "sweep_bench.py/" + label, "%.3fx" % v, "-", verdict))
        if "scaling_same_speed" in sweep:
            table.append(
                (
                    "sweep",
                    "sweep_bench.py/scaling at one machine speed (shares)",
                    "%.3fx" % sweep["scaling_same_speed"],
                    "-",
                    "",
                )
            )
        if "ray_startup_s" in sweep:
            table.append(
                ("sweep", "sweep_bench.py/Ray start-up", "%.1f s" % sweep["ray_startup_s"], "-", "")
            )
    except (RuntimeError, OSError, ValueError) as e:
        failures.append("sweep: %s" % e)

    order = {
        "single-track step": 0,
        "four-wheel step": 1,
        "Simulator step": 2,
        "getObserver": 3,
        "construction": 4,
        "batch": 5,
        "Python closed loop": 6,
        "Python arrays": 7,
        "Gymnasium env": 8,
        "sweep": 9,
        "other": 10,
    }
    table.sort(key=lambda r: order.get(r[0], 11))
    head = ("what", "benchmark", "CPU time per op", "sim/wall @Ts 0.04", "target")
    widths = [max(len(str(r[i])) for r in table + [head]) for i in range(len(head))]
    line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, head))
    print(line)
    print("-" * len(line))
    for r in table:
        print("  ".join("%-*s" % (w, c) for w, c in zip(widths, r)))
    for f in failures:
        sys.stderr.write("run_all.py: warning: %s\n" % f)
    return 1 if failures and not table else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
