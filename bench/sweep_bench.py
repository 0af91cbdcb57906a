#!/usr/bin/env python3
"""Cost of the sweep machinery: 40 one-lap episodes on the oval, seeds 1..40.

    PYTHONPATH=build/py:python python3 bench/sweep_bench.py [--repeats 3] [--no-ray] [--json]

- overhead: CPU time of a sweep on 1 local worker (parent and worker) over the CPU time of the
  same episodes run one after another in a plain loop in this process (target <= 1.05);
- scaling: wall time on 1 local worker over 2 local workers (target >= 1.8);
- Ray: wall time on a two-CPU Ray head started here on 127.0.0.1 over 2 local workers (target
  <= 1.15); Ray's start-up (the head once; per sweep the connection and its workers) is measured
  on its own.
The local figures are taken first, before the head starts (its idle processes use CPU time);
then the head starts and Ray is measured against 2 local workers run beside it. In each part a
first round runs untimed; then every repeat runs each variant in turn. Each figure is the
median of the repeats, with their range; the load average before and after is printed, and the
share of its CPUs each sweep had (its episodes' CPU time over wall time x workers): on a machine
shared with other work, a share well below 1 means the figures measure the machine. Two shares
also give the scaling the sweep would show if the machine kept one speed through both runs
(2 x share of 2 workers / share of 1): the wall ratio is that times the ratio of the machine's
speeds in the two runs, which drifts by up to 1.6x from one run to the next here.
"""

import argparse
import csv
import json
import os
import resource
import secrets
import shutil
import signal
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
    # The share of its CPUs the sweep had: its episodes' CPU time over its wall time times its
    # workers. Well below 1, other programs had the cores, and the wall times show the machine.
    with open(out, newline="") as f:
        episodes_cpu = sum(float(r["cpu_time"]) for r in csv.DictReader(f))
    os.unlink(out)
    share = episodes_cpu / (outcome.wall * outcome.workers)
    return cpu, outcome.wall, outcome.startup, share


def _median(xs):
    return statistics.median(xs), min(xs), max(xs)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _RayHead:
    """A two-CPU Ray head on 127.0.0.1 for the run of the benchmark, stopped however it ends."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.short = "/tmp/vb%d" % os.getpid()
        self.env = None
        self.proc = None
        self.address = None
        self.start = 0.0

    def __enter__(self):
        os.symlink(self.tmp, self.short)
        # Ray's token authentication stays on, with a token of this run's own (ours and the head's).
        token = os.path.join(self.tmp, "auth_token")
        with open(token, "w") as f:
            f.write(secrets.token_hex(32))
        os.environ["RAY_AUTH_TOKEN_PATH"] = token
        env = dict(os.environ, RAY_USAGE_STATS_ENABLED="0")
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
        self.env = env
        port = _free_port()
        t0 = time.perf_counter()
        try:
            self._start(port)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.start = time.perf_counter() - t0
        self.address = "127.0.0.1:%d" % port
        return self

    def _start(self, port):
        # --block: this one process is the cluster; stopping it stops this cluster and no other
        # (`ray stop` would end every Ray cluster of the machine). It stays in this session: with
        # the kernel's autogroup scheduling a session of its own would get a share of a busy
        # machine of its own, and Ray would be measured against local workers with less CPU.
        log_path = os.path.join(self.tmp, "head.log")
        with open(log_path, "w") as log:
            self.proc = subprocess.Popen(
                [
                    "ray",
                    "start",
                    "--head",
                    "--node-ip-address=127.0.0.1",
                    "--port=%d" % port,
                    "--num-cpus=2",
                    "--include-dashboard=false",
                    "--disable-usage-stats",
                    "--temp-dir=%s" % self.short,
                    "--block",
                ],
                env=self.env,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        deadline = time.monotonic() + 300
        while True:
            with open(log_path) as f:
                text = f.read()
            if "Ray runtime started" in text:
                return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the Ray head did not start: %s" % text[-500:])
            time.sleep(0.1)

    def __exit__(self, *exc):
        proc = self.proc
        if proc is not None and proc.returncode is None:
            # The group is signalled only while its leader is unreaped, so its number cannot
            # belong to another; and only when the head leads a group of its own.
            pid = proc.pid
            leader = os.getpgid(pid) == pid
            proc.terminate()  # the head stops the processes of its node, then exits
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                    break
                time.sleep(0.1)
            if leader:
                os.killpg(pid, signal.SIGKILL)  # whatever of this cluster is left
            proc.wait()
        os.unlink(self.short)


def _load():
    return "%.2f %.2f %.2f" % os.getloadavg()


def measure_local(sweep, tmp, repeats):
    """Plain loop, 1 and 2 local workers, in turn per repeat, so a change of the machine's
    speed hits them alike. No Ray head runs meanwhile: its idle processes take CPU time of
    their own and would be measured as the local pool's."""
    runs = {k: [] for k in ("plain", "cpu1", "wall1", "wall2", "sh1", "sh2")}
    # Untimed first round: files and imports are warm afterwards.
    sweep_run(sweep, tmp, "local", 2)
    for _ in range(repeats):
        runs["plain"].append(plain_loop(sweep))
        c, w, _s, sh = sweep_run(sweep, tmp, "local", 1)
        runs["cpu1"].append(c)
        runs["wall1"].append(w)
        runs["sh1"].append(sh)
        _c, w, _s, sh = sweep_run(sweep, tmp, "local", 2)
        runs["wall2"].append(w)
        runs["sh2"].append(sh)
        print(
            "repeat %d: load %.2f; wall 1 local %.3f s (share %.2f), 2 local %.3f s (%.2f)"
            % (
                len(runs["wall1"]),
                os.getloadavg()[0],
                runs["wall1"][-1],
                runs["sh1"][-1],
                runs["wall2"][-1],
                runs["sh2"][-1],
            ),
            flush=True,
        )
    return {
        "plain_cpu_s": _median(runs["plain"]),
        "local1_cpu_s": _median(runs["cpu1"]),
        "overhead": _median([c / p for c, p in zip(runs["cpu1"], runs["plain"])]),
        "local1_wall_s": _median(runs["wall1"]),
        "local2_wall_s": _median(runs["wall2"]),
        "scaling": _median([a / b for a, b in zip(runs["wall1"], runs["wall2"])]),
        "local1_share": _median(runs["sh1"]),
        "local2_share": _median(runs["sh2"]),
        # The wall ratio over the episodes' CPU time ratio: the scaling had the machine run at
        # one speed through both sweeps (its speed changes by up to 1.6x between two runs).
        "scaling_same_speed": _median([2 * b / a for a, b in zip(runs["sh1"], runs["sh2"])]),
    }


