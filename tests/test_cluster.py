"""The Dask path across hosts: a scheduler and two workers, each in a network
namespace of its own joined to a bridge, and the client in this namespace,
the files on the shared file system. Needs root and ``ip netns``.

Every client runs in a child interpreter with a timeout, so a client that
hangs on a cut link fails one named case. The processes of a cluster are
ended by their ids, and the namespaces and the bridge removed, whatever the
outcome.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import _korvane as k
from children import child_env
from samples import make_scan

pytest.importorskip("distributed")

from test_dask import assert_same_files, read_all, write_scans  # noqa: E402

pytestmark = pytest.mark.slow  # clusters across network namespaces

PID = os.getpid()
DASK = pathlib.Path(sys.executable).parent / "dask"  # the command line of this environment
WORKERS = ("worker0", "worker1")
CLIENT_TIMEOUT = 240  # seconds a child client may take, cut links included


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, timeout=30, check=check)


def unused_subnet():
    """10.231.x, with x derived from this process and not taken by any address here."""
    taken = run("ip", "-4", "-o", "addr").stdout
    for step in range(254):
        prefix = f"10.231.{(PID + step) % 254 + 1}"
        if f" {prefix}." not in taken:
            return prefix
    pytest.skip("every 10.231.x.0/24 subnet is taken on this machine")


class Hosts:
    """A bridge in this namespace and one namespace per host, each joined to
    the bridge by a veth pair; names carry this process's id, so parallel or
    leftover runs never collide."""

    def __init__(self):
        self.prefix = unused_subnet()
        self.bridge = f"kvb{PID}"
        self.netns = {}  # role -> (namespace, veth end on the bridge, address)

    def build(self, roles):
        run("ip", "link", "add", self.bridge, "type", "bridge")
        run("ip", "addr", "add", f"{self.prefix}.1/24", "dev", self.bridge)
        run("ip", "link", "set", self.bridge, "up")
        for i, role in enumerate(roles):
            netns, outside, inside = f"korvane-{PID}-{role}", f"kvh{PID}{i}", f"kvn{PID}{i}"
            run("ip", "netns", "add", netns)
            self.netns[role] = (netns, outside, f"{self.prefix}.{i + 2}")
            run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside, "netns", netns)
            run("ip", "link", "set", outside, "master", self.bridge, "up")
            run("ip", "-n", netns, "addr", "add", f"{self.prefix}.{i + 2}/24", "dev", inside)
            run("ip", "-n", netns, "link", "set", inside, "up")
            run("ip", "-n", netns, "link", "set", "lo", "up")

    def address(self, role):
        return self.netns[role][2]

    def link(self, role, state):
        run("ip", "link", "set", self.netns[role][1], state)

    def remove(self):
        # A namespace lives on while sockets of ended processes still hold
        # it (unsent data after a cut link), and its veth pair with it:
        # removing one end of the pair removes both now.
        for netns, outside, _ in self.netns.values():
            run("ip", "link", "del", outside, check=False)
            run("ip", "netns", "del", netns, check=False)
        run("ip", "link", "del", self.bridge, check=False)


@pytest.fixture(scope="module")
def hosts(request):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    if shutil.which("ip") is None or not DASK.exists():
        pytest.skip("needs the ip command and the dask command line")
    probe = f"korvane-{PID}-probe"
    tried = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True, timeout=30)
    if tried.returncode != 0:
        pytest.skip(f"network namespaces are unavailable here: {tried.stderr.strip()}")
    run("ip", "netns", "del", probe)
    built = Hosts()
    request.addfinalizer(built.remove)
    try:
        built.build(("scheduler",) + WORKERS)
    except subprocess.CalledProcessError as error:
        pytest.skip(f"cannot join namespaces by a bridge here: {' '.join(error.cmd)}: {error.stderr.strip()}")
    return built


class Cluster:
    """`dask scheduler` and two `dask worker` processes in the namespaces,
    bound to the namespaces' addresses; their output goes to logs in `folder`."""

    def __init__(self, hosts, folder, memory_limit):
        self.hosts, self.folder, self.memory_limit = hosts, folder, memory_limit
        self.processes = []
        # One cluster at a time uses the namespaces, so the usual port is free.
        self.address = f"tcp://{hosts.address('scheduler')}:8786"

    def start(self):
        host = self.hosts.address("scheduler")
        self.spawn("scheduler", "scheduler", "--host", host, "--port", "8786", "--no-dashboard")
        for role in WORKERS:
            self.spawn(role, "worker", self.address, "--host", self.hosts.address(role), "--nthreads", "1",
                       "--nworkers", "1", "--memory-limit", str(self.memory_limit), "--no-dashboard",
                       "--local-directory", str(self.folder / role), "--name", role)

    def spawn(self, role, *arguments):
        netns = self.hosts.netns[role][0]
        with open(self.folder / f"{role}.log", "w") as log:
            # A session of its own: the process id is also the group id, so
            # ending it ends the worker process its nanny started.
            self.processes.append(subprocess.Popen(["ip", "netns", "exec", netns, str(DASK), *arguments],
                                                   stdout=log, stderr=subprocess.STDOUT,
                                                   env=dict(child_env(), DASK_TEMPORARY_DIRECTORY=str(self.folder)),
                                                   start_new_session=True))

    def stop(self):
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(timeout=30)

    def logs(self):
        return "".join(f"--- {role}\n" + (self.folder / f"{role}.log").read_text()[-3000:]
                       for role in ("scheduler",) + WORKERS)


