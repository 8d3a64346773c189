"""The handles: Env (an environment in a served home), Db (a database),
Txn (a transaction) and Cursor, each holding its Connection and the server's
ID. Each method makes one call (or, for walks and put_many, a window of
calls in flight) and raises an Error for a status other than 0.

Keys and data are bytes (bytearray and memoryview are taken too; str is
refused). In recno and queue databases keys are record numbers: ints from
1, sent in the server's byte order, which the client takes to be this
host's, as the C++ client does. Names of homes, files and sub-databases are
str (or bytes).

A handle that is closed, or ended on the server with its parent (a
database under a closed environment, a cursor of a committed transaction),
raises ValueError or BadHandle from then on. Closing an environment ends
every handle below it; a closed connection leaves the server's handles to
its timeouts. Handles are not closed by the garbage collector: use ``with``
or close(). A walk ended early (a ``break`` out of items()) closes its
cursor with the next call on the connection, without a round trip of its
own.
"""

from __future__ import annotations

import collections
import struct
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Callable, NamedTuple, TypeVar, Union

from . import _xdr
from . import constants as c
from ._rpc import Call, Connection, backoff
from .errors import BadHome, Error, LockConflict, TransportError, error_for

Key = Union[bytes, int]
Record = tuple[Key, bytes]
T = TypeVar("T")

# Record numbers and the words of db_stat and db_join are in the server's
# byte order, taken to be this host's.
_NATIVE = struct.Struct("=I")
_NATIVE_ID = struct.Struct("=i")

DEFAULT_ENV_FLAGS = c.CREATE | c.INIT_LOCK | c.INIT_LOG | c.INIT_MPOOL | c.INIT_TXN
"""The environment flags of connect() and Env.open_home(), as vdb uses them."""

WINDOW = 64
"""The calls a walk or put_many keeps in flight at most."""
WINDOW_BYTES = 1 << 20
"""The bytes a walk's replies, or put_many's arguments, may take in flight."""

# The statistics values' names per type, in the order the server sends them.
_BTREE_STATS = (
    "metaflags nkeys ndata pagesize maxkey minkey re_len re_pad levels int_pg leaf_pg dup_pg "
    "over_pg free int_pgfree leaf_pgfree dup_pgfree over_pgfree magic version"
).split()
STAT_NAMES: dict[int, tuple[str, ...]] = {
    c.BTREE: tuple(_BTREE_STATS),
    c.RECNO: tuple(_BTREE_STATS),
    c.HASH: tuple(
        "magic version metaflags nkeys ndata pagesize nelem ffactor buckets free bfree bigpages "
        "big_bfree overflows ovfl_free dup dup_free".split()
    ),
    c.QUEUE: tuple(
        "magic version metaflags nkeys ndata pagesize pages re_len re_pad pgfree first_recno "
        "cur_recno".split()
    ),
}

# The setters that Env.open() takes by name, ahead of the database's open.
_SETTINGS = {
    "bt_maxkey": (_xdr.PROC_DB_BT_MAXKEY, _xdr.enc_db_bt_maxkey_msg),
    "bt_minkey": (_xdr.PROC_DB_BT_MINKEY, _xdr.enc_db_bt_minkey_msg),
    "extentsize": (_xdr.PROC_DB_EXTENTSIZE, _xdr.enc_db_extentsize_msg),
    "h_ffactor": (_xdr.PROC_DB_H_FFACTOR, _xdr.enc_db_h_ffactor_msg),
    "h_nelem": (_xdr.PROC_DB_H_NELEM, _xdr.enc_db_h_nelem_msg),
    "lorder": (_xdr.PROC_DB_LORDER, _xdr.enc_db_lorder_msg),
    "pagesize": (_xdr.PROC_DB_PAGESIZE, _xdr.enc_db_pagesize_msg),
    "re_delim": (_xdr.PROC_DB_RE_DELIM, _xdr.enc_db_re_delim_msg),
    "re_len": (_xdr.PROC_DB_RE_LEN, _xdr.enc_db_re_len_msg),
    "re_pad": (_xdr.PROC_DB_RE_PAD, _xdr.enc_db_re_pad_msg),
}

_NOT_FOUND = (c.NOTFOUND, c.KEYEMPTY)
_U32 = 0xFFFFFFFF


class KeyRange(NamedTuple):
    """The fractions of the records that sort below, equal to and above a key."""

    below: float
    at: float
    above: float


# ---- arguments -----------------------------------------------------------------


def _bytes(value: Any, what: str) -> bytes:
    if type(value) is bytes:
        return value
    if isinstance(value, str):
        raise TypeError(
            f"{what} must be bytes, not str: encode it first (for example {what}.encode())"
        )
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes, not {type(value).__name__}")


def _recno(value: Any, what: str) -> bytes:
    if type(value) is not int:
        raise TypeError(f"{what} must be a record number (an int), not {type(value).__name__}")
    if not 1 <= value <= _U32:
        raise ValueError(f"{what} must be a record number in 1..{_U32}, not {value}")
    return _NATIVE.pack(value)


def _name(value: Any, what: str) -> bytes:
    if value is None:
        return b""
    if isinstance(value, str):
        value = value.encode()
    elif not isinstance(value, bytes):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{what} must not hold a NUL character")
    return bytes(value)


def _word(value: Any, what: str) -> int:
    if type(value) is not int or not 0 <= value <= _U32:
        raise ValueError(f"{what} must be an int in 0..{_U32}")
    return value


def _partial(partial: tuple[int, int] | None) -> tuple[int, int, int]:
    """(plen, poff, flags) of an item: partial=(offset, length) or the whole item."""
    if partial is None:
        return 0, 0, 0
    try:
        poff, plen = partial
    except (TypeError, ValueError):
        raise TypeError("partial must be (offset, length)") from None
    return _word(plen, "partial length"), _word(poff, "partial offset"), c.DATUM_PARTIAL


def _check(status: int, what: str) -> None:
    if status != 0:
        raise error_for(status, what)


