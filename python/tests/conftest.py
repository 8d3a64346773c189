"""The test session's server (python/tools/testserver.py) on temporary
homes: "default", and "ro", which the access rules give read-only. The
tests expect a port mapper of their own (ctest runs them through
scripts/isolated.sh), since the server registers program 351457 there."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tools"))

import varnholt_db  # noqa: E402
from testserver import Server, ServerError  # noqa: E402

__all__ = ["ROOT", "Server"]


@pytest.fixture(scope="session")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    base = tmp_path_factory.mktemp("homes")
    (base / "access").write_text("ro * ro\n* * rw\n")
    s = Server(base, ("default", "ro"), ("--access", str(base / "access"), "-t", "60", "-T", "120"))
    try:
        s.start()
    except ServerError as e:
        pytest.exit(str(e), 1)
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
