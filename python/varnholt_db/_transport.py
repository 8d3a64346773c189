"""How a connection reaches the server, and how it knows that it reached the
right one, as the C++ client's transports do:

  local  an AF_UNIX stream socket ("unix:PATH" as the host, or the default
         socket when the host names this machine and the socket is there);
         the server must run as root or as server_uid, which the kernel's
         credentials of the socket tell; calls carry AUTH_SYS with the
         process's own uid and groups, which the server checks against the
         same credentials.
  tls    TCP through the port mapper, then the probe (a null call with the
         AUTH_TLS credential, which the server answers "STARTTLS"), then the
         TLS handshake on the same connection (Python's ssl module): no call
         goes out before the server's certificate verified for the host
         given, so a stranger registered under the program sees the probe
         and nothing else.
  tcp    TCP to the port that the host's port mapper names (or to port=).

open_transport() makes the socket; every wait in it is bounded by the
timeout. It raises TransportError when no connection can be made.
"""

from __future__ import annotations

import errno
import os
import socket
import ssl
import stat
import struct
from dataclasses import dataclass
from typing import Any

from . import _xdr
from .errors import TransportError

DEFAULT_LOCAL_SOCKET = "/run/varnholt-db/rpc.sock"
"""The socket that a server on this machine listens on by default."""

_THIS_MACHINE = ("localhost", "127.0.0.1", "::1")
_LAST = 0x80000000
_AUTH_SYS = 1
_AUTH_TLS = 7
# A reply that agrees to start TLS, after its xid: REPLY, MSG_ACCEPTED, an
# AUTH_NONE verifier holding "STARTTLS", SUCCESS.
_STARTTLS = struct.pack(">IIII", 1, 0, 0, 8) + b"STARTTLS" + struct.pack(">I", 0)

# The AUTH_NONE credential and verifier of every call over TCP.
AUTH_NONE = bytes(16)


@dataclass
class Transport:
    """A connected socket, the transport's name (local, tls, tcp), the
    credential and verifier its calls carry, and the port (0: local)."""

    sock: socket.socket
    kind: str
    auth: bytes
    port: int


def open_transport(
    host: str,
    port: int | None,
    timeout: float,
    *,
    local: str | None,
    tls: bool,
    tls_ca: str | None,
    tls_cert: str | None,
    tls_key: str | None,
    server_uid: int | None,
) -> Transport:
    """The socket to the server on host: "unix:PATH" is the local socket at
    PATH; for this machine's names (localhost, 127.0.0.1, ::1) without a
    port, the local socket when there is one (local, or the default; local
    "none": never); otherwise TCP, inside TLS with tls."""
    if host.startswith("unix:"):
        return _local(host[5:], timeout, server_uid)
    if host in _THIS_MACHINE and port is None and local != "none":
        path = local or DEFAULT_LOCAL_SOCKET
        if _is_socket(path):
            return _local(path, timeout, server_uid)
    if port is None:
        port = getport(host, timeout)
    sock = connect_tcp(host, port, timeout)
    if not tls:
        return Transport(sock, "tcp", AUTH_NONE, port)
    try:
        return Transport(
            _start_tls(sock, host, timeout, tls_ca, tls_cert, tls_key), "tls", AUTH_NONE, port
        )
    except BaseException:
        sock.close()
        raise


def _is_socket(path: str) -> bool:
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except OSError:
        return False


# ---- the local socket -------------------------------------------------------------


def _local(path: str, timeout: float, server_uid: int | None) -> Transport:
    what = f"unix:{path}"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
        # Whoever listens there must be the server: root, or the uid it was
        # said to run as.
        _, uid, _ = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
    except OSError as e:
        sock.close()
        raise TransportError(f"{what}: {e.strerror or e}", "connect") from None
    if uid != 0 and uid != server_uid:
        sock.close()
        also = f" nor uid {server_uid}" if server_uid is not None else ""
        raise TransportError(
            f"{what}: the server there runs as uid {uid}, not root{also}", "connect"
        )
    return Transport(sock, "local", auth_sys(), 0)


def auth_sys() -> bytes:
    """The AUTH_SYS credential of this process (its uid, gid and up to 16
    groups, the machine's name) and an AUTH_NONE verifier."""
    name = socket.gethostname().encode()[:255]
    groups = os.getgroups()[:16]
    body = struct.pack(">II", 0, len(name)) + name + bytes(-len(name) % 4)
    body += struct.pack(f">III{len(groups)}I", os.getuid(), os.getgid(), len(groups), *groups)
    return struct.pack(">II", _AUTH_SYS, len(body)) + body + bytes(8)


# ---- TCP and the port mapper ----------------------------------------------------------