def _status(b: bytes, at: int, end: int) -> int:
    """The status of a reply that holds a status first (and maybe more)."""
    if at + 4 > end:
        raise _xdr.XdrError("a reply cut short")
    return int(_STATUS.unpack_from(b, at)[0])


_STATUS = struct.Struct(">i")


# ---- environments ---------------------------------------------------------------


def connect(
    host: str = "127.0.0.1",
    home: str | None = None,
    *,
    port: int | None = None,
    timeout: float = 10.0,
    flags: int = DEFAULT_ENV_FLAGS,
    mode: int = 0,
    env_timeout: int = 0,
    local: str | None = None,
    tls: bool = False,
    tls_ca: str | None = None,
    tls_cert: str | None = None,
    tls_key: str | None = None,
    server_uid: int | None = None,
) -> Env:
    """Connects to the server on host (through its port mapper, or to port;
    the local socket and TLS as Connection says) and makes an environment
    there, opened in the served home named home with flags when home is
    given. The environment owns the connection: closing it (or leaving its
    ``with``) closes both. timeout bounds each wait for the server, in
    seconds; env_timeout is the resource timeout of the environment's
    cursors and transactions, in seconds (0: the server's default). Raises
    TransportError when the server cannot be reached, BadHome when the home
    is not served to this client. host may list the members of a replicated
    group ("a,b,c"): they are tried in turn, and the first that serves home
    is kept (the others raise BadHome or TransportError; the last one's
    error is raised when none does)."""
    if "," in host:
        last: Error | None = None
        for one in host.split(","):
            try:
                return connect(
                    one,
                    home,
                    port=port,
                    timeout=timeout,
                    flags=flags,
                    mode=mode,
                    env_timeout=env_timeout,
                    local=local,
                    tls=tls,
                    tls_ca=tls_ca,
                    tls_cert=tls_cert,
                    tls_key=tls_key,
                    server_uid=server_uid,
                )
            except (BadHome, TransportError) as e:
                last = e
        assert last is not None
        raise last
    conn = Connection(
        host,
        port,
        timeout=timeout,
        local=local,
        tls=tls,
        tls_ca=tls_ca,
        tls_cert=tls_cert,
        tls_key=tls_key,
        server_uid=server_uid,
    )
    try:
        env = Env.create(conn, env_timeout, own=True)
        if home is not None:
            try:
                env.open_home(home, flags, mode)
            except BaseException:
                env.close()
                raise
        return env
    except BaseException:
        conn.close()
        raise


