"""The local socket and RPC-with-TLS: each taken when asked for (and the
local socket only then), calls and pipelined walks through each, and the
refusals: a socket that is none, a certificate that does not verify for
the host or against the CA, a client certificate of another CA, and a
server that does not offer TLS, which sees the probe and nothing else."""

from __future__ import annotations

import socket
import struct
import threading
from pathlib import Path

import pytest

import varnholt_db as v
from conftest import Server


def _use(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    db.put_many((b"%04d" % i, b"x" * 50) for i in range(300))
    assert [k for k, _ in db.items()] == [b"%04d" % i for i in range(300)]
    assert db.get(b"0007") == b"x" * 50


def test_local_socket(server: Server, name: str) -> None:
    path = str(server.base / "rpc.sock")
    with v.connect("unix:" + path, home="default") as env:
        assert env.connection.transport == "local"
        _use(env, name)
    # This machine's names take it when it is given; a port or "none" do not.
    with v.connect("127.0.0.1", home="default", local=path) as env:
        assert env.connection.transport == "local"
    with v.connect("localhost", home="default", local="none") as env:
        assert env.connection.transport == "tcp"
    with v.connect("127.0.0.1", home="default", local=str(server.base / "missing")) as env:
        assert env.connection.transport == "tcp"
    with pytest.raises(v.TransportError):
        v.Connection("unix:" + str(server.base / "access"))
    # The calls carry this process's uid there (AUTH_SYS), and only there.
    with v.connect("unix:" + path, home="mine") as env:
        env.open(name, create=True).put(b"k", b"v")
    with pytest.raises(v.BadHome):
        v.connect("127.0.0.1", home="mine")


def _certs(certs: Path | None) -> Path:
    if certs is None:
        pytest.skip("openssl is not installed")
    return certs


def test_tls(server: Server, certs: Path | None, name: str) -> None:
    d = _certs(certs)
    ca = str(d / "ca.pem")
    for host in ("127.0.0.1", "localhost"):
        with v.connect(host, home="default", tls=True, tls_ca=ca, local="none") as env:
            assert env.connection.transport == "tls"
            _use(env, name + host)
    # The client certificate names the client: the home byname is alice's.
    with pytest.raises(v.BadHome):
        v.connect("127.0.0.1", home="byname", tls=True, tls_ca=ca)
    with v.connect(
        "127.0.0.1",
        home="byname",
        tls=True,
        tls_ca=ca,
        tls_cert=str(d / "alice.pem"),
        tls_key=str(d / "alice.key"),
    ) as env:
        env.connection.null()
    refused = [
        ({"host": "127.0.0.1", "tls_ca": str(d / "ca2.pem")}, "does not verify"),
        ({"host": "127.0.0.2", "tls_ca": ca}, "does not verify"),
        (
            {
                "host": "127.0.0.1",
                "tls_ca": ca,
                "tls_cert": str(d / "mallory.pem"),
                "tls_key": str(d / "mallory.key"),
            },
            "",
        ),
        ({"host": "127.0.0.1", "tls_ca": str(d / "nothing.pem")}, "nothing.pem"),
    ]
    for kw, text in refused:
        with pytest.raises(v.TransportError, match=text):
            conn = v.Connection(tls=True, local="none", **kw)  # type: ignore[arg-type]
            conn.null()


def test_tls_refused_by_a_server_without_it() -> None:
    # A stranger that answers the probe as a plain null call.
    listener = socket.create_server(("127.0.0.1", 0))
    got = bytearray()

    def serve() -> None:
        conn, _ = listener.accept()
        with conn:
            head = conn.recv(4)
            (mark,) = struct.unpack(">I", head)
            body = b""
            while len(body) < mark & 0x7FFFFFFF:
                body += conn.recv(4096)
            got.extend(head + body)
            xid = body[:4]
            conn.sendall(struct.pack(">I", 0x80000018) + xid + struct.pack(">IIIII", 1, 0, 0, 0, 0))
            conn.settimeout(1)
            try:
                while chunk := conn.recv(4096):
                    got.extend(chunk)
            except OSError:
                pass

    t = threading.Thread(target=serve)
    t.start()
    with pytest.raises(v.TransportError, match="does not offer TLS"):
        v.Connection("127.0.0.1", port=listener.getsockname()[1], tls=True)
    t.join()
    listener.close()
    # CALL, RPC 2, the program, its version, the null procedure, AUTH_TLS (7) of length 0.
    assert len(got) == 44
    assert struct.unpack(">IIIIIII", got[8:36]) == (0, 2, 351457, 1, 0, 7, 0)
