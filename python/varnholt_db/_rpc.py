"""One connection to program 351457 version 1 (over the transport that
_transport.py sets up): record marking, the call header, and calls in
flight.

Every call is a Call in the connection's queue, in the order sent; the
server answers one connection's calls in that order, so each reply record is
matched to the oldest call (and its transaction ID checked). send() only
queues a call's record; the records go out in one write when a reply is
awaited or when enough bytes wait. wait(call) reads replies until that
call's has come, keeping the results of the calls ahead of it in their Call
objects, so a walk whose calls are in flight survives any other call made
meanwhile on the connection. A call whose caller lost interest is marked
dropped; its reply is read and thrown away in turn.

A broken stream (the server gone, a timeout, a reply to another call, a
record past the bound) leaves it in an unknown state: the connection is
closed, every call in flight fails with TransportError, and so does every
later call. Every wait on the socket is bounded by the timeout.

A lock makes each send and wait whole, so that threads sharing a
connection do not mix their records; one thread at a time is the model.
"""

from __future__ import annotations

import collections
import os
import socket
import struct
import threading
import time
from typing import Any, Callable

from . import _xdr
from ._transport import AUTH_NONE, open_transport
from .errors import TransportError

_LAST = 0x80000000
_MARK = struct.Struct(">I")
# A call record's mark, then its header: xid, CALL (0), RPC version 2,
# program, version, procedure, then the credential and verifier (AUTH_NONE:
# flavor 0, length 0 each). Copies of one call take the mark and xid, then
# the rest.
_CALL = struct.Struct(">IIIIIIIIIII")
_CALL_HEAD = struct.Struct(">IIIIIII")  # up to the procedure, for another credential
_MARK_XID = struct.Struct(">II")
_CALL_TAIL = struct.Struct(">IIIII")
# xid, REPLY (1), MSG_ACCEPTED (0), verifier flavor and length, accept status.
_REPLY = struct.Struct(">IIIIII")
_FLUSH_AT = 64 * 1024
_READ = 256 * 1024
# A reply holds at most two items of the largest size and a few words.
_MAX_REPLY = 2 * _xdr.DB_SERVER_MAXITEM + 4096
# The largest call record the server assembles; a longer one closes the
# connection there, so it is refused here ahead of sending.
MAX_CALL = 64 * 1024 * 1024

_ACCEPT_TEXTS = {
    1: "program unavailable",
    2: "program version mismatch",
    3: "procedure unavailable",
    4: "server can't decode arguments",
    5: "remote system error",
}

Decoder = Callable[[bytes, int, int], Any]


class Call:
    """One call in flight: its transaction ID and reply decoder; after its
    reply, ``result`` (the decoded fields) or ``error``."""

    __slots__ = ("xid", "decode", "done", "result", "error", "bytes")

    def __init__(self, xid: int, decode: Decoder | None, nbytes: int):
        self.xid = xid
        self.decode = decode  # None: dropped, the reply is thrown away
        self.done = False
        self.result: Any = None
        self.error: TransportError | None = None
        self.bytes = nbytes


