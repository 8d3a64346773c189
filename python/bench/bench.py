#!/usr/bin/python3
"""The Python client beside the C++ client, against one server in one run:

- a walk of 100,000 records (16-byte keys, 100-byte data): db.items(),
  pipelined, against `vdb scan` (its output to /dev/null), over TCP and
  over the local socket, and the same walk made one call at a time in
  Python (window=1);
- the same records stored with put_many in transactions of 1,000, against
  `vdb load` of their dump (batches of 1,000, pipelined as well);
- the null call's round trip at one connection: the median of single
  calls, against `vdb ping`'s round trips in one `vdb shell`.

Everything but the one row goes over TCP (local="none", vdb --local none).

Each figure is the best of three rounds, the two clients taken in turn
(the walk one call at a time: one round). It
starts its own server (the build's varnholt_db_svc) on a temporary home;
run it isolated when another server may be registered:

    scripts/isolated.sh /usr/bin/python3 python/bench/bench.py [records]
"""

from __future__ import annotations

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tools"))

import varnholt_db  # noqa: E402
from testserver import Server  # noqa: E402

VDB = Path(os.environ.get("VDB_TOOL", ROOT / "build" / "tools" / "vdb" / "vdb"))
ROUNDS = 3
PINGS = 2000


def in_turn(py: Callable[[], float], cxx: Callable[[], float]) -> tuple[float, float]:
    """The least of ROUNDS figures of py() and of cxx(), taken in turn."""
    a, b = [], []
    for _ in range(ROUNDS):
        a.append(py())
        b.append(cxx())
    return min(a), min(b)


def timed(fn: Callable[[], object]) -> Callable[[], float]:
    """fn made into one that returns how long it took, in seconds."""

    def run() -> float:
        t = time.perf_counter()
        fn()
        return time.perf_counter() - t

    return run


def vdb(*args: str, stdin: str | None = None) -> str:
    run = subprocess.run(
        [str(VDB), "-q", "--local", "none", *args],
        input=stdin,
        capture_output=True,
        text=True,
        check=True,
    )
    return run.stdout


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        server = Server(Path(tmp), args=("--local", str(Path(tmp) / "rpc.sock")))
        server.start()
        try:
            run(n, Path(tmp))
        finally:
            server.stop()


def run(n: int, tmp: Path) -> None:
    records = [(b"user:%011d" % i, b"%0100d" % i) for i in range(n)]
    with varnholt_db.connect("127.0.0.1", home="default", local="none") as env:
        db = env.open("bench.db", create=True)

        def load() -> None:
            db.truncate()
            for at in range(0, n, 1000):
                with env.begin() as txn:
                    db.put_many(records[at : at + 1000], txn=txn)

        dump = tmp / "bench.dump"
        rows = []

        load()
        vdb("bench.db", "dump", "-o", str(dump))
        py_load, cxx_load = in_turn(
            timed(load), timed(lambda: vdb("bench.db", "load", "--truncate", "-f", str(dump)))
        )
        rows.append(("put_many, 1,000 a transaction", n / py_load, n / cxx_load))

        got = sum(1 for _ in db.items())
        assert got == n, got
        scan = [str(VDB), "--local", "none", "bench.db", "scan"]
        py_walk, cxx_walk = in_turn(
            timed(lambda: sum(1 for _ in db.items())),
            timed(lambda: subprocess.run(scan, stdout=subprocess.DEVNULL, check=True)),
        )
        py_walk1 = timed(lambda: sum(1 for _ in db.items(window=1)))()
        rows.append(("walk, pipelined (window 64)", n / py_walk, n / cxx_walk))
        rows.append(("walk, one call at a time", n / py_walk1, 0.0))
        sock = str(tmp / "rpc.sock")
        with varnholt_db.connect("unix:" + sock, home="default") as lenv:
            ldb = lenv.open("bench.db")
            scan_local = [str(VDB), "-H", "unix:" + sock, "bench.db", "scan"]
            py_local, cxx_local = in_turn(
                timed(lambda: sum(1 for _ in ldb.items())),
                timed(lambda: subprocess.run(scan_local, stdout=subprocess.DEVNULL, check=True)),
            )
        rows.append(("walk over the local socket", n / py_local, n / cxx_local))

        conn = env.connection

        def py_pings() -> float:
            rtts = []
            for _ in range(PINGS):
                t = time.perf_counter()
                conn.null()
                rtts.append(time.perf_counter() - t)
            return statistics.median(rtts)

        def cxx_pings() -> float:
            out = vdb("shell", stdin="ping\n" * PINGS)
            rtts = [float(ms) / 1000 for ms in re.findall(r"ping \S+: ([0-9.]+) ms", out)]
            assert len(rtts) == PINGS, out[:200]
            return statistics.median(rtts)

        py_null, cxx_null = in_turn(py_pings, cxx_pings)

    print(
        f"{n} records of 16-byte keys and 100-byte data, one server, load average {os.getloadavg()[0]:.1f}"
    )
    print(f"{'':44} {'Python':>12} {'C++ (vdb)':>12} {'Python/C++':>11}")
    for what, py, cxx in rows:
        ratio = f"{py / cxx:11.2f}" if cxx else f"{'':11}"
        cx = f"{cxx:12,.0f}" if cxx else f"{'':12}"
        print(f"{what + ' (records/s)':44} {py:12,.0f} {cx} {ratio}")
    print(
        f"{'null call, median (us)':44} {py_null * 1e6:12.1f} {cxx_null * 1e6:12.1f} {py_null / cxx_null:11.2f}"
    )


if __name__ == "__main__":
    main()