def measure_ray(sweep, tmp, repeats, head):
    """Ray against 2 local workers, in turn per repeat, both beside the running head."""
    runs = {k: [] for k in ("wall2", "ray_wall", "ray_ready", "shr")}
    # Untimed first round: the first Ray job's workers are warm afterwards.
    sweep_run(sweep, tmp, "ray", None, head.address)
    for _ in range(repeats):
        _c, w, _s, _sh = sweep_run(sweep, tmp, "local", 2)
        runs["wall2"].append(w)
        _c, w, s, sh = sweep_run(sweep, tmp, "ray", None, head.address)
        runs["ray_wall"].append(w)
        runs["ray_ready"].append(s)
        runs["shr"].append(sh)
        print(
            "Ray repeat %d: load %.2f; wall 2 local %.3f s, Ray %.3f s (share %.2f)"
            % (
                len(runs["ray_wall"]),
                os.getloadavg()[0],
                runs["wall2"][-1],
                runs["ray_wall"][-1],
                runs["shr"][-1],
            ),
            flush=True,
        )
    return {
        "ray_head_s": _median([head.start]),
        "ray_startup_s": _median(runs["ray_ready"]),
        "ray_local2_wall_s": _median(runs["wall2"]),
        "ray_wall_s": _median(runs["ray_wall"]),
        "ray_share": _median(runs["shr"]),
        "ray_vs_local": _median([r / w for r, w in zip(runs["ray_wall"], runs["wall2"])]),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no-ray", action="store_true")
    ap.add_argument("--json", action="store_true", help="one JSON line of figures at the end")
    args = ap.parse_args(argv)
    from velora_lab.sweep import load_sweep

    tmp = tempfile.mkdtemp(prefix="velora-sweep-bench-")
    load = [_load()]
    try:
        sweep = load_sweep(_sweep_file(tmp, EPISODES))
        figures = measure_local(sweep, tmp, args.repeats)
        if not args.no_ray and sys.version_info >= (3, 10) and shutil.which("ray"):
            with _RayHead(tmp) as head:
                figures.update(measure_ray(sweep, tmp, args.repeats, head))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    load.append(_load())

    def show(name, key, unit="", target=""):
        m, lo, hi = figures[key]
        print("%-44s %8.3f%s  (%.3f .. %.3f)  %s" % (name, m, unit, lo, hi, target))

    print(
        "sweep of %d one-lap episodes, %d repeats: median (range); load %s before, %s after"
        % (EPISODES, args.repeats, load[0], load[1])
    )
    show("plain loop CPU", "plain_cpu_s", " s")
    show("1 local worker CPU (parent + worker)", "local1_cpu_s", " s")
    show("overhead: sweep CPU / plain CPU", "overhead", "x", "target <= 1.05")
    show("1 local worker wall", "local1_wall_s", " s")
    show("2 local workers wall", "local2_wall_s", " s")
    show("scaling: 1 worker / 2 workers wall", "scaling", "x", "target >= 1.8")
    show("share of its CPUs a sweep had: 1 local", "local1_share")
    show("  2 local", "local2_share")
    show("scaling at one speed: 2 x share2 / share1", "scaling_same_speed", "x")
    if "ray_wall_s" in figures:
        show("Ray head start (ray start, once)", "ray_head_s", " s")
        show("Ray start-up per sweep (connect + workers)", "ray_startup_s", " s")
        show("2 local workers wall, beside the head", "ray_local2_wall_s", " s")
        show("Ray 2 CPUs wall (start-up excluded)", "ray_wall_s", " s")
        show("Ray wall / 2 local workers wall", "ray_vs_local", "x", "target <= 1.15")
        show("  share of its CPUs the Ray sweep had", "ray_share")
    if args.json:
        print(json.dumps({k: v[0] for k, v in figures.items()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
