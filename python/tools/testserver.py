"""A server of the build for the Python client's tests and benchmark:
varnholt_db_svc started with -v on homes under a directory, waited for by
its ready line and then by its registration with the port mapper (which
follows that line at once, on a port that takes connections). Not part of the package.

The binary is $VDB_SERVER, else build/varnholt_db_svc of this tree. The
server registers program 351457 with the machine's port mapper, so run
under scripts/isolated.sh where another server may be registered.
"""

from __future__ import annotations

import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import IO

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import varnholt_db  # noqa: E402
from varnholt_db import _transport  # noqa: E402

START_SECONDS = 30.0


def _read_away(stream: IO[str]) -> None:
    for _ in stream:
        pass


class ServerError(Exception):
    """The server did not start, or did not get ready in time."""


class Server:
    """One server process on the homes named homes under base; args are
    further options (e.g. an access file)."""

    def __init__(
        self, base: Path, homes: tuple[str, ...] = ("default",), args: tuple[str, ...] = ()
    ):
        self.base = base
        self.homes = homes
        self.args = args
        self.binary = Path(os.environ.get("VDB_SERVER", ROOT / "build" / "varnholt_db_svc"))
        self.proc: subprocess.Popen[str] | None = None
        for home in homes:
            (base / home).mkdir(parents=True, exist_ok=True)

    def start(self) -> None:
        """Starts the server and returns once it is registered; ServerError
        (the server's output in its text) when it ends or is not ready in
        30 seconds."""
        if not self.binary.exists():
            raise ServerError(f"no server binary at {self.binary}: build first (or set VDB_SERVER)")
        cmd = [str(self.binary), "-v", *self.args]
        for home in self.homes:
            cmd += ["-h", str(self.base / home)]
        self.proc = subprocess.Popen(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.base
        )
        out = self.proc.stdout
        assert out is not None
        deadline = time.monotonic() + START_SECONDS
        seen: list[str] = []
        while True:
            ready, _, _ = select.select([out], [], [], max(deadline - time.monotonic(), 0))
            line = out.readline() if ready else ""
            if not line:
                self.stop()
                why = "ended at start-up" if ready else "did not get ready"
                raise ServerError(f"the server {why}: {''.join(seen)}")
            seen.append(line)
            if "Ready to receive requests" in line:
                break
        # The port mapper may still hold the registration of a server that
        # was killed: the port must take a connection too.
        while True:
            try:
                socket.create_connection(
                    ("127.0.0.1", _transport.getport("127.0.0.1", 2.0)), 2.0
                ).close()
                break
            except (varnholt_db.TransportError, OSError) as e:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    raise ServerError(
                        f"the server did not register with the port mapper: {e}"
                    ) from None
                time.sleep(0.01)
        # The rest of its output is read away, so that it never waits on the pipe.
        threading.Thread(target=_read_away, args=(out,), daemon=True).start()

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def kill(self) -> None:
        """Ends the server at once (SIGKILL), as a crash would."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.proc = None

    def stop(self) -> None:
        """Stops the server cleanly (SIGTERM), or kills it after 20 seconds."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc = None
