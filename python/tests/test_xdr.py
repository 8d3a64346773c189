"""The Python side of the wire against the tree's definitions: the committed
_xdr.py is what the generator makes of protocol/db_server.x; every record
encodes to the bytes that a reading of the .x made here independently
prescribes and decodes back; the worked examples' bytes; the procedure
table; and the library's numbers and texts against its headers."""

from __future__ import annotations

import random
import re
import struct
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python" / "tools"))

import gen_xdr  # noqa: E402

import varnholt_db as v  # noqa: E402
from varnholt_db import _xdr  # noqa: E402
from varnholt_db.errors import TEXTS  # noqa: E402

X_FILE = ROOT / "protocol" / "db_server.x"


def test_committed_output_is_the_generators() -> None:
    committed = (ROOT / "python" / "varnholt_db" / "_xdr.py").read_text()
    assert (
        gen_xdr.generate(X_FILE.read_text()) == committed
    ), "python/varnholt_db/_xdr.py is stale: run python/tools/gen_xdr.py"


def test_a_changed_definition_changes_the_output() -> None:
    source = X_FILE.read_text()
    committed = gen_xdr.generate(source)
    changed = source.replace(
        "struct __dbc_get_reply {\n\tint status;",
        "struct __dbc_get_reply {\n\tunsigned int status;",
    )
    assert changed != source
    assert gen_xdr.generate(changed) != committed
    for construct in (
        "union u switch (int d) { case 0: void; };",
        "enum e { A = 1 };",
        "typedef int t;",
    ):
        with pytest.raises(gen_xdr.DefinitionError):
            gen_xdr.generate(source + construct)
    with pytest.raises(gen_xdr.DefinitionError):
        gen_xdr.generate(
            source.replace("opaque key_bytes<DB_SERVER_MAXITEM>;", "opaque key_bytes<>;")
        )


# ---- an independent reading of the .x ------------------------------------------------


def _read_x() -> tuple[dict[str, list[tuple[str, str]]], dict[int, tuple[str, str]]]:
    text = re.sub(r"/\*.*?\*/", "", X_FILE.read_text(), flags=re.S)
    lists = set(re.findall(r"%typedef struct \w+ \*(\w+);", text))
    records = {}
    for name, body in re.findall(r"struct\s+(__\w+)\s*\{(.*?)\};", text, re.S):
        fields = []
        for decl in filter(None, (d.strip() for d in body.split(";"))):
            words = decl.replace("<", " <").split()
            if words[0] in ("string", "opaque"):
                fields.append((words[1], words[0]))
            elif words[0] in lists:
                fields.append((words[1], "list"))
            else:
                fields.append((words[-1], " ".join(words[:-1])))
        records[name] = fields
    procs = {
        int(n): (arg, reply)
        for reply, arg, n in re.findall(
            r"(__\w+_reply)\s+DBPROC_\w+\((__\w+_msg)\)\s*=\s*(\d+);", text
        )
    }
    return records, procs


RECORDS, PROCS = _read_x()


def _sample(kind: str, rnd: random.Random) -> object:
    if kind == "int":
        return rnd.choice([0, -1, 1, -(1 << 31), (1 << 31) - 1, rnd.randrange(-(1 << 31), 1 << 31)])
    if kind == "unsigned int":
        return rnd.choice([0, 1, (1 << 32) - 1, rnd.randrange(1 << 32)])
    if kind == "double":
        return rnd.choice([0.0, 0.05, -1.5, rnd.random()])
    if kind in ("string", "opaque"):
        return bytes(rnd.randrange(256) for _ in range(rnd.choice([0, 1, 3, 4, 5, 8, 9])))
    if kind == "list":
        return [
            bytes(rnd.randrange(256) for _ in range(rnd.choice([4, 0, 5])))
            for _ in range(rnd.randrange(4))
        ]
    raise AssertionError(kind)


def _ref_encode(fields: list[tuple[str, str]], values: list[object]) -> bytes:
    def item(b: bytes) -> bytes:
        return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)

    out = b""
    for (_, kind), value in zip(fields, values):
        if kind == "int":
            out += struct.pack(">i", value)
        elif kind == "unsigned int":
            out += struct.pack(">I", value)
        elif kind == "double":
            out += struct.pack(">d", value)
        elif kind in ("string", "opaque"):
            out += item(value)  # type: ignore[arg-type]
        else:
            out += b"".join(struct.pack(">I", 1) + item(e) for e in value) + struct.pack(">I", 0)  # type: ignore[attr-defined]
    return out


