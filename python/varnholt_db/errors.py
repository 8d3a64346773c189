"""The exceptions of the client: one base class, Error, that carries the
status code and its text, and a subclass per kind of failure a caller
handles apart. error_for() turns a status into the exception of its kind;
it is the one place that maps codes to classes.

Arguments of the wrong type or out of range raise TypeError or ValueError
before any call is made; they are no Error.
"""

from __future__ import annotations

import errno
import os

from . import constants as c

# The texts of the library's codes, the server's and the client's own, as
# the C++ client's status_text() gives them (the tests compare the two).
TEXTS: dict[int, str] = {
    0: "Successful return: 0",
    c.INCOMPLETE: "VDB_INCOMPLETE: Sync didn't finish",
    c.KEYEMPTY: "VDB_KEYEMPTY: Non-existent key/data pair",
    c.KEYEXIST: "VDB_KEYEXIST: Key/data pair already exists",
    c.LOCK_DEADLOCK: "VDB_LOCK_DEADLOCK: Locker killed to resolve a deadlock",
    c.LOCK_NOTGRANTED: "VDB_LOCK_NOTGRANTED: Lock not granted",
    c.NOTFOUND: "VDB_NOTFOUND: No matching key/data pair found",
    c.OLD_VERSION: "VDB_OLD_VERSION: Database requires a version upgrade",
    c.RUNRECOVERY: "VDB_RUNRECOVERY: Fatal error, run database recovery",
    c.DB_SRV_BAD_HOME: "DB_SRV_BAD_HOME: No home of that name is served",
    c.DB_SRV_BAD_ID: "DB_SRV_BAD_ID: No handle of that ID and kind on the server",
    c.CLIENT_RPC_ERROR: "VDB_CLIENT_RPC_ERROR: The call did not complete",
}


def status_text(status: int) -> str:
    """The fixed text of a status; strerror's for an errno value."""
    text = TEXTS.get(status)
    if text is not None:
        return text
    if status > 0:
        return os.strerror(status)
    return f"Unknown error: {status}"


class Error(Exception):
    """A call that failed: ``status`` is the code (a library code, the
    server's DB_SRV_BAD_ID or DB_SRV_BAD_HOME, an errno value, or
    CLIENT_RPC_ERROR), ``text`` its text, ``what`` the operation."""

    status: int
    text: str
    what: str

    def __init__(self, status: int, what: str = "", text: str | None = None):
        self.status = status
        self.text = text if text is not None else status_text(status)
        self.what = what
        super().__init__(f"{what}: {self.text}" if what else self.text)


class NotFound(Error, KeyError):
    """No such key/data pair (NOTFOUND), or a record number that holds no
    record (KEYEMPTY). Also a KeyError, so ``db[key]`` reads as a dict's."""

    def __str__(self) -> str:  # KeyError would quote the message
        return Error.__str__(self)


class KeyExists(Error):
    """The key, or the key/data pair, is already there (KEYEXIST)."""


class LockConflict(Error):
    """Another transaction holds the lock (LOCK_DEADLOCK, LOCK_NOTGRANTED):
    abort the transaction and try again (Env.retry does it)."""


class AccessRefused(Error):
    """The server refuses the write in this home (EACCES), or the database
    was opened read-only."""


class BadHome(Error):
    """No home of that name is served to this client (DB_SRV_BAD_HOME)."""


class BadHandle(Error):
    """The ID names no handle of that kind of this client's on the server
    (DB_SRV_BAD_ID): it was closed, timed out, or ended with its parent."""


class TransportError(Error):
    """The call did not complete (CLIENT_RPC_ERROR): no server, a refused or
    broken connection, a timeout, a reply that does not decode, or the
    RPC layer's refusal (PROC_UNAVAIL, GARBAGE_ARGS...). After a broken
    stream the connection is closed and every later call raises this too."""

    def __init__(self, text: str, what: str = ""):
        super().__init__(c.CLIENT_RPC_ERROR, what, text)


_KINDS: dict[int, type[Error]] = {
    c.NOTFOUND: NotFound,
    c.KEYEMPTY: NotFound,
    c.KEYEXIST: KeyExists,
    c.LOCK_DEADLOCK: LockConflict,
    c.LOCK_NOTGRANTED: LockConflict,
    errno.EACCES: AccessRefused,
    c.DB_SRV_BAD_HOME: BadHome,
    c.DB_SRV_BAD_ID: BadHandle,
}


def error_for(status: int, what: str = "") -> Error:
    """The exception for a status other than 0."""
    if status == c.CLIENT_RPC_ERROR:
        return TransportError(status_text(status), what)
    return _KINDS.get(status, Error)(status, what)
