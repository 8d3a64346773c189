"""The test session's server (python/tools/testserver.py) on temporary
homes: "default", and "ro", which the access rules give read-only. The
tests expect a port mapper of their own (ctest runs them through
scripts/isolated.sh), since the server registers program 351457 there."""

from __future__ import annotations

import os
import shutil
import subprocess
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


# The test's certificates: two CAs, the server's (for localhost and
# 127.0.0.1) and a client's signed by the first, and a client's by the second.
CERTS = """set -e
ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'
for ca in ca ca2; do openssl req -x509 $ec -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca; done
mk() {
  openssl req $ec -keyout $1.key -out $1.csr -subj "/CN=$1"
  echo "subjectAltName=$2" > $1.ext
  openssl x509 -req -in $1.csr -CA $3.pem -CAkey $3.key -CAcreateserial -days 2 -extfile $1.ext -out $1.pem
}
mk server DNS:localhost,IP:127.0.0.1 ca
mk alice DNS:alice.example ca
mk mallory DNS:alice.example ca2
"""


@pytest.fixture(scope="session")
def certs(tmp_path_factory: pytest.TempPathFactory) -> Path | None:
    """The directory of the certificates, or None without openssl."""
    if shutil.which("openssl") is None:
        return None
    d = tmp_path_factory.mktemp("certs")
    subprocess.run(["sh", "-c", CERTS], cwd=d, check=True, capture_output=True)
    return d


@pytest.fixture(scope="session")
def server(tmp_path_factory: pytest.TempPathFactory, certs: Path | None) -> Iterator[Server]:
    """The server: TCP, its local socket at server.base/rpc.sock, and TLS
    with the test's certificates (when openssl made them). The homes:
    default for everyone, ro read-only for everyone, mine for this uid
    alone (over the local socket), byname for the client certificate of alice.example."""
    base = tmp_path_factory.mktemp("homes")
    rules = f"mine uid:{os.getuid()} rw\nbyname cert:alice.example rw\nro * ro\ndefault * rw\n"
    (base / "access").write_text(rules)
    args = [
        "--access",
        str(base / "access"),
        "-t",
        "60",
        "-T",
        "120",
        "--local",
        str(base / "rpc.sock"),
    ]
    if certs is not None:
        args += ["--tls-cert", str(certs / "server.pem"), "--tls-key", str(certs / "server.key")]
        args += ["--tls-ca", str(certs / "ca.pem")]
    s = Server(base, ("default", "ro", "mine", "byname"), tuple(args))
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