class Connection:
    """A connection to the server on host. Over TCP its port comes from the
    host's port mapper, or is port when given; inside TLS with tls (the
    server's certificate verified against tls_ca, or the system's trusted
    certificates, for host; tls_cert and tls_key: a client certificate).
    "unix:PATH" as the host, or local as the socket's path, is the server's
    local socket; for localhost, 127.0.0.1 and ::1 without a port it is
    taken when it is there (its default path DEFAULT_LOCAL_SOCKET; local
    "none": never), and the server there must run as root or server_uid.
    timeout (seconds) bounds each wait on the socket and the set-up;
    TransportError when no connection can be made. ``transport`` says which
    was taken: local, tls or tcp.

    Calls are made through the handles (Env, Db, Txn, Cursor); call() and
    null() are the raw layer beneath them."""

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int | None = None,
        *,
        timeout: float = 10.0,
        local: str | None = None,
        tls: bool = False,
        tls_ca: str | None = None,
        tls_cert: str | None = None,
        tls_key: str | None = None,
        server_uid: int | None = None,
    ):
        if not isinstance(host, str):
            raise TypeError("host must be a str")
        if port is not None and not (isinstance(port, int) and 0 < port < 65536):
            raise ValueError("port must be an int in 1..65535")
        if not timeout > 0:
            raise ValueError("timeout must be more than 0 seconds")
        self.host = host
        self.timeout = float(timeout)
        t = open_transport(
            host,
            port,
            self.timeout,
            local=local,
            tls=tls,
            tls_ca=tls_ca,
            tls_cert=tls_cert,
            tls_key=tls_key,
            server_uid=server_uid,
        )
        self._sock: socket.socket | None = t.sock
        self.transport = t.kind
        self.port = t.port
        # The credential and verifier of every call (AUTH_SYS on the local
        # socket, AUTH_NONE elsewhere).
        self._auth = t.auth
        self._closed_why = ""
        self._xid = int.from_bytes(os.urandom(4), "big")
        self._pending: collections.deque[Call] = collections.deque()
        self._out: list[bytes] = []
        self._out_bytes = 0
        self._buf = b""
        self._pos = 0
        self._rview = memoryview(bytearray(_READ))
        self._lock = threading.Lock()
        # Calls whose replies nobody waits for (a cursor's close from a
        # walk's clean-up), sent ahead of the next call.
        self._later: list[tuple[int, bytes]] = []

    # ---- life ----------------------------------------------------------------

    @property
    def connected(self) -> bool:
        """Whether the connection is open."""
        return self._sock is not None

    def close(self) -> None:
        """Writes what waits to be sent (best effort) and closes the
        connection. Handles the server still holds for this client are then
        ended by its timeouts (or at once with --end-on-disconnect)."""
        with self._lock:
            if self._sock is None:
                return
            try:
                if self._later:
                    self._send(*self._later.pop(), None)
                self._flush()
            except TransportError:
                pass
            self._broken("the connection is closed", close_only=True)

    def __enter__(self) -> Connection:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _broken(self, why: str, close_only: bool = False) -> TransportError:
        sock, self._sock = self._sock, None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass
        self._closed_why = why if not self._closed_why else self._closed_why
        err = TransportError(why)
        for call in self._pending:
            call.done = True
            call.error = err
        self._pending.clear()
        self._out = []
        self._out_bytes = 0
        self._buf = b""
        self._pos = 0
        return err

    # ---- calls ---------------------------------------------------------------

    def send(self, proc: int, args: bytes, decode: Decoder | None) -> Call:
        """Queues a call of proc with its encoded argument; decode turns the
        reply's results into the call's result (None: the reply is read
        and dropped). TransportError when the connection is closed or the
        record would pass the server's bound (nothing is sent then)."""
        with self._lock:
            return self._send(proc, args, decode)

    def send_later(self, proc: int, args: bytes) -> None:
        """Queues a call whose reply is dropped, to go out ahead of the
        next call; it takes no lock and makes no call, so that it is safe
        anywhere (a generator's clean-up run by the garbage collector)."""
        self._later.append((proc, args))

    def _send(self, proc: int, args: bytes, decode: Decoder | None) -> Call:
        if self._later:
            later, self._later = self._later, []
            for p, a in later:
                self._send(p, a, None)
        if self._sock is None:
            raise TransportError(f"not connected ({self._closed_why})")
        n = 24 + len(self._auth) + len(args)
        if n > MAX_CALL:
            raise ValueError(
                f"the call's record would be {n} bytes; the server takes records of at most {MAX_CALL}"
            )
        xid = self._xid = (self._xid + 1) & 0xFFFFFFFF
        if self._auth is AUTH_NONE:
            self._out.append(
                _CALL.pack(_LAST | n, xid, 0, 2, _xdr.PROGRAM, _xdr.VERSION, proc, 0, 0, 0, 0)
            )
        else:
            head = _CALL_HEAD.pack(_LAST | n, xid, 0, 2, _xdr.PROGRAM, _xdr.VERSION, proc)
            self._out.append(head + self._auth)
        self._out.append(args)
        self._out_bytes += n + 4
        call = Call(xid, decode, len(args))
        self._pending.append(call)
        if self._out_bytes >= _FLUSH_AT:
            self._flush()
        return call

    def _flush(self) -> None:
        if not self._out:
            return
        out, self._out = self._out, []
        self._out_bytes = 0
        sock = self._sock
        if sock is None:
            raise TransportError(f"not connected ({self._closed_why})")
        try:
            sock.sendall(b"".join(out) if len(out) > 1 else out[0])
        except socket.timeout:
            raise self._broken("timed out sending to the server") from None
        except OSError as e:
            raise self._broken(f"cannot send: {e.strerror or e}") from None

    def send_many(self, proc: int, args: bytes, decode: Decoder, count: int) -> list[Call]:
        """Queues count calls of proc with the same argument (a walk's
        steps): the first as send() does, the others from its bytes with
        only the transaction ID new."""
        with self._lock:
            if count <= 0:
                return []
            calls = [self._send(proc, args, decode)]
            n = 24 + len(self._auth) + len(args)
            tail = _CALL_TAIL.pack(0, 2, _xdr.PROGRAM, _xdr.VERSION, proc) + self._auth + args
            mark, xid, out, pending, nbytes = (
                _LAST | n,
                self._xid,
                self._out,
                self._pending,
                len(args),
            )
            for _ in range(count - 1):
                xid = (xid + 1) & 0xFFFFFFFF
                out += (_MARK_XID.pack(mark, xid), tail)
                call = Call(xid, decode, nbytes)
                pending.append(call)
                calls.append(call)
            self._xid = xid
            self._out_bytes += (n + 4) * (count - 1)
            if self._out_bytes >= _FLUSH_AT:
                self._flush()
            return calls

    def wait(self, call: Call) -> Any:
        """The result of call, reading the replies ahead of it, and those
        behind it that have come already; raises its TransportError when it
        failed."""
        if not call.done:
            with self._lock:
                if not call.done:
                    self._flush()
                    while not call.done:
                        self._receive()
                    # The replies already read are settled too, so that a
                    # walk takes them without a wait of its own.
                    while self._pending and self._buffered():
                        self._receive()
        if call.error is not None:
            raise call.error
        return call.result

    def call(self, proc: int, args: bytes, decode: Decoder) -> Any:
        """One call, answered: the decoded results."""
        with self._lock:
            c = self._send(proc, args, decode)
            self._flush()
            while not c.done:
                self._receive()
        if c.error is not None:
            raise c.error
        return c.result

    def null(self) -> None:
        """The null procedure's round trip."""
        self.call(0, b"", _no_results)

    def in_flight(self) -> int:
        """The calls sent and not yet answered."""
        return len(self._pending)

    # ---- replies -------------------------------------------------------------

    def _receive(self) -> None:
        """Reads the next reply record and settles the oldest call."""
        b, at, end = self._record()
        call = self._pending[0]
        try:
            xid, kind, stat, flavor, vlen, accept = _REPLY.unpack_from(b, at)
        except struct.error:
            raise self._broken("a reply cut short") from None
        if xid != call.xid or kind != 1:
            raise self._broken("a reply to another call")
        self._pending.popleft()
        call.done = True
        if stat != 0:
            call.error = TransportError(
                "the server denied the call (RPC version or authentication)"
            )
            return
        if vlen == 0:
            at += 24
        else:
            # A verifier with a body: the accept status follows it.
            at += 20 + ((vlen + 3) & ~3)
            try:
                (accept,) = _MARK.unpack_from(b, at)
            except struct.error:
                raise self._broken("a reply cut short") from None
            at += 4
        if accept != 0:
            call.error = TransportError(_ACCEPT_TEXTS.get(accept, f"accept status {accept}"))
            return
        if call.decode is None:
            return
        try:
            call.result = call.decode(b, at, end)
        except (ValueError, struct.error) as e:
            call.error = TransportError(f"the reply could not be decoded ({e})")

    def _buffered(self) -> bool:
        """Whether a whole reply record of one fragment lies in the buffer."""
        buf, pos = self._buf, self._pos
        if len(buf) - pos < 4:
            return False
        (word,) = _MARK.unpack_from(buf, pos)
        return bool(word & _LAST) and len(buf) - pos - 4 >= word & ~_LAST

    def _record(self) -> tuple[bytes, int, int]:
        """The next whole reply record as (buffer, start, end)."""
        buf, pos = self._buf, self._pos
        if len(buf) - pos >= 4:
            (word,) = _MARK.unpack_from(buf, pos)
            n = word & ~_LAST
            if word & _LAST and len(buf) - pos - 4 >= n:
                self._pos = pos + 4 + n
                return buf, pos + 4, pos + 4 + n
        return self._record_slow()

    def _record_slow(self) -> tuple[bytes, int, int]:
        parts: list[bytes] = []
        total = 0
        while True:
            (word,) = _MARK.unpack(self._take(4))
            n = word & ~_LAST
            total += n
            if total > _MAX_REPLY:
                raise self._broken(f"a reply record longer than {_MAX_REPLY} bytes")
            parts.append(self._take(n))
            if word & _LAST:
                rec = parts[0] if len(parts) == 1 else b"".join(parts)
                return rec, 0, len(rec)

    def _take(self, n: int) -> bytes:
        """n bytes from the stream: from the buffer, then read."""
        have = len(self._buf) - self._pos
        if have >= n:
            out = self._buf[self._pos : self._pos + n]
            self._pos += n
            return out
        if n - have > _READ:
            # A large item: read it into its own buffer, without growing
            # one string over and over.
            out_buf = bytearray(n)
            out_buf[:have] = self._buf[self._pos :]
            self._buf, self._pos = b"", 0
            view = memoryview(out_buf)
            got = have
            while got < n:
                got += self._recv_into(view[got:])
            return bytes(out_buf)
        while len(self._buf) - self._pos < n:
            chunk = self._recv()
            self._buf = self._buf[self._pos :] + chunk
            self._pos = 0
        out = self._buf[:n]
        self._pos = n
        return out

    def _recv(self) -> bytes:
        """What the socket holds, up to _READ bytes. The bytes are read into
        the connection's own buffer and copied out: a recv() of that size
        would allocate (and map) a fresh buffer of it for every read."""
        view = self._rview
        return bytes(view[: self._recv_into(view)])

    def _recv_into(self, view: memoryview) -> int:
        """One read of the socket into view: the bytes read, never 0; a
        timeout, an error or the end of the stream breaks the connection."""
        sock = self._sock
        if sock is None:
            raise TransportError(f"not connected ({self._closed_why})")
        try:
            got = sock.recv_into(view)
        except socket.timeout:
            raise self._broken("timed out waiting for the server") from None
        except OSError as e:
            raise self._broken(f"cannot receive: {e.strerror or e}") from None
        if not got:
            raise self._broken("the server closed the connection")
        return got


def _no_results(b: bytes, at: int, end: int) -> None:
    return None


def backoff(attempt: int) -> None:
    """A short sleep that doubles with each attempt, from 10 ms to about a second."""
    time.sleep(0.01 * (1 << min(attempt, 6)))
