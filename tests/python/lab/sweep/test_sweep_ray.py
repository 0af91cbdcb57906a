"""Sweeps on a real Ray cluster, started on loopback by this module and stopped after it."""

import os
import secrets
import signal
import socket
import subprocess
import sys
import time

import pytest

if sys.version_info < (3, 10):
    pytest.skip("Ray needs CPython 3.10 or newer", allow_module_level=True)
if "asan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip(
        "Ray's own programs do not run under the sanitizer preload", allow_module_level=True
    )
pytest.importorskip("ray", reason="Ray is not installed (the extra ray)")

# Each test starts and stops Ray processes: minutes, not seconds.
pytestmark = pytest.mark.slow

from sweep_support import SMALL, comparable, read, write_sweep  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RAY = os.path.join(os.path.dirname(sys.executable), "ray")
TIMEOUT = 300


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _env(token):
    env = dict(os.environ)
    # Ray's token authentication stays on, with a token of this test's own.
    env["RAY_AUTH_TOKEN_PATH"] = token
    # The cluster's workers import velora, velora_lab and the test controllers as this process does.
    paths = [p for p in sys.path if p and os.path.isdir(p)]
    env["PYTHONPATH"] = os.pathsep.join([HERE] + paths)
    env["RAY_USAGE_STATS_ENABLED"] = "0"
    return env


def _start_head(cmd, env, log_path):
    """``ray start --head ... --block`` in a session of its own, once its node is up. Stopping
    that one process stops this cluster and no other: ``ray stop`` would end every Ray cluster
    of the machine, also those of other test runs."""
    with open(log_path, "w") as log:
        proc = subprocess.Popen(
            cmd + ["--block"], env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
        )
    deadline = time.monotonic() + TIMEOUT
    while True:
        with open(log_path) as f:
            text = f.read()
        if "Ray runtime started" in text:
            return proc
        if proc.poll() is not None or time.monotonic() > deadline:
            _stop_head(proc)
            pytest.fail("the Ray head did not start:\n" + text[-2000:])
        time.sleep(0.1)


def _stop_head(proc):
    """Ends the head and, should any be left, the other processes of its process group. The group
    is only signalled while its leader is unreaped, so its number cannot belong to another."""
    if proc.returncode is not None:
        return  # it ended on its own; its node's processes share its fate
    pid = proc.pid
    leader = os.getpgid(pid) == pid
    proc.terminate()  # the head stops the processes of its node, then exits
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            break
        time.sleep(0.1)
    if leader:
        os.killpg(pid, signal.SIGKILL)
    proc.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """(address, environment) of a two-CPU Ray head on 127.0.0.1, stopped however tests end."""
    if not os.path.exists(RAY):
        pytest.skip("no ray command beside %s" % sys.executable)
    temp = tmp_path_factory.mktemp("ray")
    token = str(temp / "auth_token")
    with open(token, "w") as f:
        f.write(secrets.token_hex(32))
    env = _env(token)
    # Ray's socket paths must stay short: a short name for the temporary directory.
    short = "/tmp/vr%d" % os.getpid()
    os.symlink(str(temp), short)
    port = _free_port()
    cmd = [
        RAY,
        "start",
        "--head",
        "--node-ip-address=127.0.0.1",
        "--port=%d" % port,
        "--num-cpus=2",
        "--include-dashboard=false",
        "--disable-usage-stats",
        "--temp-dir=%s" % short,
    ]
    try:
        proc = _start_head(cmd, env, str(temp / "head.log"))
        try:
            yield "127.0.0.1:%d" % port, env
        finally:
            _stop_head(proc)
    finally:
        os.unlink(short)


def _command(args):
    return [sys.executable, "-m", "velora_lab", "sweep"] + args


def test_ray_rows_equal_the_local_rows(tmp_path, cluster, small_rows):
    address, env = cluster
    path = write_sweep(tmp_path, SMALL)
    out = str(tmp_path / "ray.csv")
    proc = subprocess.run(
        _command([path, "--output", out, "--backend", "ray", "--address", address, "--no-plot"]),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=TIMEOUT,
    )
    assert proc.returncode == 0, proc.stderr
    assert "ray workers (Ray start-up" in proc.stdout
    assert "sweep: Ray ready in " in proc.stderr and " 2 CPUs" in proc.stderr
    assert comparable(read(out)) == comparable(small_rows)