@pytest.fixture
def start_cluster(hosts, tmp_path_factory):
    """Starts clusters that end with the test, links restored."""
    started = []

    def start(memory_limit="2GB"):
        cluster = Cluster(hosts, tmp_path_factory.mktemp("cluster"), memory_limit)
        started.append(cluster)
        cluster.start()
        return cluster

    yield start
    for cluster in started:
        cluster.stop()
    for role in ("scheduler",) + WORKERS:
        hosts.link(role, "up")


# ---------------------------------------------------------------- clients

CONNECT = """
import json, os, resource, sys, time
import numpy as np
import distributed
import korvane.dask as kd

args = json.loads(sys.argv[1])
client = distributed.Client(args["scheduler"], timeout="30s")
client.wait_for_workers(2, timeout=120)

def workers():
    return {address: (info["host"], info["nanny"], info["memory_limit"])
            for address, info in client.scheduler_info(n_workers=-1)["workers"].items()}

def report(**values):
    print(json.dumps(values), flush=True)

def started():
    # The test cuts a link a little after this.
    open(args["started"], "w").close()
"""


def run_client(code, cluster, timeout=CLIENT_TIMEOUT, **args):
    """Runs a client in a child interpreter; returns its report (the JSON of its last line)."""
    child = subprocess.run([sys.executable, "-c", CONNECT + textwrap.dedent(code), json.dumps(args)],
                           env=child_env(), capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, f"client failed:\n{child.stdout}\n{child.stderr}\n{cluster.logs()}"
    return json.loads(child.stdout.strip().splitlines()[-1])


def run_client_and_cut(code, cluster, role, folder, ready=lambda: True, timeout=CLIENT_TIMEOUT, **args):
    """Runs a client and cuts `role`'s link a second after the client started
    its work and `ready()` holds."""
    marker = folder / "started"
    command = [sys.executable, "-c", CONNECT + textwrap.dedent(code), json.dumps(dict(args, started=str(marker)))]
    child = subprocess.Popen(command, env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + timeout
        while not (marker.exists() and ready()) and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1.0)
        cluster.hosts.link(role, "down")
        stdout, stderr = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert marker.exists() and child.returncode == 0, f"client failed:\n{stdout}\n{stderr}\n{cluster.logs()}"
    return json.loads(stdout.strip().splitlines()[-1])


def assert_on_the_namespaces(hosts, workers):
    """Workers and their nannies serve on the namespaces' own addresses, nowhere else."""
    ours = {hosts.address(role) for role in WORKERS}
    assert {host for host, _, _ in workers.values()} == ours
    for address, (_, nanny, _) in workers.items():
        assert address.split("//")[1].rsplit(":", 1)[0] in ours
        assert nanny.split("//")[1].rsplit(":", 1)[0] in ours


# ---------------------------------------------------------------- files

def scan_of_bursts(lines, cols, scanlen, seed):
    """Echo bursts in silence: large in memory, quick to write and to deflate."""
    data = np.zeros((lines * cols, scanlen), np.int8)
    start = 100 + 20 * seed
    data[:, start:start + 120] = np.random.default_rng(seed).integers(-100, 100, (lines * cols, 120), np.int8)
    return make_scan(lines, cols, scanlen, data=data, seed=seed)


@pytest.fixture(scope="module")
def small_set(tmp_path_factory):
    """Labeled scans of different lengths, so later cubes are padded."""
    folder = tmp_path_factory.mktemp("small")
    paths = write_scans(str(folder), [(12, 31, 300), (9, 17, 220), (14, 23, 300), (5, 8, 120)] * 2)
    serial = str(folder / "serial.h5samd")
    k.io.convert_h5sam_to_h5samd(paths, serial)
    return paths, serial


# 14 files of 20 MB of samples (280 MB in all, 1.1 GB as float32 rows); a
# few MB on disk.
BIG_FILES, BIG_SHAPE = 14, (100, 80, 2500)


@pytest.fixture(scope="module")
def big_set(tmp_path_factory):
    folder = tmp_path_factory.mktemp("big")
    paths = []
    for i in range(BIG_FILES):
        paths.append(str(folder / f"burst{i}.h5sam"))
        scan_of_bursts(*BIG_SHAPE, seed=i).to_h5sam(paths[-1])
    serial = str(folder / "serial.h5samd")
    k.io.convert_h5sam_to_h5samd(paths, serial)
    return paths, serial


def assert_same_stored_files(ours, theirs):
    """The two files hold the same datasets; X, too large to inflate twice
    here, is compared by its stored chunks: same layout, same filters, same
    bytes."""
    with h5py.File(ours, "r") as f, h5py.File(theirs, "r") as g:
        assert sorted(f) == sorted(g)
        for name in g:
            if name != "X":
                assert f[name].dtype == g[name].dtype, name
                np.testing.assert_array_equal(f[name][()], g[name][()], err_msg=name)
        a, b = f["X"], g["X"]
        assert (a.shape, a.dtype, a.chunks, a.compression, a.compression_opts) == \
            (b.shape, b.dtype, b.chunks, b.compression, b.compression_opts)
        assert a.id.get_num_chunks() == b.id.get_num_chunks()
        for i in range(b.id.get_num_chunks()):
            offset = b.id.get_chunk_info(i).chunk_offset
            assert a.id.read_direct_chunk(offset) == b.id.read_direct_chunk(offset), offset


def input_bytes(paths):
    total = 0
    for path in paths:
        with h5py.File(path, "r") as f:
            total += f["data"].size * f["data"].dtype.itemsize
    return total


# ---------------------------------------------------------------- checks

SERIAL_RESULTS = """
def summary(scan):
    return scan.data.astype(np.int64).sum(axis=1).tolist(), distributed.get_worker().address

start = time.perf_counter()
kd.convert(args["paths"], args["output"])
X = kd.from_h5samd(args["output"], rows_per_chunk=200).X  # blocks for both workers
# Sums in float64 of integer-valued rows are exact in any order, so they must
# equal NumPy's to the bit.
reductions = client.compute([X.sum(axis=0, dtype=np.float64), X.max(axis=1), X.min(axis=0),
                             (X * X).sum(dtype=np.float64)])
np.savez(args["reductions"], *[future.result(timeout=120) for future in reductions])
mapped = kd.map_scans(summary, args["paths"])
report(mapped=mapped, workers=workers(), seconds=time.perf_counter() - start)
"""


def test_convert_reductions_and_map_scans_give_the_serial_results(start_cluster, small_set, tmp_path,
                                                                  record_property):
    paths, serial = small_set
    cluster = start_cluster()
    out, reductions = tmp_path / "ours.h5samd", tmp_path / "reductions.npz"
    report = run_client(SERIAL_RESULTS, cluster, scheduler=cluster.address, paths=paths, output=str(out),
                        reductions=str(reductions))
    figures = f"convert, four reductions and map_scans of {len(paths)} files in {report['seconds']:.1f} s"
    print(figures)
    record_property("figures", figures)
    assert_on_the_namespaces(cluster.hosts, report["workers"])
    assert_same_files(str(out), serial)
    X = k.SAMDataset.load(serial).X
    expected = [X.sum(axis=0, dtype=np.float64), X.max(axis=1), X.min(axis=0), (X * X).sum(dtype=np.float64)]
    with np.load(reductions) as got:
        for i, value in enumerate(expected):
            np.testing.assert_array_equal(got[f"arr_{i}"], value)
            assert got[f"arr_{i}"].dtype == value.dtype
    assert [sums for sums, _ in report["mapped"]] == [
        k.SAMScan.from_file(p).data.astype(np.int64).sum(axis=1).tolist() for p in paths]
    assert {worker for _, worker in report["mapped"]} <= set(report["workers"])


STREAMING = """
def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

before, idle = workers(), client.run(rss)
start = time.perf_counter()
kd.convert(args["paths"], args["output"])
elapsed = time.perf_counter() - start
report(before=before, after=workers(), idle=idle, peaks=client.run(peak_rss), seconds=elapsed)
"""


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ,
                    reason="the sanitizer's shadow memory counts in the workers' memory")