class Env:
    """An environment on the server: env_create, then open_home() in a home
    (connect() does both). Databases and transactions are made through it."""

    def __init__(self, conn: Connection, env_id: int, *, own: bool = False):
        self.connection = conn
        self.id = env_id
        self._own = own

    @classmethod
    def create(cls, conn: Connection, timeout: int = 0, *, own: bool = False) -> Env:
        """env_create on conn with the resource timeout in seconds (0: the
        server's default); own: closing the environment closes conn."""
        status, env_id = conn.call(
            _xdr.PROC_ENV_CREATE,
            _xdr.enc_env_create_msg(_word(timeout, "timeout")),
            _xdr.dec_env_create_reply,
        )
        _check(status, "env_create")
        return cls(conn, env_id, own=own)

    def _id(self) -> int:
        if self.id == 0:
            raise ValueError("the environment is closed")
        return self.id

    def _simple(self, proc: int, args: bytes, what: str) -> None:
        status = self.connection.call(proc, args, _status)
        _check(status, what)

    def open_home(self, home: str, flags: int = DEFAULT_ENV_FLAGS, mode: int = 0) -> None:
        """env_open in the served home named home. BadHome when no such home
        is served to this client; the environment stays usable either way."""
        msg = _xdr.enc_env_open_msg(
            self._id(), _name(home, "home"), _word(flags, "flags"), _word(mode, "mode")
        )
        self._simple(_xdr.PROC_ENV_OPEN, msg, "env_open")

    def set_cachesize(self, gbytes: int, nbytes: int, ncache: int = 1) -> None:
        """env_cachesize, ahead of open_home()."""
        msg = _xdr.enc_env_cachesize_msg(
            self._id(), _word(gbytes, "gbytes"), _word(nbytes, "bytes"), _word(ncache, "ncache")
        )
        self._simple(_xdr.PROC_ENV_CACHESIZE, msg, "env_cachesize")

    def set_flags(self, flags: int, enable: bool = True) -> None:
        """env_flags: turns flags on (enable) or off."""
        msg = _xdr.enc_env_flags_msg(self._id(), _word(flags, "flags"), 1 if enable else 0)
        self._simple(_xdr.PROC_ENV_FLAGS, msg, "env_flags")

    def close(self, flags: int = 0) -> None:
        """env_close: ends the environment and every handle below it on the
        server, then closes the connection when the environment owns it.
        Closing a closed environment does nothing."""
        if self.id == 0:
            if self._own:
                self.connection.close()
            return
        env_id, self.id = self.id, 0
        try:
            if self.connection.connected:
                self._simple(
                    _xdr.PROC_ENV_CLOSE,
                    _xdr.enc_env_close_msg(env_id, _word(flags, "flags")),
                    "env_close",
                )
        finally:
            if self._own:
                self.connection.close()

    def remove_home(self, home: str, flags: int = 0) -> None:
        """env_remove in the home named home; the environment is ended
        whatever the status, except after BadHome."""
        msg = _xdr.enc_env_remove_msg(self._id(), _name(home, "home"), _word(flags, "flags"))
        status = self.connection.call(_xdr.PROC_ENV_REMOVE, msg, _status)
        if status != c.DB_SRV_BAD_HOME:
            self.id = 0
        _check(status, "env_remove")

    def __enter__(self) -> Env:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- transactions ---------------------------------------------------------

    def begin(self, parent: Txn | None = None, flags: int = 0) -> Txn:
        """txn_begin, nested in parent when given. As a context manager the
        transaction commits when its block ends and aborts on an exception."""
        parent_id = 0 if parent is None else parent._id()
        msg = _xdr.enc_txn_begin_msg(self._id(), parent_id, _word(flags, "flags"))
        status, txn_id = self.connection.call(_xdr.PROC_TXN_BEGIN, msg, _xdr.dec_txn_begin_reply)
        _check(status, "txn_begin")
        return Txn(self, txn_id)

    def retry(self, work: Callable[[Txn], T], *, tries: int = 8, flags: int = 0) -> T:
        """Runs work(txn) in a new transaction and commits it; on a
        LockConflict (from work or from the commit) the transaction is
        aborted and the whole is tried again after a short back-off, up to
        tries times, after which the last LockConflict is raised. Any other
        exception aborts the transaction and is raised at once. Returns
        what work returned."""
        if tries < 1:
            raise ValueError("tries must be 1 or more")
        for attempt in range(tries):
            txn = self.begin(flags=flags)
            try:
                result = work(txn)
                txn.commit()
                return result
            except LockConflict:
                txn._abort_quietly()
                if attempt + 1 == tries:
                    raise
                backoff(attempt)
            except BaseException:
                txn._abort_quietly()
                raise
        raise AssertionError("unreachable")

    # ---- databases ------------------------------------------------------------

    def _new_db(self) -> int:
        status, db_id = self.connection.call(
            _xdr.PROC_DB_CREATE, _xdr.enc_db_create_msg(0, self._id()), _xdr.dec_db_create_reply
        )
        _check(status, "db_create")
        return int(db_id)

    def open(
        self,
        name: str | None,
        subdb: str | None = None,
        *,
        type: int = c.BTREE,
        flags: int = 0,
        create: bool = False,
        readonly: bool = False,
        truncate: bool = False,
        exclusive: bool = False,
        open_flags: int = 0,
        mode: int = 0o644,
        **settings: int,
    ) -> Db:
        """Opens the database name (a file in the home; None: a private
        temporary one), or its sub-database subdb, of the access method type
        (BTREE, HASH, RECNO, QUEUE, or UNKNOWN for an existing one).
        flags are the database's flags (DUP, DUPSORT, RECNUM, RENUMBER);
        create, readonly, truncate and exclusive add CREATE, RDONLY,
        TRUNCATE and EXCL to open_flags. settings are the setters that take
        effect at creation: bt_maxkey, bt_minkey, extentsize, h_ffactor,
        h_nelem, lorder, pagesize, re_delim, re_len, re_pad (a queue needs
        re_len). Raises the open's error (ENOENT without create, EEXIST with
        exclusive, ...) and leaves nothing open then."""
        for key in settings:
            if key not in _SETTINGS:
                raise TypeError(f"open() got an unknown setting {key!r}")
        oflags = _word(open_flags, "open_flags")
        oflags |= (c.CREATE if create else 0) | (c.RDONLY if readonly else 0)
        oflags |= (c.TRUNCATE if truncate else 0) | (c.EXCL if exclusive else 0)
        bname, bsub = _name(name, "name"), _name(subdb, "subdb")
        _word(flags, "flags")
        _word(mode, "mode")
        if type not in (c.BTREE, c.HASH, c.RECNO, c.QUEUE, c.UNKNOWN):
            raise ValueError(f"type must be BTREE, HASH, RECNO, QUEUE or UNKNOWN, not {type!r}")
        db_id = self._new_db()
        conn = self.connection
        try:
            for key, value in settings.items():
                proc, enc = _SETTINGS[key]
                _check(conn.call(proc, enc(db_id, _word(value, key)), _status), f"db_{key}")
            if flags:
                _check(
                    conn.call(_xdr.PROC_DB_FLAGS, _xdr.enc_db_flags_msg(db_id, flags), _status),
                    "db_flags",
                )
            msg = _xdr.enc_db_open_msg(db_id, bname, bsub, type, oflags, mode)
            status, dtype, hflags = conn.call(_xdr.PROC_DB_OPEN, msg, _xdr.dec_db_open_reply)
            _check(status, "db_open")
        except BaseException:
            # The unopened handle goes with the next call.
            conn.send_later(_xdr.PROC_DB_CLOSE, _xdr.enc_db_close_msg(db_id, 0))
            raise
        return Db(
            self,
            db_id,
            name,
            subdb,
            dtype,
            hflags,
            oflags & ~(c.CREATE | c.EXCL | c.TRUNCATE),
            mode,
        )

    def remove(self, name: str, subdb: str | None = None) -> None:
        """db_remove: removes the database name (the whole file with every
        sub-database) or its sub-database subdb. ENOENT when absent, EBUSY
        while a handle has it open."""
        db_id = self._new_db()
        msg = _xdr.enc_db_remove_msg(db_id, _name(name, "name"), _name(subdb, "subdb"), 0)
        self._simple(_xdr.PROC_DB_REMOVE, msg, "db_remove")

    def rename(self, name: str, newname: str, subdb: str | None = None) -> None:
        """db_rename: renames the database name, or its sub-database subdb,
        to newname. ENOENT when absent, EEXIST onto an existing name, EBUSY
        while a handle has it open."""
        db_id = self._new_db()
        msg = _xdr.enc_db_rename_msg(
            db_id, _name(name, "name"), _name(subdb, "subdb"), _name(newname, "newname"), 0
        )
        self._simple(_xdr.PROC_DB_RENAME, msg, "db_rename")


# ---- transactions -------------------------------------------------------------------