def test_every_record_round_trips() -> None:
    ours = {rec: [(f, k) for f, k, _ in fields] for rec, fields in _xdr.RECORDS.items()}
    assert ours == {r: f for r, f in RECORDS.items()}, "the records' fields and kinds"
    rnd = random.Random(351457)
    for rec, fields in RECORDS.items():
        enc = getattr(_xdr, "enc_" + rec.lstrip("_"))
        dec = getattr(_xdr, "dec_" + rec.lstrip("_"))
        for _ in range(20):
            values = [_sample(kind, rnd) for _, kind in fields]
            want = _ref_encode(fields, values)
            got = enc(*values)
            assert got == want, rec
            # Decoded from the middle of a buffer, as replies are.
            buf = b"\xee" * 8 + got + b"\xdd" * 8
            assert list(dec(buf, 8, 8 + len(got))) == values, rec
            if got:
                with pytest.raises((_xdr.XdrError, struct.error)):
                    dec(got[:-1], 0, len(got) - 1)


def test_procedures() -> None:
    assert {n: (a, r) for n, (_, a, r) in _xdr.PROCEDURES.items()} == PROCS
    assert sorted(PROCS) == list(range(1, _xdr.DB_SERVER_MAXPROC + 1))
    assert _xdr.PROCEDURES[17][0] == "db_get" and _xdr.PROCEDURES[39][0] == "dbc_get"
    assert (_xdr.PROGRAM, _xdr.VERSION) == (351457, 1)


def test_worked_examples() -> None:
    # The entries hold the server's words as they lie in its memory (x86 here).
    five, seven = b"\x05\0\0\0", b"\x07\0\0\0"
    stat = bytes.fromhex(
        "00000000 00000001 00000004 05000000 00000001 00000004 07000000 00000000".replace(" ", "")
    )
    assert _xdr.enc_db_stat_reply(0, [five, seven]) == stat
    assert _xdr.dec_db_stat_reply(stat, 0, len(stat)) == (0, [five, seven])
    assert _xdr.enc_db_join_msg(9, [b"\1\0\0\0", b"\2\0\0\0"], 3) == bytes.fromhex(
        "00000009 00000001 00000004 01000000 00000001 00000004 02000000 00000000 00000003".replace(
            " ", ""
        )
    )
    assert _xdr.enc_env_open_msg(7, b"", 1, 2) == bytes.fromhex(
        "00000007 00000000 00000001 00000002".replace(" ", "")
    )
    assert _xdr.enc_db_del_msg(1, 0, 0, 0, 0, b"abcde", 0)[20:32] == b"\0\0\0\x05abcde\0\0\0"
    assert _xdr.enc_db_create_msg(5, 6) == bytes.fromhex("0000000500000006")  # flags first
    with pytest.raises(_xdr.XdrError):
        _xdr.dec_db_stat_reply(bytes.fromhex("00000000 00000002".replace(" ", "")), 0, 8)
    with pytest.raises(_xdr.XdrError):
        _xdr.dec_db_get_reply(bytes.fromhex("00000000 7fffffff".replace(" ", "")), 0, 8)


# ---- the library's numbers and texts -------------------------------------------------


def test_constants_match_the_library_header() -> None:
    header = (ROOT / "storage" / "vdb.h").read_text()
    defines = dict(
        re.findall(r"#define (VDB_\w+|DATUM_PARTIAL) \(?(-?(?:0x)?[0-9a-fA-F]+)u?\)?", header)
    )
    defines = {k: int(x, 0) for k, x in defines.items() if not k.startswith("VDB_VERSION")}
    assert len(defines) > 70
    for cname, value in defines.items():
        pname = cname[4:] if cname.startswith("VDB_") else cname
        assert getattr(v, pname, None) == value, cname
    assert (v.DB_SRV_BAD_HOME, v.DB_SRV_BAD_ID) == (_xdr.DB_SRV_BAD_HOME, _xdr.DB_SRV_BAD_ID)
    rpc_h = (ROOT / "client" / "vdb_rpc.h").read_text()
    assert f"#define VDB_CLIENT_RPC_ERROR ({v.CLIENT_RPC_ERROR})" in rpc_h


def test_texts_match_the_cxx_clients() -> None:
    header = (ROOT / "storage" / "vdb_texts.h").read_text() + (
        ROOT / "client" / "vdb_status.cc"
    ).read_text()
    theirs = {}
    for name, text in re.findall(r'\{(\w+), "([^"]*)"\}', header):
        code = 0 if name == "0" else getattr(v, name[4:] if name.startswith("VDB_") else name)
        theirs[code] = text
    assert theirs == TEXTS