def test_a_memory_limit_below_the_input_size(start_cluster, big_set, tmp_path, record_property):
    paths, serial = big_set
    limit = 256 * 2**20
    total = input_bytes(paths)
    assert total > limit
    cluster = start_cluster(memory_limit=limit)
    out = tmp_path / "ours.h5samd"
    report = run_client(STREAMING, cluster, scheduler=cluster.address, paths=paths, output=str(out))
    assert_on_the_namespaces(cluster.hosts, report["before"])
    assert {limit} == {memory for _, _, memory in report["before"].values()}
    # The same two workers: none was paused for good, ended or restarted by its nanny.
    assert report["after"] == report["before"]
    assert_same_stored_files(str(out), serial)
    peaks, idle = sorted(report["peaks"].values()), sorted(report["idle"].values())
    figures = (f"memory limit {limit / 2**20:.0f} MiB per worker, input {total / 2**20:.0f} MiB: "
               f"converted in {report['seconds']:.1f} s, workers at {idle[0] / 2**20:.0f} and "
               f"{idle[1] / 2**20:.0f} MiB before, peaks {peaks[0] / 2**20:.0f} and {peaks[1] / 2**20:.0f} MiB")
    print(figures)
    record_property("figures", figures)
    assert peaks[-1] < limit


LOGGED_CONVERT = """
def logged(scan):
    # One line per call, appended at once: the worker that prepared a file.
    with open(args["log"], "a") as log:
        log.write(distributed.get_worker().name + "\\n")

start = time.perf_counter()
started()
kd.convert(args["paths"], args["output"], prepare=logged)
elapsed = time.perf_counter() - start
report(seconds=elapsed, after=workers())
"""