class Txn:
    """A transaction: pass it as txn= to the calls that run in it. commit()
    and abort() end it (and every transaction nested in it) whatever their
    status. As a context manager it commits at the end of its block and
    aborts when the block raises."""

    def __init__(self, env: Env, txn_id: int):
        self.env = env
        self.id = txn_id

    def _id(self) -> int:
        if self.id == 0:
            raise ValueError("the transaction has ended")
        return self.id

    @property
    def active(self) -> bool:
        """Whether the transaction has not been committed or aborted here."""
        return self.id != 0

    def begin(self, flags: int = 0) -> Txn:
        """A transaction nested in this one."""
        return self.env.begin(self, flags)

    def commit(self, flags: int = 0) -> None:
        """txn_commit; LockConflict and other errors end the transaction all the same."""
        txn_id, self.id = self._id(), 0
        status = self.env.connection.call(
            _xdr.PROC_TXN_COMMIT, _xdr.enc_txn_commit_msg(txn_id, _word(flags, "flags")), _status
        )
        _check(status, "txn_commit")

    def abort(self) -> None:
        """txn_abort: undoes the transaction's writes."""
        txn_id, self.id = self._id(), 0
        _check(
            self.env.connection.call(_xdr.PROC_TXN_ABORT, _xdr.enc_txn_abort_msg(txn_id), _status),
            "txn_abort",
        )

    def _abort_quietly(self) -> None:
        if self.id != 0 and self.env.connection.connected:
            try:
                self.abort()
            except Error:
                pass
        self.id = 0

    def __enter__(self) -> Txn:
        return self

    def __exit__(self, kind: object, value: object, tb: object) -> None:
        if self.id == 0:
            return
        if kind is None:
            self.commit()
        else:
            self._abort_quietly()


def _txn_id(txn: Txn | None) -> int:
    if txn is None:
        return 0
    if not isinstance(txn, Txn):
        raise TypeError(f"txn must be a Txn or None, not {type(txn).__name__}")
    return txn._id()


# ---- databases -------------------------------------------------------------------------


