"""A client of the Varnholt DB RPC server, in Python with the standard
library only.

    import varnholt_db
    with varnholt_db.connect("127.0.0.1", home="default") as env:
        db = env.open("notes.db", create=True)
        db.put(b"hello", b"world")
        with env.begin() as txn:          # commits on exit, aborts on an exception
            db.put(b"k", b"v", txn=txn)
        for key, data in db.items(prefix=b"user:"):
            ...

connect() finds the server through the port mapper of host (or takes
port=; local= and tls= for the local socket and RPC-with-TLS) and returns
an environment (Env) that owns its connection. Failures
raise Error subclasses (NotFound, KeyExists, LockConflict, AccessRefused,
BadHome, BadHandle, TransportError); get() returns None for a missing key.
A connection is used by one thread at a time: its calls are serialized by a
lock, but handles, transactions and walks are not meant to be shared;
give each thread its own connect().
"""

from __future__ import annotations

from ._rpc import Connection
from ._transport import DEFAULT_LOCAL_SOCKET
from .client import (
    DEFAULT_ENV_FLAGS,
    STAT_NAMES,
    WINDOW,
    WINDOW_BYTES,
    Cursor,
    Db,
    Env,
    KeyRange,
    Txn,
    Walk,
    connect,
)
from .constants import *  # noqa: F401,F403  (the library's numbers: BTREE, NEXT, DUP, ...)
from .errors import (
    AccessRefused,
    BadHandle,
    BadHome,
    Error,
    KeyExists,
    LockConflict,
    NotFound,
    TransportError,
    status_text,
)

__version__ = "3.2.9"

__all__ = [
    "AccessRefused",
    "BadHandle",
    "BadHome",
    "Connection",
    "Cursor",
    "DEFAULT_ENV_FLAGS",
    "DEFAULT_LOCAL_SOCKET",
    "Db",
    "Env",
    "Error",
    "KeyExists",
    "KeyRange",
    "LockConflict",
    "NotFound",
    "STAT_NAMES",
    "TransportError",
    "Txn",
    "WINDOW",
    "WINDOW_BYTES",
    "Walk",
    "connect",
    "status_text",
]