def test_a_worker_cut_off_mid_run(start_cluster, big_set, tmp_path, record_property):
    paths, serial = big_set
    cluster = start_cluster()
    out, log = tmp_path / "ours.h5samd", tmp_path / "prepared.log"
    # Cut once worker0 is busy, so it holds work that must run again.
    report = run_client_and_cut(LOGGED_CONVERT, cluster, "worker0", tmp_path,
                                ready=lambda: log.exists() and "worker0" in log.read_text(),
                                scheduler=cluster.address, paths=paths, output=str(out), log=str(log))
    figures = f"one worker cut off a second into the run: converted in {report['seconds']:.1f} s"
    print(figures)
    record_property("figures", figures)
    assert_same_stored_files(str(out), serial)
    # The cut worker was let go, and a task it held ran again on the other.
    assert {host for host, _, _ in report["after"].values()} == {cluster.hosts.address("worker1")}
    calls = log.read_text().split()
    assert set(calls) == set(WORKERS)
    assert len(calls) > 2 * len(paths)  # each file is prepared once per pass when nothing fails


CUT_OFF_CONVERT = """
start = time.perf_counter()
started()
try:
    kd.convert(args["paths"], args["output"])
except Exception as error:
    report(error=type(error).__name__, message=str(error), seconds=time.perf_counter() - start)
else:
    report(error=None, seconds=time.perf_counter() - start)
"""


def test_the_scheduler_cut_off_mid_run(start_cluster, big_set, small_set, tmp_path, record_property):
    paths, _ = big_set
    cluster = start_cluster()
    out = tmp_path / "pool.h5samd"
    k.io.convert_h5sam_to_h5samd(small_set[0], str(out))
    before = read_all(str(out))
    report = run_client_and_cut(CUT_OFF_CONVERT, cluster, "scheduler", tmp_path, scheduler=cluster.address,
                                paths=paths, output=str(out))
    figures = f"scheduler cut off a second into the run: {report['error']} after {report['seconds']:.1f} s"
    print(figures)
    record_property("figures", figures)
    # The client learns it lost the scheduler while waiting for results, or,
    # on a loaded machine, while still sending work: an error either way.
    assert report["error"] in ("FutureCancelledError", "CommClosedError"), report
    if report["error"] == "FutureCancelledError":
        assert "Client lost the connection to the scheduler" in report["message"], report
    assert sorted(p.name for p in tmp_path.iterdir() if ".tmp-" in p.name) == []
    after = read_all(str(out))
    assert sorted(after) == sorted(before)
    for name in before:
        np.testing.assert_array_equal(after[name], before[name])