class Db:
    """An open database. Reads that find nothing return None (get) or end
    (walks); ``db[key]`` raises NotFound, a KeyError, as a dict does."""

    def __init__(
        self,
        env: Env,
        db_id: int,
        name: str | None,
        subdb: str | None,
        dtype: int,
        handle_flags: int,
        open_flags: int,
        mode: int,
    ):
        self.env = env
        self.connection = env.connection
        self.id = db_id
        self.name = name
        self.subdb = subdb
        self.type = dtype
        """The access method: BTREE, HASH, RECNO or QUEUE."""
        self.flags = handle_flags
        """The database's flags (DUP, DUPSORT, RECNUM, RENUMBER) as stored."""
        self._open_flags = open_flags
        self._mode = mode
        self._recnos = dtype in (c.RECNO, c.QUEUE)

    # ---- keys ----------------------------------------------------------------

    def _key(self, key: Any) -> bytes:
        return _recno(key, "key") if self._recnos else _bytes(key, "key")

    def _key_out(self, key: bytes) -> Key:
        if self._recnos and len(key) == 4:
            return int(_NATIVE.unpack(key)[0])
        return key

    def _id(self) -> int:
        if self.id == 0:
            raise ValueError("the database is closed")
        return self.id

    # ---- records -------------------------------------------------------------

    def get(
        self,
        key: Key,
        default: bytes | None = None,
        *,
        txn: Txn | None = None,
        flags: int = 0,
        partial: tuple[int, int] | None = None,
    ) -> bytes | None:
        """The data of key (its first duplicate), or default when there is
        none. flags: 0, GET_BOTH (see exists()), SET_RECNO (btree with
        RECNUM: key is a record number), each with RMW to take the write
        lock in txn. partial=(offset, length) reads those bytes only."""
        data: bytes | None = self._get(key, b"", txn, flags, partial, default)[1]
        return data

    def _get(
        self,
        key: Key,
        data: bytes,
        txn: Txn | None,
        flags: int,
        partial: tuple[int, int] | None,
        default: Any,
    ) -> tuple[Any, Any]:
        op = _word(flags, "flags") & 0xFF
        kbytes = _recno(key, "key") if op == c.SET_RECNO else self._key(key)
        plen, poff, pflags = _partial(partial)
        msg = _xdr.enc_db_get_msg(
            self._id(), _txn_id(txn), 0, 0, 0, kbytes, plen, poff, pflags, data, flags
        )
        status, k, d = self.connection.call(_xdr.PROC_DB_GET, msg, _xdr.dec_db_get_reply)
        if status in _NOT_FOUND:
            return None, default
        _check(status, "db_get")
        return k, d

    def exists(self, key: Key, data: bytes | None = None, *, txn: Txn | None = None) -> bool:
        """Whether key (with data: the key/data pair) is stored; no data
        crosses the wire for it."""
        if data is None:
            k, d = self._get(key, b"", txn, 0, (0, 0), None)
        else:
            k, d = self._get(key, _bytes(data, "data"), txn, c.GET_BOTH, (0, 0), None)
        return d is not None

    def consume(self, *, txn: Txn | None = None) -> tuple[int, bytes] | None:
        """Queue: takes the first record away and returns (number, data);
        None when the queue is empty."""
        if self.type != c.QUEUE:
            raise ValueError("consume() is for queue databases")
        msg = _xdr.enc_db_get_msg(self._id(), _txn_id(txn), 0, 0, 0, b"", 0, 0, 0, b"", c.CONSUME)
        status, k, d = self.connection.call(_xdr.PROC_DB_GET, msg, _xdr.dec_db_get_reply)
        if status in _NOT_FOUND:
            return None
        _check(status, "db_get")
        return int(_NATIVE.unpack(k)[0]), d

    def put(
        self,
        key: Key,
        data: bytes,
        *,
        txn: Txn | None = None,
        flags: int = 0,
        partial: tuple[int, int] | None = None,
    ) -> None:
        """Stores data under key: replaces it, or with duplicates adds one.
        flags: NOOVERWRITE (KeyExists when key is there), NODUPDATA
        (DUPSORT: KeyExists when the pair is there). partial=(offset,
        length) replaces those bytes of the stored item with data."""
        self._put(self._key(key), _bytes(data, "data"), txn, flags, partial)

    def _put(
        self,
        kbytes: bytes,
        data: bytes,
        txn: Txn | None,
        flags: int,
        partial: tuple[int, int] | None,
    ) -> bytes:
        plen, poff, pflags = _partial(partial)
        msg = _xdr.enc_db_put_msg(
            self._id(),
            _txn_id(txn),
            0,
            0,
            0,
            kbytes,
            plen,
            poff,
            pflags,
            data,
            _word(flags, "flags"),
        )
        status, k = self.connection.call(_xdr.PROC_DB_PUT, msg, _xdr.dec_db_put_reply)
        _check(status, "db_put")
        return bytes(k)

    def append(self, data: bytes, *, txn: Txn | None = None) -> int:
        """Recno and queue: stores data as a new record and returns its number."""
        if not self._recnos:
            raise ValueError("append() is for recno and queue databases")
        k = self._put(b"", _bytes(data, "data"), txn, c.APPEND, None)
        return int(_NATIVE.unpack(k)[0])

    def delete(self, key: Key, *, txn: Txn | None = None) -> None:
        """Deletes key with all its duplicates; NotFound when absent."""
        msg = _xdr.enc_db_del_msg(self._id(), _txn_id(txn), 0, 0, 0, self._key(key), 0)
        _check(self.connection.call(_xdr.PROC_DB_DEL, msg, _status), "db_del")

    def put_many(
        self,
        items: Iterable[tuple[Key, bytes]] | Mapping[Key, bytes],
        *,
        txn: Txn | None = None,
        flags: int = 0,
        window: int = WINDOW,
        max_bytes: int = WINDOW_BYTES,
    ) -> int:
        """Stores every (key, data) of items (or of a mapping), keeping up to
        window puts (and max_bytes of them) in flight, and returns how many
        were stored. At the first failure nothing more is sent, the puts in
        flight are taken, and the failure is raised with ``index`` set to
        the position of the item that failed; the puts sent before it ran
        (in txn: abort it to undo them)."""
        if isinstance(items, Mapping):
            items = items.items()
        window = max(1, int(window))
        db_id, txn_id, flags = self._id(), _txn_id(txn), _word(flags, "flags")
        conn, enc, key_of = self.connection, _xdr.enc_db_put_msg, self._key
        calls: collections.deque[tuple[int, Call]] = collections.deque()
        in_bytes = 0
        failure: Error | None = None
        sent = 0

        def take() -> None:
            nonlocal in_bytes, failure
            index, call = calls.popleft()
            in_bytes -= call.bytes
            status, _ = conn.wait(call)
            if status != 0 and failure is None:
                failure = error_for(status, "db_put")
                failure.index = index  # type: ignore[attr-defined]

        try:
            for key, data in items:
                msg = enc(db_id, txn_id, 0, 0, 0, key_of(key), 0, 0, 0, _bytes(data, "data"), flags)
                # A full window is taken down to half, so that the puts go
                # out many to a write.
                if calls and (len(calls) >= window or in_bytes + len(msg) > max_bytes):
                    while calls and len(calls) > window // 2 and failure is None:
                        take()
                    while calls and in_bytes + len(msg) > max_bytes and failure is None:
                        take()
                if failure is not None:
                    break
                calls.append((sent, conn.send(_xdr.PROC_DB_PUT, msg, _xdr.dec_db_put_reply)))
                in_bytes += len(msg)
                sent += 1
            while calls:
                take()
        finally:
            for _, call in calls:
                call.decode = None
        if failure is not None:
            raise failure
        return sent

    def key_range(self, key: Key, *, txn: Txn | None = None) -> KeyRange:
        """Btree: the fractions of the records below, at and above key."""
        msg = _xdr.enc_db_key_range_msg(self._id(), _txn_id(txn), 0, 0, 0, self._key(key), 0)
        status, below, at, above = self.connection.call(
            _xdr.PROC_DB_KEY_RANGE, msg, _xdr.dec_db_key_range_reply
        )
        _check(status, "db_key_range")
        return KeyRange(below, at, above)

    # ---- the database as a whole ------------------------------------------------

    def stat(self, flags: int = 0) -> dict[str, int]:
        """db_stat: the statistics by name (nkeys, ndata, pagesize, ...; the
        names depend on the type). flags: 0, CACHED_COUNTS, RECORDCOUNT."""
        values = self.stat_values(flags)
        names = STAT_NAMES.get(self.type, ())
        out = {name: v for name, v in zip(names, values)}
        for i in range(len(names), len(values)):
            out[f"value{i}"] = values[i]
        return out

    def stat_values(self, flags: int = 0) -> list[int]:
        """db_stat: the statistics values in the order the server sends them."""
        msg = _xdr.enc_db_stat_msg(self._id(), _word(flags, "flags"))
        status, entries = self.connection.call(_xdr.PROC_DB_STAT, msg, _xdr.dec_db_stat_reply)
        _check(status, "db_stat")
        if any(len(e) != 4 for e in entries):
            raise Error(
                c.CLIENT_RPC_ERROR, "db_stat", "a statistics value that is not four bytes long"
            )
        return [int(_NATIVE.unpack(e)[0]) for e in entries]

    def __len__(self) -> int:
        """The records held, duplicates included (the ndata statistic)."""
        return self.stat().get("ndata", 0)

    def sync(self) -> None:
        """db_sync: makes the database's writes durable."""
        _check(
            self.connection.call(_xdr.PROC_DB_SYNC, _xdr.enc_db_sync_msg(self._id(), 0), _status),
            "db_sync",
        )

    def byteswapped(self) -> bool:
        """db_swapped: whether the database's byte order differs from the server's."""
        answer = self.connection.call(
            _xdr.PROC_DB_SWAPPED, _xdr.enc_db_swapped_msg(self._id()), _status
        )
        if answer == c.DB_SRV_BAD_ID:
            raise error_for(answer, "db_swapped")
        return bool(answer != 0)

    def close(self) -> None:
        """db_close: closes the database and its cursors. Closing a closed
        database does nothing."""
        if self.id == 0:
            return
        db_id, self.id = self.id, 0
        if self.connection.connected:
            _check(
                self.connection.call(_xdr.PROC_DB_CLOSE, _xdr.enc_db_close_msg(db_id, 0), _status),
                "db_close",
            )

    def __enter__(self) -> Db:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def truncate(self) -> None:
        """Removes every record: the database is closed and opened again
        empty (its cursors end), outside any transaction."""
        if self.name is None:
            raise ValueError("a temporary database cannot be truncated; close it")
        self.close()
        db = self.env.open(
            self.name,
            self.subdb,
            type=self.type,
            open_flags=self._open_flags | c.TRUNCATE,
            mode=self._mode,
        )
        self.id, self.type, self.flags = db.id, db.type, db.flags

    def remove(self) -> None:
        """Closes the database and removes it (its sub-database, when it is one)."""
        if self.name is None:
            raise ValueError("a temporary database is removed by closing it")
        self.close()
        self.env.remove(self.name, self.subdb)

    def rename(self, newname: str) -> None:
        """Closes the database and renames it (its sub-database, when it is one)."""
        if self.name is None:
            raise ValueError("a temporary database has no name")
        self.close()
        self.env.rename(self.name, newname, self.subdb)
        if self.subdb is None:
            self.name = newname
        else:
            self.subdb = newname

    # ---- cursors and walks ---------------------------------------------------------

    def cursor(self, *, txn: Txn | None = None, flags: int = 0) -> Cursor:
        """db_cursor, in txn when given (flags: WRITECURSOR)."""
        msg = _xdr.enc_db_cursor_msg(self._id(), _txn_id(txn), _word(flags, "flags"))
        status, cursor_id = self.connection.call(_xdr.PROC_DB_CURSOR, msg, _xdr.dec_db_cursor_reply)
        _check(status, "db_cursor")
        return Cursor(self, cursor_id)

    def join(self, cursors: Iterable[Cursor], flags: int = 0) -> Cursor:
        """db_join: a cursor over the keys of this (primary) database that
        every given cursor's current data names (flags: JOIN_NOSORT). Its
        walk yields the primary records; get(JOIN_ITEM) the keys only."""
        ids = []
        for cur in cursors:
            if not isinstance(cur, Cursor):
                raise TypeError("join() takes Cursor objects")
            ids.append(_NATIVE_ID.pack(cur._id()))
        if not ids:
            raise ValueError("join() needs at least one cursor")
        msg = _xdr.enc_db_join_msg(self._id(), ids, _word(flags, "flags"))
        status, cursor_id = self.connection.call(_xdr.PROC_DB_JOIN, msg, _xdr.dec_db_join_reply)
        _check(status, "db_join")
        return Cursor(self, cursor_id, join=True)

    def items(
        self,
        prefix: bytes | None = None,
        *,
        start: Key | None = None,
        reverse: bool = False,
        txn: Txn | None = None,
        window: int = WINDOW,
    ) -> Iterator[Record]:
        """The records (key, data) in the database's order (backwards with
        reverse), walked by a cursor in txn with up to window calls in
        flight. prefix: only the keys that start with it; start: from the
        first key at or after it (backwards: the last at or before it).
        prefix and start need a btree's order."""
        if prefix is not None:
            prefix = _bytes(prefix, "prefix")
            if start is not None:
                raise ValueError("give prefix or start, not both")
        if (prefix is not None or start is not None) and self.type == c.HASH:
            raise ValueError("prefix and start need a btree's order; a hash database has none")
        skey = None if start is None else self._key(start)
        return self._items(prefix, skey, reverse, txn, window)

    def _items(
        self, prefix: bytes | None, start: bytes | None, reverse: bool, txn: Txn | None, window: int
    ) -> Iterator[Record]:
        cur = self.cursor(txn=txn)
        try:
            first = _position(cur, prefix, start, reverse)
            if first is False:
                return
            if first is not None:
                if prefix is not None and not first[0].startswith(prefix):
                    return
                yield first
            walk = cur.walk(c.PREV if reverse else c.NEXT, window)
            try:
                if prefix is None:
                    yield from walk
                else:
                    for rec in walk:
                        if not rec[0].startswith(prefix):  # type: ignore[union-attr]
                            return
                        yield rec
            finally:
                walk.close()
        finally:
            cur._close_later()

    def keys(self, prefix: bytes | None = None, **kw: Any) -> Iterator[Key]:
        """The keys of items() with the same arguments."""
        return (k for k, _ in self.items(prefix, **kw))

    def values(self, prefix: bytes | None = None, **kw: Any) -> Iterator[bytes]:
        """The data of items() with the same arguments."""
        return (d for _, d in self.items(prefix, **kw))

    def duplicates(
        self, key: Key, *, txn: Txn | None = None, window: int = WINDOW
    ) -> Iterator[bytes]:
        """The data items stored under key, in their order; none when absent."""
        self._key(key)
        cur = self.cursor(txn=txn)
        try:
            first = cur.set(key)
            if first is None:
                return
            yield first[1]
            walk = cur.walk(c.NEXT_DUP, window)
            try:
                for _, d in walk:
                    yield d
            finally:
                walk.close()
        finally:
            cur._close_later()

    # ---- the mapping protocol ------------------------------------------------------

    def __getitem__(self, key: Key) -> bytes:
        data = self.get(key)
        if data is None:
            raise error_for(c.NOTFOUND, "db_get")
        return data

    def __setitem__(self, key: Key, data: bytes) -> None:
        self.put(key, data)

    def __delitem__(self, key: Key) -> None:
        self.delete(key)

    def __contains__(self, key: object) -> bool:
        return self.exists(key)  # type: ignore[arg-type]

    def __iter__(self) -> Iterator[Key]:
        return self.keys()


