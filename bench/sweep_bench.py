#!/usr/bin/env python3
"""Cost of the sweep machinery: 40 one-lap episodes on the oval, seeds 1..40.

    PYTHONPATH=build/py:python python3 bench/sweep_bench.py [--repeats 3] [--no-ray] [--json]

- overhead: CPU time of a sweep on 1 local worker (parent and worker) over the CPU time of the
  same episodes run one after another in a plain loop in this process (target <= 1.05);
- scaling: wall time on 1 local worker over 2 local workers (target >= 1.8);
- Ray: wall time on a two-CPU Ray head started here on 127.0.0.1 over 2 local workers (target
  <= 1.15); Ray's start-up is measured on its own and a warm-up sweep runs first.
Each figure is the median of the repeats, with their range.
"""

import argparse
import json
import os
import resource
import secrets
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EPISODES = 40


def _sweep_file(tmp, seeds):
    path = os.path.join(tmp, "bench.json")
    with open(path, "w") as f:
        json.dump(
            {"tracks": ["oval"], "models": ["bicycle"], "seeds": seeds, "laps": 1}, f, indent=1
        )
    return path


def _children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def plain_loop(sweep):
    from velora_lab.sweep.episode import Payload, Worker

    worker = Worker(Payload("plain", sweep.configs, sweep.controller, sweep.laps, sweep.time_limit))
    start = time.process_time()
    rows = [worker.run(ep) for ep in sweep.episodes]
    cpu = time.process_time() - start
    assert all(r["status"] == "ok" for r in rows), [r["status"] for r in rows]
    return cpu


def sweep_run(sweep, tmp, backend, workers, address=None):
    from velora_lab.sweep import run_sweep

    out = os.path.join(tmp, "out-%s-%s.csv" % (backend, time.monotonic_ns()))
    cpu0, child0 = time.process_time(), _children_cpu()
    outcome = run_sweep(sweep, out, backend, workers, address, progress=False)
    cpu = time.process_time() - cpu0 + _children_cpu() - child0
    assert outcome.written == len(sweep.episodes) and outcome.failed == 0
    os.unlink(out)
    return cpu, outcome.wall, outcome.startup


def _median(xs):
    return statistics.median(xs), min(xs), max(xs)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no-ray", action="store_true")
    ap.add_argument("--json", action="store_true", help="one JSON line of figures at the end")
    args = ap.parse_args(argv)
    from velora_lab.sweep import load_sweep

    tmp = tempfile.mkdtemp(prefix="velora-sweep-bench-")
    figures = {}
    try:
        sweep = load_sweep(_sweep_file(tmp, EPISODES))
        plain, cpu1, wall1, wall2 = [], [], [], []
        for _ in range(args.repeats):
            plain.append(plain_loop(sweep))
            c, w, _s = sweep_run(sweep, tmp, "local", 1)
            cpu1.append(c)
            wall1.append(w)
            wall2.append(sweep_run(sweep, tmp, "local", 2)[1])
        overhead = [c / p for c, p in zip(cpu1, plain)]
        scaling = [a / b for a, b in zip(wall1, wall2)]
        figures["plain_cpu_s"] = _median(plain)
        figures["local1_cpu_s"] = _median(cpu1)
        figures["overhead"] = _median(overhead)
        figures["local1_wall_s"] = _median(wall1)
        figures["local2_wall_s"] = _median(wall2)
        figures["scaling"] = _median(scaling)
        if not args.no_ray and sys.version_info >= (3, 10) and shutil.which("ray"):
            figures.update(_ray(sweep, tmp, wall2, args.repeats))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    def show(name, key, unit="", target=""):
        m, lo, hi = figures[key]
        print("%-40s %8.3f%s  (%.3f .. %.3f)  %s" % (name, m, unit, lo, hi, target))

    print("sweep of %d one-lap episodes, %d repeats: median (range)" % (EPISODES, args.repeats))
    show("plain loop CPU", "plain_cpu_s", " s")
    show("1 local worker CPU (parent + worker)", "local1_cpu_s", " s")
    show("overhead: sweep CPU / plain CPU", "overhead", "x", "target <= 1.05")
    show("1 local worker wall", "local1_wall_s", " s")
    show("2 local workers wall", "local2_wall_s", " s")
    show("scaling: 1 worker / 2 workers wall", "scaling", "x", "target >= 1.8")
    if "ray_wall_s" in figures:
        show("Ray start-up (ray start + connect)", "ray_startup_s", " s")
        show("Ray 2 CPUs wall", "ray_wall_s", " s")
        show("Ray wall / 2 local workers wall", "ray_vs_local", "x", "target <= 1.15")
    if args.json:
        print(json.dumps({k: v[0] for k, v in figures.items()}))
    return 0


def _ray(sweep, tmp, wall2, repeats):
    port = _free_port()
    short = "/tmp/vb%d" % os.getpid()
    os.symlink(tmp, short)
    # Ray's token authentication stays on, with a token of this run's own (ours and the head's).
    token = os.path.join(tmp, "auth_token")
    with open(token, "w") as f:
        f.write(secrets.token_hex(32))
    os.environ["RAY_AUTH_TOKEN_PATH"] = token
    env = dict(os.environ, RAY_USAGE_STATS_ENABLED="0")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    t0 = time.perf_counter()
    try:
        subprocess.run(
            [
                "ray",
                "start",
                "--head",
                "--node-ip-address=127.0.0.1",
                "--port=%d" % port,
                "--num-cpus=2",
                "--include-dashboard=false",
                "--disable-usage-stats",
                "--temp-dir=%s" % short,
            ],
            env=env,
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=300,
        )
        address = "127.0.0.1:%d" % port
        head = time.perf_counter() - t0
        from velora_lab.sweep import load_sweep

        warm = load_sweep(_sweep_file(os.path.join(tmp), 4))
        startup = [head + sweep_run(warm, tmp, "ray", None, address)[2]]
        walls, ratio = [], []
        for i in range(repeats):
            _c, w, s = sweep_run(sweep, tmp, "ray", None, address)
            walls.append(w)
            ratio.append(w / wall2[i])
            startup.append(s)
        return {
            "ray_startup_s": _median([startup[0]]),
            "ray_connect_s": _median(startup[1:]),
            "ray_wall_s": _median(walls),
            "ray_vs_local": _median(ratio),
        }
    finally:
        subprocess.run(
            ["ray", "stop", "--force"],
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=300,
        )
        os.unlink(short)


if __name__ == "__main__":
    sys.exit(main())