def _resolve(host: str, port: int) -> list[Any]:
    try:
        return socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    except socket.gaierror as e:
        raise TransportError(f"{host}: unknown host ({e.strerror})", "connect") from None


def connect_tcp(host: str, port: int, timeout: float, what: str = "") -> socket.socket:
    """A TCP connection to port on host (its first address that answers)."""
    last: OSError | None = None
    for family, kind, proto, _, addr in _resolve(host, port):
        sock = socket.socket(family, kind, proto)
        sock.settimeout(timeout)
        try:
            sock.connect(addr)
        except OSError as e:
            sock.close()
            last = e
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock
    why = last.strerror if last is not None and last.strerror else str(last)
    raise TransportError(f"{what or f'{host} port {port}'}: {why}", "connect")


def getport(host: str, timeout: float) -> int:
    """The TCP port of program 351457 version 1 from host's port mapper
    (PMAPPROC_GETPORT, version 2, over TCP)."""
    sock = connect_tcp(host, 111, timeout, f"{host}: port mapper")
    try:
        xid = int.from_bytes(os.urandom(4), "big")
        head = struct.pack(">IIIIIIIIII", xid, 0, 2, 100000, 2, 3, 0, 0, 0, 0)
        args = struct.pack(">IIII", _xdr.PROGRAM, _xdr.VERSION, socket.IPPROTO_TCP, 0)
        rec = head + args
        sock.sendall(struct.pack(">I", _LAST | len(rec)) + rec)
        reply = read_record(sock, 1024)
    except OSError as e:
        raise TransportError(f"{host}: port mapper: {e.strerror or e}", "connect") from None
    finally:
        sock.close()
    if len(reply) < 28:
        raise TransportError(f"{host}: port mapper: a short reply", "connect")
    rxid, kind, stat_, _, vlen, accept, port = struct.unpack_from(">IIIIIII", reply, 0)
    if rxid != xid or kind != 1 or stat_ != 0 or vlen != 0 or accept != 0:
        raise TransportError(f"{host}: port mapper refused the look-up", "connect")
    if port == 0:
        raise TransportError(
            f"{host}: program {_xdr.PROGRAM} version 1 is not registered", "connect"
        )
    return int(port)


def read_record(sock: socket.socket, limit: int) -> bytes:
    """One whole record from a socket; OSError past limit bytes."""
    parts = []
    total = 0
    while True:
        (word,) = struct.unpack(">I", _recv_exactly(sock, 4))
        n = word & ~_LAST
        total += n
        if total > limit:
            raise OSError(errno.EMSGSIZE, "an answer too long")
        parts.append(_recv_exactly(sock, n))
        if word & _LAST:
            return b"".join(parts)


def _recv_exactly(sock: socket.socket, n: int) -> bytes:
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        k = sock.recv_into(view[got:])
        if k == 0:
            raise OSError(errno.ECONNRESET, "the connection closed")
        got += k
    return bytes(buf)


# ---- TLS --------------------------------------------------------------------------------


def _start_tls(
    sock: socket.socket,
    host: str,
    timeout: float,
    tls_ca: str | None,
    tls_cert: str | None,
    tls_key: str | None,
) -> ssl.SSLSocket:
    xid = int.from_bytes(os.urandom(4), "big")
    probe = struct.pack(
        ">IIIIIIIIIII", _LAST | 40, xid, 0, 2, _xdr.PROGRAM, _xdr.VERSION, 0, _AUTH_TLS, 0, 0, 0
    )
    try:
        sock.sendall(probe)
        # Every answer worth reading is short; a longer one is no STARTTLS.
        answer = read_record(sock, 400)
    except OSError as e:
        raise TransportError(
            f"{host}: no answer to the TLS probe ({e.strerror or e})", "connect"
        ) from None
    if answer != struct.pack(">I", xid) + _STARTTLS:
        raise TransportError(f"{host}: the server does not offer TLS", "connect")
    try:
        ctx = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=tls_ca)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if tls_cert:
            ctx.load_cert_chain(tls_cert, tls_key or None)
    except (OSError, ssl.SSLError) as e:
        raise TransportError(f"{tls_cert or tls_ca}: {e}", "connect") from None
    try:
        # The certificate is checked for host, a name or an address.
        return ctx.wrap_socket(sock, server_hostname=host)
    except ssl.SSLCertVerificationError as e:
        raise TransportError(
            f"{host}: the server's certificate does not verify: {e.verify_message}", "connect"
        ) from None
    except (OSError, ssl.SSLError) as e:
        raise TransportError(f"{host}: the TLS handshake failed: {e}", "connect") from None