def _upper(prefix: bytes) -> bytes | None:
    """The least key above every key that starts with prefix (None: none)."""
    p = prefix.rstrip(b"\xff")
    return p[:-1] + bytes([p[-1] + 1]) if p else None


def _position(cur: Cursor, prefix: bytes | None, start: bytes | None, reverse: bool) -> Any:
    """The first record of a walk when a call must place the cursor (False:
    there is none), or None when the walk starts from an unplaced cursor."""
    if prefix is not None and not reverse:
        start = prefix
    if prefix is not None and reverse:
        upper = _upper(prefix)
        rec = cur._get_raw(c.SET_RANGE, upper) if upper is not None else None
        rec = cur._get_raw(c.PREV, None) if rec is not None else cur._get_raw(c.LAST, None)
        return False if rec is None else rec
    if start is None:
        return None
    if cur.db._recnos:
        rec = cur._get_raw(c.SET, start)
        return False if rec is None else rec
    rec = cur._get_raw(c.SET_RANGE, start)
    if not reverse:
        return False if rec is None else rec
    # Backwards from a key: the last record at or before it. SET_RANGE lands
    # on the first duplicate of an equal key, so step to the first key after
    # it and back, to begin at its last duplicate.
    if rec is not None and rec[0] == start:
        rec = cur._get_raw(c.NEXT_NODUP, None)
    rec = cur._get_raw(c.PREV, None) if rec is not None else cur._get_raw(c.LAST, None)
    return False if rec is None else rec


