"""The client against a real server: every database type, duplicates,
transactions, cursors, walks, joins, the database's and the environment's
operations, errors, bad arguments, large values and a server that goes
away mid-walk."""

from __future__ import annotations

import errno
import struct
import threading
import time

import pytest

import varnholt_db as v
from varnholt_db import _rpc

from conftest import Server

# ---- the model of the example ----------------------------------------------


def test_example(server: Server, name: str) -> None:
    with v.connect("127.0.0.1", home="default") as env:
        db = env.open(name, create=True)
        db.put(b"hello", b"world")
        assert db.get(b"hello") == b"world"
        with env.begin() as txn:
            db.put(b"k", b"v", txn=txn)
        db.put_many((b"user:%d" % i, b"%d" % i) for i in range(3))
        assert list(db.items(prefix=b"user:")) == [
            (b"user:0", b"0"),
            (b"user:1", b"1"),
            (b"user:2", b"2"),
        ]
        assert db.get(b"k") == b"v"


# ---- every type ---------------------------------------------------------------------------

TYPES = [
    pytest.param(v.BTREE, {}, id="btree"),
    pytest.param(v.HASH, {}, id="hash"),
    pytest.param(v.RECNO, {}, id="recno"),
    pytest.param(v.QUEUE, {"re_len": 8}, id="queue"),
]


@pytest.mark.parametrize("dtype,settings", TYPES)
def test_every_type(env: v.Env, name: str, dtype: int, settings: dict[str, int]) -> None:
    db = env.open(name, type=dtype, create=True, **settings)
    assert db.type == dtype
    recnos = dtype in (v.RECNO, v.QUEUE)
    pad = (lambda d: d.ljust(8, b" ")) if dtype == v.QUEUE else (lambda d: d)
    if recnos:
        keys = [db.append(b"rec%d" % i) for i in range(5)]
        assert keys == [1, 2, 3, 4, 5]
        db.put(3, b"three")
    else:
        keys = [b"key%d" % i for i in range(5)]
        db.put_many({k: b"rec%d" % i for i, k in enumerate(keys)})
        db.put(keys[2], b"three")
    assert db.get(keys[2]) == pad(b"three")
    assert db[keys[0]] == pad(b"rec0")
    assert keys[1] in db and db.exists(keys[1])
    db.delete(keys[1])
    assert db.get(keys[1]) is None and keys[1] not in db
    with pytest.raises(v.NotFound):
        db[keys[1]]
    got = dict(db.items())
    assert got == {
        k: pad(b"three" if i == 2 else b"rec%d" % i) for i, k in enumerate(keys) if i != 1
    }
    if dtype != v.HASH:
        assert [k for k, _ in db.items()] == sorted(got)
        assert [k for k, _ in db.items(reverse=True)] == sorted(got, reverse=True)
    stat = db.stat()
    assert set(stat) == set(v.STAT_NAMES[dtype])
    assert stat["ndata"] == len(db) == 4
    if dtype == v.QUEUE:
        assert db.consume() == (1, pad(b"rec0"))
        assert db.get(1) is None
    db.close()
    with pytest.raises(ValueError):
        db.get(keys[0])


# ---- duplicates ---------------------------------------------------------------------


@pytest.mark.parametrize("flags", [v.DUP, v.DUPSORT], ids=["dup", "dupsort"])
def test_duplicates(env: v.Env, name: str, flags: int) -> None:
    db = env.open(name, create=True, flags=flags)
    assert db.flags == flags
    for d in (b"c", b"a", b"b"):
        db.put(b"k", d)
    db.put(b"l", b"z")
    want = [b"a", b"b", b"c"] if flags == v.DUPSORT else [b"c", b"a", b"b"]
    assert list(db.duplicates(b"k")) == want
    assert list(db.duplicates(b"missing")) == []
    assert db.get(b"k") == want[0]
    assert db.exists(b"k", b"b") and not db.exists(b"k", b"q")
    with db.cursor() as cur:
        assert cur.set(b"k") == (b"k", want[0])
        assert cur.count() == 3
        assert cur.next_dup() == (b"k", want[1])
        assert cur.next_nodup() == (b"l", b"z")
        assert cur.prev_nodup() == (b"k", want[2])
    with pytest.raises(v.KeyExists):
        db.put(b"k", b"new", flags=v.NOOVERWRITE)
    if flags == v.DUPSORT:
        with pytest.raises(v.KeyExists):
            db.put(b"k", b"a", flags=v.NODUPDATA)
    db.delete(b"k")
    assert list(db.items()) == [(b"l", b"z")]


