"""The test session's server: the build's varnholt_db_svc started with -v on
temporary homes, waited for by its ready line and then by its registration
with the port mapper (it registers right after that line).

The homes: "default", and "ro", which the access rules give read-only. The
server binary is $VDB_SERVER, else build/varnholt_db_svc of this tree. The
tests expect a port mapper of their own (ctest runs them through
scripts/isolated.sh), since the server registers program 351457 there.
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import varnholt_db  # noqa: E402
from varnholt_db import _rpc  # noqa: E402

START_SECONDS = 30.0


class Server:
    """One server process on the homes under base."""

    def __init__(self, base: Path):
        self.base = base
        self.binary = Path(os.environ.get("VDB_SERVER", ROOT / "build" / "varnholt_db_svc"))
        self.proc: subprocess.Popen[str] | None = None
        for home in ("default", "ro"):
            (base / home).mkdir(parents=True, exist_ok=True)
        self.rules = base / "access"
        self.rules.write_text("ro * ro\n* * rw\n")

    def start(self) -> None:
        if not self.binary.exists():
            pytest.exit(f"no server binary at {self.binary}: build first (or set VDB_SERVER)", 1)
        args = [str(self.binary), "-v", "--access", str(self.rules), "-t", "60", "-T", "120"]
        for home in ("default", "ro"):
            args += ["-h", str(self.base / home)]
        self.proc = subprocess.Popen(
            args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.base
        )
        deadline = time.monotonic() + START_SECONDS
        seen = []
        assert self.proc.stdout is not None
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.stop()
                pytest.exit(f"the server did not get ready: {''.join(seen)}", 1)
            line = self.proc.stdout.readline()
            if not line:
                self.stop()
                pytest.exit(f"the server ended at start-up: {''.join(seen)}", 1)
            seen.append(line)
            if "Ready to receive requests" in line:
                break
        # The registration follows the ready line at once.
        while True:
            try:
                _rpc._getport("127.0.0.1", 2.0)
                break
            except varnholt_db.TransportError as e:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    pytest.exit(f"the server did not register with the port mapper: {e}", 1)
                time.sleep(0.01)
        # The rest of its output is drained, so that it never waits on the pipe.
        out = self.proc.stdout
        threading.Thread(target=lambda: [None for _ in out], daemon=True).start()

    def kill(self) -> None:
        """Ends the server at once (SIGKILL), as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None


@pytest.fixture(scope="session")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    s = Server(tmp_path_factory.mktemp("homes"))
    s.start()
    yield s
    s.stop()


@pytest.fixture
def env(server: Server) -> Iterator[varnholt_db.Env]:
    """An environment in the home "default" on a connection of its own."""
    with varnholt_db.connect("127.0.0.1", home="default", timeout=20) as e:
        yield e


_names = iter(range(1, 1 << 30))


@pytest.fixture
def name() -> str:
    """A database file name no other test uses."""
    return f"t{os.getpid()}_{next(_names)}.db"