# ---- cursors ------------------------------------------------------------------------------


class Cursor:
    """A cursor of a database: the moves return (key, data), or None at the
    end (NOTFOUND, KEYEMPTY) and raise for any other failure. Iterating it
    walks forward from where it stands (a join cursor: its matches), with
    calls in flight (walk())."""

    def __init__(self, db: Db, cursor_id: int, *, join: bool = False):
        self.db = db
        self.connection = db.connection
        self.id = cursor_id
        self.is_join = join

    def _id(self) -> int:
        if self.id == 0:
            raise ValueError("the cursor is closed")
        return self.id

    def _get_raw(
        self, op: int, key: bytes | None, data: bytes = b"", partial: tuple[int, int] | None = None
    ) -> Record | None:
        plen, poff, pflags = _partial(partial)
        msg = _xdr.enc_dbc_get_msg(self._id(), 0, 0, 0, key or b"", plen, poff, pflags, data, op)
        status, k, d = self.connection.call(_xdr.PROC_DBC_GET, msg, _xdr.dec_dbc_get_reply)
        if status in _NOT_FOUND:
            return None
        _check(status, "dbc_get")
        return self.db._key_out(k), d

    def get(
        self,
        op: int,
        key: Key | None = None,
        data: bytes | None = None,
        *,
        rmw: bool = False,
        partial: tuple[int, int] | None = None,
    ) -> Record | None:
        """dbc_get with the operation op (FIRST, LAST, NEXT, PREV, NEXT_DUP,
        NEXT_NODUP, PREV_NODUP, CURRENT, SET, SET_RANGE, GET_BOTH,
        SET_RECNO, GET_RECNO, JOIN_ITEM, or 0 on a join cursor), key and
        data as the operation needs them; rmw takes the write lock.
        (key, data), or None when there is no such record."""
        op = _word(op, "op")
        if key is None:
            kbytes = b""
        elif op & 0xFF == c.SET_RECNO:
            kbytes = _recno(key, "key")
        else:
            kbytes = self.db._key(key)
        dbytes = b"" if data is None else _bytes(data, "data")
        return self._get_raw(op | (c.RMW if rmw else 0), kbytes, dbytes, partial)

    def first(self) -> Record | None:
        """The first record."""
        return self._get_raw(c.FIRST, None)

    def last(self) -> Record | None:
        """The last record."""
        return self._get_raw(c.LAST, None)

    def next(self) -> Record | None:
        """The next record (from an unplaced cursor: the first)."""
        return self._get_raw(c.NEXT, None)

    def prev(self) -> Record | None:
        """The previous record (from an unplaced cursor: the last)."""
        return self._get_raw(c.PREV, None)

    def next_dup(self) -> Record | None:
        """The next duplicate of the current key."""
        return self._get_raw(c.NEXT_DUP, None)

    def next_nodup(self) -> Record | None:
        """The first record of the next key."""
        return self._get_raw(c.NEXT_NODUP, None)

    def prev_nodup(self) -> Record | None:
        """The last record of the previous key."""
        return self._get_raw(c.PREV_NODUP, None)

    def current(self) -> Record | None:
        """The record the cursor stands on (None after it was deleted)."""
        return self._get_raw(c.CURRENT, None)

    def set(self, key: Key) -> Record | None:
        """The first record of key exactly."""
        return self.get(c.SET, key)

    def set_range(self, key: Key) -> Record | None:
        """The first record whose key is at or after key."""
        return self.get(c.SET_RANGE, key)

    def get_both(self, key: Key, data: bytes) -> Record | None:
        """The record that holds exactly this key and data."""
        return self.get(c.GET_BOTH, key, data)

    def set_recno(self, recno: int) -> Record | None:
        """The record of number recno (recno, queue, btree with RECNUM)."""
        return self.get(c.SET_RECNO, recno)

    def get_recno(self) -> int | None:
        """The record number of the current record."""
        rec = self._get_raw(c.GET_RECNO, None)
        return None if rec is None else int(_NATIVE.unpack(rec[1])[0])

    def put(
        self,
        key: Key | None,
        data: bytes,
        flags: int = c.KEYLAST,
        *,
        partial: tuple[int, int] | None = None,
    ) -> int | None:
        """dbc_put: KEYFIRST or KEYLAST add key (at the front or back of its
        duplicates); CURRENT replaces the current item's data (key is then
        ignored); BEFORE and AFTER add a duplicate next to the current one,
        or in a recno database with RENUMBER a record, whose number is then
        returned; NODUPDATA as for Db.put. Otherwise returns None."""
        kbytes = (
            b"" if key is None or flags in (c.CURRENT, c.BEFORE, c.AFTER) else self.db._key(key)
        )
        plen, poff, pflags = _partial(partial)
        msg = _xdr.enc_dbc_put_msg(
            self._id(),
            0,
            0,
            0,
            kbytes,
            plen,
            poff,
            pflags,
            _bytes(data, "data"),
            _word(flags, "flags"),
        )
        status, k = self.connection.call(_xdr.PROC_DBC_PUT, msg, _xdr.dec_dbc_put_reply)
        _check(status, "dbc_put")
        return int(_NATIVE.unpack(k)[0]) if len(k) == 4 and self.db._recnos else None

    def replace(self, data: bytes) -> None:
        """Replaces the data of the current record."""
        self.put(None, data, c.CURRENT)

    def delete(self) -> None:
        """dbc_del: deletes the current record; the cursor stays where it was."""
        _check(
            self.connection.call(_xdr.PROC_DBC_DEL, _xdr.enc_dbc_del_msg(self._id(), 0), _status),
            "dbc_del",
        )

    def count(self) -> int:
        """dbc_count: the data items under the current key."""
        status, n = self.connection.call(
            _xdr.PROC_DBC_COUNT, _xdr.enc_dbc_count_msg(self._id(), 0), _xdr.dec_dbc_count_reply
        )
        _check(status, "dbc_count")
        return int(n)

    def dup(self, position: bool = True) -> Cursor:
        """dbc_dup: a new cursor, on the same record when position."""
        msg = _xdr.enc_dbc_dup_msg(self._id(), c.POSITION if position else 0)
        status, cursor_id = self.connection.call(_xdr.PROC_DBC_DUP, msg, _xdr.dec_dbc_dup_reply)
        _check(status, "dbc_dup")
        return Cursor(self.db, cursor_id)

    def walk(
        self, op: int = c.NEXT, window: int = WINDOW, limit: int = 0, max_bytes: int = WINDOW_BYTES
    ) -> Walk:
        """A walk of the cursor by op (NEXT, PREV, NEXT_DUP, ...; 0 on a join
        cursor) with up to window calls in flight: an iterator of (key,
        data) that ends at NOTFOUND. limit bounds the calls sent (0: none)."""
        return Walk(self, op, window, limit, max_bytes)

    def __iter__(self) -> Iterator[Record]:
        return self.walk(0 if self.is_join else c.NEXT)

    def close(self) -> None:
        """dbc_close. Closing a closed cursor does nothing."""
        if self.id == 0:
            return
        cursor_id, self.id = self.id, 0
        if self.connection.connected:
            _check(
                self.connection.call(
                    _xdr.PROC_DBC_CLOSE, _xdr.enc_dbc_close_msg(cursor_id), _status
                ),
                "dbc_close",
            )

    def _close_later(self) -> None:
        """Closes the cursor with the next call on the connection, its
        reply unread: no round trip of its own, and no wait, so that it is
        safe from a generator's clean-up."""
        if self.id == 0:
            return
        cursor_id, self.id = self.id, 0
        self.connection.send_later(_xdr.PROC_DBC_CLOSE, _xdr.enc_dbc_close_msg(cursor_id))

    def __enter__(self) -> Cursor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Walk:
    """Cursor calls of one operation kept in flight, so that records come at
    the server's pace rather than one round trip each. Each call steps the
    cursor once, in the order sent, so the records are those of the same
    calls made in turn, including what other clients write meanwhile. The
    window starts at 8 calls until a record's size is known, then holds
    as many calls as the largest record seen fits into max_bytes (at most
    window); it is filled again once half of it has been taken. The walk
    ends at the first status other than 0: NOTFOUND ends the iteration,
    any other raises. Calls still in flight at the end are dropped (their
    replies are read and thrown away with the next call), so the cursor may
    stand past the last record returned. Other calls on the connection may
    be made between steps."""

    def __init__(
        self,
        cursor: Cursor,
        op: int,
        window: int = WINDOW,
        limit: int = 0,
        max_bytes: int = WINDOW_BYTES,
    ):
        self._cursor = cursor
        self._conn = cursor.connection
        self._args = _xdr.enc_dbc_get_msg(cursor._id(), 0, 0, 0, b"", 0, 0, 0, b"", _word(op, "op"))
        self._window = max(1, int(window))
        self._left = -1 if limit <= 0 else int(limit)
        self._max_bytes = max_bytes
        self._largest = 0
        self._calls: collections.deque[Call] = collections.deque()
        self._ended = False
        self._key_out = cursor.db._key_out if cursor.db._recnos else None
        self._dec = _xdr.dec_dbc_get_reply
        self._refill_at = self._window_now() // 2

    def __iter__(self) -> Walk:
        return self

    def _window_now(self) -> int:
        if self._largest == 0:
            return min(self._window, 8)
        fit = self._window if self._max_bytes <= 0 else self._max_bytes // self._largest
        return max(1, min(self._window, fit))

    def _refill(self) -> None:
        window = self._window_now()
        n = window - len(self._calls)
        if self._left >= 0:
            n = min(n, self._left)
            self._left -= n
        if n > 0:
            self._calls.extend(self._conn.send_many(_xdr.PROC_DBC_GET, self._args, self._dec, n))

    def __next__(self) -> Record:
        calls = self._calls
        # The window is filled again once half of it has been taken, so that
        # the calls go out many to a write and the server reads and answers
        # them many to a turn.
        if len(calls) <= self._refill_at and not self._ended:
            self._refill()
        if not calls:
            self.close()
            raise StopIteration
        call = calls.popleft()
        if not call.done:
            try:
                self._conn.wait(call)
            except BaseException:
                self.close()
                raise
        if call.error is not None:
            self.close()
            raise call.error
        status, k, d = call.result
        if status != 0:
            self.close()
            if status in _NOT_FOUND:
                raise StopIteration
            raise error_for(status, "dbc_get")
        n = len(k) + len(d)
        if n > self._largest:
            self._largest = n
            self._refill_at = self._window_now() // 2
        if self._key_out is not None:
            return self._key_out(k), d
        return k, d

    def close(self) -> None:
        """Ends the walk; the calls in flight are dropped."""
        self._ended = True
        for call in self._calls:
            call.decode = None
        self._calls.clear()

    def __enter__(self) -> Walk:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


__all__ = [
    "Connection",
    "Cursor",
    "DEFAULT_ENV_FLAGS",
    "Db",
    "Env",
    "KeyRange",
    "STAT_NAMES",
    "Txn",
    "WINDOW",
    "WINDOW_BYTES",
    "Walk",
    "connect",
]