# ---- transactions ----------------------------------------------------------------------


def test_transactions(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    with env.begin() as txn:
        db.put(b"committed", b"1", txn=txn)
    assert not txn.active and db.get(b"committed") == b"1"

    with pytest.raises(RuntimeError):
        with env.begin() as txn:
            db.put(b"aborted", b"1", txn=txn)
            raise RuntimeError("undo")
    assert db.get(b"aborted") is None

    parent = env.begin()
    db.put(b"parent", b"1", txn=parent)
    child = parent.begin()
    db.put(b"child-aborted", b"1", txn=child)
    assert db.get(b"child-aborted", txn=child) == b"1"
    child.abort()
    with parent.begin() as child2:
        db.put(b"child-committed", b"1", txn=child2)
    assert db.get(b"child-committed", txn=parent) == b"1"
    parent.commit()
    assert [k for k, _ in db.items()] == [b"child-committed", b"committed", b"parent"]

    # Committing a parent ends its children: their IDs name nothing after.
    parent = env.begin()
    child = parent.begin()
    parent.abort()
    with pytest.raises(v.BadHandle):
        child.commit()
    with pytest.raises(ValueError):
        child.commit()


def test_lock_conflict_between_connections(env: v.Env, server: Server, name: str) -> None:
    db1 = env.open(name, create=True)
    with v.connect("127.0.0.1", home="default") as env2:
        db2 = env2.open(name)
        holder = env.begin()
        db1.put(b"k", b"1", txn=holder)
        txn2 = env2.begin(flags=v.TXN_NOWAIT)
        with pytest.raises(v.LockConflict) as err:
            db2.put(b"k", b"2", txn=txn2)
        assert err.value.status in (v.LOCK_DEADLOCK, v.LOCK_NOTGRANTED)
        txn2.abort()

        # retry: the first try conflicts, the holder then commits, the
        # second try gets the lock.
        tries = []

        def work(txn: v.Txn) -> str:
            tries.append(1)
            try:
                db2.put(b"k", b"2", txn=txn)
            except v.LockConflict:
                holder.commit()
                raise
            return "done"

        assert env2.retry(work, flags=v.TXN_NOWAIT) == "done"
        assert len(tries) == 2
        assert db1.get(b"k") == b"2"

        def always(txn: v.Txn) -> None:
            raise v.LockConflict(v.LOCK_DEADLOCK, "test")

        with pytest.raises(v.LockConflict):
            env2.retry(always, tries=2)


# ---- cursors ----------------------------------------------------------------------------


def test_cursors_both_ways(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    keys = [b"%03d" % i for i in range(0, 100, 3)]
    db.put_many((k, k * 2) for k in keys)
    with db.cursor() as cur:
        fwd = []
        rec = cur.next()
        while rec is not None:
            fwd.append(rec)
            rec = cur.next()
        # Past the end the cursor stays on the last record.
        assert cur.current() == fwd[-1]
        back = []
        rec = cur.last()
        while rec is not None:
            back.append(rec)
            rec = cur.prev()
        assert [k for k, _ in fwd] == keys and back == fwd[::-1]
        assert cur.first() == (keys[0], keys[0] * 2) and cur.last() == (keys[-1], keys[-1] * 2)
        assert cur.set_range(b"010") == (b"012", b"012012")
        assert cur.set(b"010") is None
        assert cur.get_both(b"012", b"012012") == (b"012", b"012012")
        cur.replace(b"new")
        assert cur.current() == (b"012", b"new")
        other = cur.dup()
        assert other.current() == (b"012", b"new")
        cur.delete()
        assert cur.current() is None
        assert cur.next() == (b"015", b"015015")
        assert other.next() == (b"015", b"015015")
        other.close()
        cur.put(b"013", b"put", v.KEYFIRST)
        assert db.get(b"013") == b"put"
        assert cur.get(v.SET, b"003", partial=(1, 2)) == (b"003", b"03")
    # A walk forward from a placed cursor, and the same backwards.
    with db.cursor() as cur:
        cur.set(b"090")
        assert [k for k, _ in cur] == [b"093", b"096", b"099"]
        cur.set(b"009")
        assert [k for k, _ in cur.walk(v.PREV)] == [b"006", b"003", b"000"]


def test_record_numbers(env: v.Env, name: str) -> None:
    db = env.open(name, type=v.RECNO, create=True, flags=v.RENUMBER)
    for d in (b"a", b"b", b"c"):
        db.append(d)
    with db.cursor() as cur:
        assert cur.set_recno(2) == (2, b"b")
        assert cur.get_recno() == 2
        assert cur.put(None, b"after-b", v.AFTER) == 3
    assert list(db.values()) == [b"a", b"b", b"after-b", b"c"]
    bt = env.open(name + "2", create=True, flags=v.RECNUM)
    bt.put_many([(b"x", b"1"), (b"y", b"2"), (b"z", b"3")])
    assert bt.get(2, flags=v.SET_RECNO) == b"2"
    with bt.cursor() as cur:
        cur.set(b"z")
        assert cur.get_recno() == 3


def test_items_prefix_start_reverse(env: v.Env, name: str) -> None:
    db = env.open(name, create=True, flags=v.DUP)
    keys = [b"a", b"ab", b"ab", b"abc", b"ab\xff", b"ab\xff\xff", b"ac", b"b", b"\xff", b"\xff\xff"]
    db.put_many((k, b"%d" % i) for i, k in enumerate(keys))
    model = [(k, b"%d" % i) for i, k in enumerate(keys)]
    model.sort(key=lambda r: r[0])  # stable: duplicates keep their order
    cases = [
        ({"prefix": b"ab"}, [r for r in model if r[0].startswith(b"ab")]),
        ({"prefix": b"ab", "reverse": True}, [r for r in model if r[0].startswith(b"ab")][::-1]),
        (
            {"prefix": b"\xff", "reverse": True},
            [r for r in model if r[0].startswith(b"\xff")][::-1],
        ),
        ({"prefix": b"zz"}, []),
        ({"prefix": b""}, model),
        ({"start": b"ab"}, [r for r in model if r[0] >= b"ab"]),
        ({"start": b"ab", "reverse": True}, [r for r in model if r[0] <= b"ab"][::-1]),
        ({"start": b"aa", "reverse": True}, [r for r in model if r[0] <= b"aa"][::-1]),
        ({"start": b"\xff\xff\xff", "reverse": True}, model[::-1]),
        ({"start": b"\xff\xff\xff"}, []),
        ({"reverse": True}, model[::-1]),
    ]
    for kw, want in cases:
        for window in (1, 3, 64):
            assert list(db.items(window=window, **kw)) == want, (kw, window)


def test_join(env: v.Env, name: str) -> None:
    primary = env.open(name, create=True)
    color = env.open(name + "-color", create=True, flags=v.DUPSORT)
    size = env.open(name + "-size", create=True, flags=v.DUPSORT)
    fruit = {
        b"apple": (b"red", b"small"),
        b"cherry": (b"red", b"tiny"),
        b"melon": (b"green", b"big"),
        b"plum": (b"red", b"small"),
    }
    for k, (col, sz) in fruit.items():
        primary.put(k, b"data-" + k)
        color.put(col, k)
        size.put(sz, k)
    with color.cursor() as c1, size.cursor() as c2:
        assert c1.set(b"red") is not None and c2.set(b"small") is not None
        with primary.join([c1, c2]) as j:
            assert sorted(j) == [(b"apple", b"data-apple"), (b"plum", b"data-plum")]
        with primary.join([c1, c2]) as j:
            first = j.get(v.JOIN_ITEM)
            assert first is not None and first[0] in (b"apple", b"plum") and first[1] == b""
    with pytest.raises(ValueError):
        primary.join([])


# ---- the database and the environment ---------------------------------------------------


def test_database_operations(env: v.Env, name: str) -> None:
    db = env.open(name, create=True, pagesize=8192)
    db.put_many((b"%02d" % i, b"x") for i in range(20))
    assert db.stat()["pagesize"] == 8192
    assert db.stat()["nkeys"] == 20
    kr = db.key_range(b"10")
    assert kr.below == pytest.approx(0.5) and kr.at == pytest.approx(0.05)
    assert db.byteswapped() is False
    db.sync()
    db.truncate()
    assert len(db) == 0 and list(db.items()) == []
    db.put(b"kept", b"1")
    db.rename(name + "-new")
    assert db.id == 0 and db.name == name + "-new"
    with pytest.raises(v.Error) as err:
        env.open(name)
    assert err.value.status == errno.ENOENT
    again = env.open(name + "-new")
    assert again.get(b"kept") == b"1"
    again.remove()
    with pytest.raises(v.Error) as err:
        env.open(name + "-new")
    assert err.value.status == errno.ENOENT
    with pytest.raises(v.Error) as err:
        env.open(name, create=True, exclusive=True)
        env.open(name, create=True, exclusive=True)
    assert err.value.status == errno.EEXIST
    sub = env.open(name + "-subs", "one", create=True)
    sub.put(b"a", b"1")
    sub.close()
    env.rename(name + "-subs", "two", subdb="one")
    assert env.open(name + "-subs", "two").get(b"a") == b"1"
    tmp = env.open(None, create=True)
    tmp.put(b"t", b"1")
    assert tmp.get(b"t") == b"1"


def test_a_list_of_servers_keeps_the_first_that_serves_the_home(server: Server) -> None:
    # As for the members of a replicated group: 192.0.2.1 (a documentation
    # address, unreachable here) is passed over, and a member that refuses
    # the home is too, until none is left.
    env = v.connect("192.0.2.1,127.0.0.1", "default", timeout=2)
    assert env.id != 0
    env.close()
    with pytest.raises(v.BadHome):
        v.connect("192.0.2.1,127.0.0.1", "no-such-home", timeout=2)
    with pytest.raises(v.TransportError):
        v.connect("192.0.2.1,192.0.2.1", "default", timeout=2)


def test_environment_operations(server: Server, name: str) -> None:
    conn = v.Connection("127.0.0.1")
    env = v.Env.create(conn, 30)
    env.set_cachesize(0, 1 << 20, 1)
    env.set_flags(v.TXN_NOSYNC, True)
    with pytest.raises(v.BadHome):
        env.open_home("no-such-home")
    env.open_home("default")
    db = env.open(name, create=True)
    db.put(b"k", b"v")
    env.close()
    assert env.id == 0
    # The database ended with its environment.
    with pytest.raises(v.BadHandle):
        db.get(b"k")
    conn.close()
    with pytest.raises(v.TransportError):
        conn.null()

    with v.connect("127.0.0.1", home="ro") as ro:
        with pytest.raises(v.AccessRefused) as err:
            ro.open(name, create=True)
        assert err.value.status == errno.EACCES
    with v.connect("127.0.0.1") as bare:
        bare.remove_home("default")
        assert bare.id == 0


# ---- walks and batches -------------------------------------------------------------------


def test_pipelined_walks_equal_plain(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    db.put_many((b"%05d" % i, b"v%d" % i) for i in range(0, 3000, 2))
    with db.cursor() as cur:
        plain = []
        while (rec := cur.next()) is not None:
            plain.append(rec)
    for window in (1, 2, 7, 64, 500):
        with db.cursor() as cur:
            assert list(cur.walk(v.NEXT, window)) == plain, window
        with db.cursor() as cur:
            assert list(cur.walk(v.PREV, window)) == plain[::-1], window
        with db.cursor() as cur:
            assert list(cur.walk(v.NEXT, window, limit=5)) == plain[:5], window


def test_walk_while_another_connection_writes(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    base = {b"%05d" % i: b"base" for i in range(0, 4000, 4)}
    db.put_many(base)
    with v.connect("127.0.0.1", home="default") as env2:
        writer = env2.open(name)
        for window in (1, 64):
            written = {}
            seen = []
            for k, _ in db.items(window=window):
                seen.append(k)
                # Ahead of the walk, for the records there from the start;
                # the walk's own connection makes calls between its steps too.
                if not k.endswith(b"w"):
                    new = b"%05d" % (int(k) + 1 + window % 2) + b"w"
                    writer.put(new, b"new")
                    written[new] = b"new"
                    assert db.get(k) is not None
            assert seen == sorted(set(seen)), "keys ascend, none twice"
            assert set(base) <= set(seen), "every record there from the start and not deleted"
            assert set(seen) <= set(base) | set(written) | set(db.keys()), "nothing made up"
            # What the walk met of the writes: those ahead of it.
            assert any(k.endswith(b"w") for k in seen)


def test_walk_between_other_calls(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    db.put_many((b"%04d" % i, b"x") for i in range(500))
    with db.cursor() as cur:
        walk = cur.walk(v.NEXT, 64)
        got = []
        for k, _ in walk:
            got.append(k)
            if len(got) % 7 == 0:
                # Plain calls while the walk has calls in flight.
                assert db.get(k) == b"x"
                env.connection.null()
    assert got == [b"%04d" % i for i in range(500)]
    # A walk left early closes its cursor with the next call.
    for k, _ in db.items():
        break
    [(proc, args)] = env.connection._later
    (cursor_id,) = struct.unpack(">i", args)
    db.get(b"0000")
    assert not env.connection._later and env.connection.in_flight() == 0
    left = v.Cursor(db, cursor_id)
    with pytest.raises(v.BadHandle):
        left.next()


def test_put_many_failure(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    db.put(b"005", b"old")
    txn = env.begin()
    items = [(b"%03d" % i, b"new") for i in range(200)]
    with pytest.raises(v.KeyExists) as err:
        db.put_many(items, txn=txn, flags=v.NOOVERWRITE, window=16)
    assert err.value.index == 5  # type: ignore[attr-defined]
    assert db.get(b"004", txn=txn) == b"new"
    txn.abort()
    assert list(db.items()) == [(b"005", b"old")]
    assert env.connection.in_flight() == 0 or db.get(b"005") == b"old"
    assert db.put_many(iter(items[6:]), window=3, max_bytes=100) == 194
    assert len(db) == 195


def test_large_value(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    # The call record holds the header (40 bytes) and the put's fields
    # (11 words, two of them lengths) besides the key and the data.
    room = _rpc.MAX_CALL - 40 - 11 * 4 - 4
    big = bytes(range(256)) * (room // 256) + b"\x01" * (room % 256)
    assert len(big) == room and len(big) > 64 * 1024 * 1024 - 128
    db.put(b"kkkk", big)
    assert db.get(b"kkkk") == big
    assert db.get(b"kkkk", partial=(room - 3, 10)) == big[-3:]
    with pytest.raises(ValueError):
        db.put(b"kkkk", big + b"\x00")
    db.delete(b"kkkk")
    env.connection.null()


# ---- errors and arguments ----------------------------------------------------------------


def test_errors(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    with pytest.raises(KeyError) as err:
        db[b"missing"]
    e = err.value
    assert isinstance(e, v.NotFound) and isinstance(e, v.Error)
    assert e.status == v.NOTFOUND and e.text == "VDB_NOTFOUND: No matching key/data pair found"
    assert str(e) == "db_get: VDB_NOTFOUND: No matching key/data pair found"
    with pytest.raises(v.NotFound):
        db.delete(b"missing")
    cases = [
        (v.NOTFOUND, v.NotFound),
        (v.KEYEMPTY, v.NotFound),
        (v.KEYEXIST, v.KeyExists),
        (v.LOCK_DEADLOCK, v.LockConflict),
        (v.LOCK_NOTGRANTED, v.LockConflict),
        (errno.EACCES, v.AccessRefused),
        (v.DB_SRV_BAD_HOME, v.BadHome),
        (v.DB_SRV_BAD_ID, v.BadHandle),
        (v.CLIENT_RPC_ERROR, v.TransportError),
        (errno.EINVAL, v.Error),
        (v.RUNRECOVERY, v.Error),
    ]
    from varnholt_db.errors import error_for

    for status, kind in cases:
        got = error_for(status, "x")
        assert type(got) is kind and got.status == status, status
    assert error_for(errno.EINVAL).text == "Invalid argument"


def test_bad_arguments(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    rec = env.open(name + "-r", type=v.RECNO, create=True)
    hashed = env.open(name + "-h", type=v.HASH, create=True)
    txn = env.begin()
    cases = [
        (TypeError, lambda: db.put("str", b"v")),
        (TypeError, lambda: db.put(b"k", "str")),
        (TypeError, lambda: db.get(1)),
        (TypeError, lambda: rec.get(b"1")),
        (TypeError, lambda: rec.get(True)),
        (ValueError, lambda: rec.get(0)),
        (ValueError, lambda: rec.get(1 << 32)),
        (ValueError, lambda: db.put(b"k", b"v", flags=-1)),
        (TypeError, lambda: db.get(b"k", txn=5)),  # type: ignore[arg-type]
        (TypeError, lambda: db.get(b"k", partial=5)),  # type: ignore[arg-type]
        (ValueError, lambda: db.get(b"k", partial=(-1, 2))),
        (TypeError, lambda: env.open(name, pagesize_typo=512)),
        (ValueError, lambda: env.open("a\0b")),
        (ValueError, lambda: env.open(name, type=9)),
        (TypeError, lambda: env.open(5)),  # type: ignore[arg-type]
        (ValueError, lambda: db.append(b"x")),
        (ValueError, lambda: db.items(prefix=b"a", start=b"b")),
        (ValueError, lambda: hashed.items(prefix=b"a")),
        (TypeError, lambda: db.join([1])),  # type: ignore[list-item]
        (ValueError, lambda: v.Connection("127.0.0.1", port=0)),
    ]
    for kind, call in cases:
        before = env.connection.in_flight()
        with pytest.raises(kind):
            call()
        assert env.connection.in_flight() == before
    with pytest.raises(TypeError, match=r"encode it first"):
        db.get("text")
    txn.abort()
    env.connection.null()


def test_transport_errors(server: Server) -> None:
    with pytest.raises(v.TransportError):
        v.Connection("127.0.0.1", port=1, timeout=2)
    with pytest.raises(v.TransportError):
        v.Connection("no-such-host.invalid", timeout=2)
    with v.Connection("127.0.0.1") as conn:
        with pytest.raises(v.TransportError, match="procedure unavailable"):
            conn.call(41, b"", lambda b, at, end: None)
        with pytest.raises(v.TransportError, match="decode arguments"):
            conn.call(3, b"", lambda b, at, end: None)
        conn.null()


def test_threads_share_a_connection(env: v.Env, name: str) -> None:
    db = env.open(name, create=True)
    db.put_many((b"%d" % i, b"%d" % i) for i in range(100))
    bad = []

    def reader(seed: int) -> None:
        for i in range(300):
            k = b"%d" % ((i * seed) % 100)
            if db.get(k) != k:
                bad.append(k)

    threads = [threading.Thread(target=reader, args=(s,)) for s in (1, 3, 7, 11)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []


# ---- last: the server goes away ------------------------------------------------------


def test_server_gone_mid_walk(server: Server, name: str) -> None:
    env = v.connect("127.0.0.1", home="default", timeout=10)
    db = env.open(name, create=True)
    db.put_many((b"%05d" % i, b"x" * 200) for i in range(5000))
    walk = db.items()
    for _ in range(100):
        next(walk)
    server.kill()
    start = time.monotonic()
    with pytest.raises(v.TransportError):
        for _ in walk:
            pass
    assert time.monotonic() - start < 5
    assert not env.connection.connected
    with pytest.raises(v.TransportError):
        db.get(b"00001")
    env.close()
    server.start()
    with v.connect("127.0.0.1", home="default") as again:
        assert again.open(name).get(b"00001") == b"x" * 200