def test_a_worker_per_cpu_is_ready_before_the_sweep_starts(tmp_path, cluster):
    address, env = cluster
    path = write_sweep(tmp_path, SMALL)
    code = (
        "import sys\n"
        "from velora_lab.sweep import load_sweep\n"
        "from velora_lab.sweep.episode import Payload\n"
        "from velora_lab.sweep.ray_backend import RayBackend\n"
        "s = load_sweep(sys.argv[1])\n"
        "p = Payload('t', s.configs, s.controller, s.laps, s.time_limit)\n"
        "b = RayBackend(p, None, sys.argv[2])\n"
        "print(b.workers, b.ready)\n"
        "b.close()\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code, path, address],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=TIMEOUT,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2", "2"]


def test_an_address_where_no_cluster_listens_is_one_line(tmp_path):
    path = write_sweep(tmp_path, SMALL)
    out = tmp_path / "r.csv"
    address = "127.0.0.1:%d" % _free_port()
    proc = subprocess.run(
        _command([path, "--output", str(out), "--backend", "ray", "--address", address]),
        env=_env(str(tmp_path / "no_token")),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=TIMEOUT,
    )
    assert proc.returncode == 2
    assert proc.stderr.startswith("velora sweep: error: cannot connect to Ray at %s" % address)
    assert len(proc.stderr.splitlines()) == 1
    assert not out.exists()


def test_a_killed_ray_worker_loses_and_repeats_nothing(tmp_path, cluster):
    address, env = cluster
    marker = str(tmp_path / "victim.pid")
    data = dict(SMALL, tracks=["oval"], models=["bicycle"], seeds=3, time_limit=4.0)
    data["controller"] = {
        "callable": "sweep_support:wait_to_be_killed",
        "params": {"marker": marker},
    }
    data["grid"] = {"driver": {"victim": [0, 1]}}
    path = write_sweep(tmp_path, data)
    out = str(tmp_path / "r.csv")
    proc = subprocess.Popen(
        _command([path, "--output", out, "--backend", "ray", "--address", address, "--no-plot"]),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    try:
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(marker) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert os.path.exists(marker), proc.communicate()
        with open(marker) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        _stdout, stderr = proc.communicate(timeout=TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, stderr
    rows = read(out)
    assert sorted((r["driver.victim"], r["seed"]) for r in rows) == [
        (v, s) for v in ("0", "1") for s in ("1", "2", "3")
    ]
    # The victim ran again on another worker and finished there.
    assert [r["status"] for r in rows] == ["timeout"] * 6


def _run_in_own_group(cmd, env, tmp_path):
    """Runs ``cmd`` in a session of its own; once it has ended, whatever it left running in its
    process group (a Ray it started) is stopped. The group is signalled while its leader is
    unreaped, so its number cannot belong to another."""
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with open(str(out), "w") as o, open(str(err), "w") as e:
        proc = subprocess.Popen(cmd, env=env, stdout=o, stderr=e, start_new_session=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        while os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    return proc.returncode, out.read_text(), err.read_text()


def test_without_an_address_a_private_ray_starts_whatever_the_machine_names(tmp_path):
    # A stale cluster address in the environment, where nothing listens: joining it would fail.
    token = tmp_path / "auth_token"
    token.write_text(secrets.token_hex(32))
    env = _env(str(token))
    env["RAY_ADDRESS"] = "127.0.0.1:%d" % _free_port()
    data = dict(SMALL, tracks=["oval"], models=["bicycle"], seeds=1, time_limit=3.0)
    data["controller"] = {"callable": "sweep_support:exiting"}
    data["grid"] = {"driver": {"how": [0, 1, 2]}}
    path = write_sweep(tmp_path, data)
    out = str(tmp_path / "r.csv")
    code, stdout, stderr = _run_in_own_group(
        _command([path, "--output", out, "--backend", "ray", "--workers", "1", "--no-plot"]),
        env,
        tmp_path,
    )
    assert code == 0, stderr
    assert "1 ray worker (Ray start-up" in stdout
    # A controller leaving its episode by sys.exit() or KeyboardInterrupt: that episode's row.
    got = {r["driver.how"]: (r["status"], r["message"]) for r in read(out)}
    assert got == {
        "0": ("timeout", ""),
        "1": ("error", "SystemExit: 3"),
        "2": ("error", "KeyboardInterrupt"),
    }
