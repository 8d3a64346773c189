#!/usr/bin/env python3
"""Writes varnholt_db/_xdr.py, the Python client's XDR records, from the
server's interface definition (protocol/db_server.x).

    gen_xdr.py [DEFINITION [OUTPUT]]    (defaults: the tree's own files)

The parser reads what that definition uses and nothing more: constants,
structs of int, unsigned int, double, bounded string and opaque fields and
optional-data lists (a node struct whose last field points at its own kind,
named through a ``%typedef struct NODE *LIST;`` line), the ``%#define``
codes, and one program with one version. Anything else stops it with an
error, so that a definition that grows a construct the client does not know
cannot go unnoticed. The output is committed; tests/test_xdr.py regenerates
it and fails when the two differ.
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_X = HERE.parent.parent / "protocol" / "db_server.x"
DEFAULT_OUT = HERE.parent / "varnholt_db" / "_xdr.py"

# The fixed-size kinds and their struct codes (XDR order is big-endian).
FIXED = {"int": "i", "unsigned int": "I", "double": "d"}


class DefinitionError(Exception):
    """The definition holds something this parser does not know."""


@dataclass
class Field:
    name: str
    kind: str  # int, unsigned int, double, string, opaque, list
    bound: int = 0  # strings and opaques: the largest length
    node: str = ""  # lists: the node struct


@dataclass
class Definition:
    consts: dict[str, int] = field(default_factory=dict)
    defines: dict[str, int] = field(default_factory=dict)
    lists: dict[str, str] = field(default_factory=dict)  # list type -> node struct
    structs: dict[str, list[Field]] = field(default_factory=dict)
    program: tuple[str, int] = ("", 0)
    version: tuple[str, int] = ("", 0)
    procs: list[tuple[int, str, str, str]] = field(default_factory=list)  # number, name, arg, reply


def _number(text: str, d: Definition) -> int:
    text = text.strip()
    while text.startswith("(") and text.endswith(")"):
        text = text[1:-1].strip()
    if text in d.consts:
        return d.consts[text]
    try:
        return int(text, 0)
    except ValueError:
        raise DefinitionError(f"not a number: {text!r}") from None


def _passthrough(line: str, d: Definition) -> None:
    m = re.fullmatch(r"%#define\s+(\w+)\s+(.+)", line)
    if m:
        d.defines[m.group(1)] = _number(m.group(2), d)
        return
    m = re.fullmatch(r"%typedef\s+struct\s+(\w+)\s*\*\s*(\w+)\s*;", line)
    if m:
        d.lists[m.group(2)] = m.group(1)
    # Other lines are C for the header only (prototypes, comments).


def _field(text: str, d: Definition) -> Field:
    text = " ".join(text.split())
    m = re.fullmatch(r"(string|opaque) (\w+)<(\w*)>", text)
    if m:
        if not m.group(3):
            raise DefinitionError(f"unbounded {m.group(1)}: {text}")
        return Field(m.group(2), m.group(1), _number(m.group(3), d))
    m = re.fullmatch(r"(int|unsigned int|double) (\w+)", text)
    if m:
        return Field(m.group(2), m.group(1))
    m = re.fullmatch(r"(\w+) (\w+)", text)
    if m and m.group(1) in d.lists:
        return Field(m.group(2), "list", node=d.lists[m.group(1)])
    m = re.fullmatch(r"struct (\w+) ?\* ?(\w+)|(\w+) ?\* ?(\w+)", text)
    if m:
        return Field(m.group(2) or m.group(4), "next", node=m.group(1) or m.group(3))
    raise DefinitionError(f"unknown field: {text}")


def parse(source: str) -> Definition:
    """The definition in source (the text of a .x file)."""
    d = Definition()
    source = re.sub(r"/\*.*?\*/", " ", source, flags=re.S)
    body = []
    for raw in source.splitlines():
        line = raw.strip()
        if line.startswith("%"):
            _passthrough(line, d)
        elif line.startswith("#"):
            if not re.fullmatch(r"#(ifdef|ifndef|endif|else)\b.*", line):
                raise DefinitionError(f"unknown directive: {line}")
        else:
            body.append(line)
    text = " ".join(body)
    at = 0
    item = re.compile(
        r"\s*(?:const\s+(\w+)\s*=\s*([^;]+);"
        r"|struct\s+(\w+)\s*\{([^}]*)\}\s*;"
        r"|program\s+(\w+)\s*\{\s*version\s+(\w+)\s*\{([^}]*)\}\s*=\s*(\w+)\s*;\s*\}\s*=\s*(\w+)\s*;)"
    )
    while at < len(text):
        if not text[at:].strip():
            break
        m = item.match(text, at)
        if not m:
            raise DefinitionError(f"unknown construct at: {text[at:at + 60].strip()!r}")
        at = m.end()
        if m.group(1):
            d.consts[m.group(1)] = _number(m.group(2), d)
        elif m.group(3):
            fields = [_field(f, d) for f in m.group(4).split(";") if f.strip()]
            d.structs[m.group(3)] = fields
        else:
            if d.program[0]:
                raise DefinitionError("a second program")
            d.program = (m.group(5), _number(m.group(9), d))
            d.version = (m.group(6), _number(m.group(8), d))
            for proc in m.group(7).split(";"):
                if not proc.strip():
                    continue
                p = re.fullmatch(r"\s*(\w+)\s+(\w+)\s*\(\s*(\w+)\s*\)\s*=\s*(\w+)\s*", proc)
                if not p:
                    raise DefinitionError(f"unknown procedure: {proc.strip()}")
                d.procs.append((_number(p.group(4), d), p.group(2), p.group(3), p.group(1)))
    _check(d)
    return d


def _check(d: Definition) -> None:
    for lst, node in d.lists.items():
        fields = d.structs.get(node)
        if not fields or fields[-1].kind != "next" or fields[-1].node != node:
            raise DefinitionError(f"list {lst}: {node} is not a node that ends with its link")
        if [f.kind for f in fields[:-1]] != ["opaque"]:
            raise DefinitionError(f"list {lst}: {node} must hold one opaque entry")
    for name, fields in d.structs.items():
        for f in fields:
            if f.kind == "next" and name not in d.lists.values():
                raise DefinitionError(f"{name}.{f.name}: a pointer outside a list node")
    for number, proc, arg, reply in d.procs:
        for rec in (arg, reply):
            if rec not in d.structs:
                raise DefinitionError(f"procedure {proc}: no record {rec}")
    if not d.program[0]:
        raise DefinitionError("no program")


def short(record: str) -> str:
    """The Python name of a record: __db_get_msg -> db_get_msg."""
    return record.lstrip("_")


def proc_name(proc: str, arg: str) -> str:
    """DBPROC_DB_GET with __db_get_msg -> db_get (the record names the procedure)."""
    name = short(arg)
    return name[: -len("_msg")] if name.endswith("_msg") else proc.lower()


class _Writer:
    def __init__(self, d: Definition):
        self.d = d
        self.lines: list[str] = []
        self.structs: dict[str, str] = {}

    def fmt(self, codes: str) -> str:
        if codes not in self.structs:
            self.structs[codes] = f"_S_{codes}"
        return self.structs[codes]

    def encoder(self, rec: str, fields: list[Field]) -> list[str]:
        args = ", ".join(f"{f.name}: {_py_type(f)}" for f in fields)
        out = [f"def enc_{short(rec)}({args}) -> bytes:"]
        out.append(f'    """Encodes {rec}."""')
        parts: list[str] = []
        codes, values = "", []

        def close_run() -> None:
            nonlocal codes, values
            if codes:
                parts.append(f"{self.fmt(codes)}.pack({', '.join(values)})")
            codes, values = "", []

        for f in fields:
            if f.kind in FIXED:
                codes += FIXED[f.kind]
                values.append(f.name)
            elif f.kind in ("string", "opaque"):
                out.append(f"    n_{f.name} = len({f.name})")
                out.append(f"    if n_{f.name} > {f.bound}:")
                out.append(f'        raise XdrError("{f.name}: longer than {f.bound} bytes")')
                codes += "I"
                values.append(f"n_{f.name}")
                close_run()
                parts.append(f.name)
                parts.append(f"_PAD[-n_{f.name} & 3]")
            elif f.kind == "list":
                close_run()
                bound = self.d.structs[f.node][0].bound
                parts.append(f"_enc_list({f.name}, {bound})")
            else:
                raise DefinitionError(f"{rec}.{f.name}: cannot encode {f.kind}")
        close_run()
        if len(parts) == 1:
            out.append(f"    return {parts[0]}")
        else:
            out.append(f"    return b\"\".join(({', '.join(parts)},))")
        return out

    def decoder(self, rec: str, fields: list[Field]) -> list[str]:
        # The fields' locals carry a prefix, so that none can be taken for
        # the offset (a field may well be named "at").
        ret = ", ".join(_py_type(f) for f in fields)
        out = [f"def dec_{short(rec)}(b: bytes, at: int, end: int) -> tuple[{ret}]:"]
        out.append(f'    """Decodes {rec} from b[at:end]; XdrError when it does not fit."""')
        codes, names = "", []

        def close_run() -> None:
            nonlocal codes, names
            if codes:
                target = ", ".join(names) + ("," if len(names) == 1 else "")
                out.append(f"    {target} = {self.fmt(codes)}.unpack_from(b, at)")
                out.append(f"    at += {_size(codes)}")
            codes, names = "", []

        for f in fields:
            v = f"f_{f.name}"
            if f.kind in FIXED:
                codes += FIXED[f.kind]
                names.append(v)
            elif f.kind in ("string", "opaque"):
                codes += "I"
                names.append(f"n_{f.name}")
                close_run()
                out.append(f"    if n_{f.name} > {f.bound}:")
                out.append(f'        raise XdrError("{f.name}: longer than {f.bound} bytes")')
                out.append(f"    {v} = b[at : at + n_{f.name}]")
                out.append(f"    at += n_{f.name} + (-n_{f.name} & 3)")
            elif f.kind == "list":
                close_run()
                bound = self.d.structs[f.node][0].bound
                out.append(f"    {v}, at = _dec_list(b, at, end, {bound})")
            else:
                raise DefinitionError(f"{rec}.{f.name}: cannot decode {f.kind}")
        close_run()
        out.append("    if at > end:")
        out.append(f'        raise XdrError("{rec}: the record is cut short")')
        values = ", ".join(f"f_{f.name}" for f in fields)
        out.append(f"    return ({values},)" if len(fields) == 1 else f"    return ({values})")
        return out

    def write(self) -> str:
        d = self.d
        body: list[str] = []
        records = [r for r in d.structs if r not in d.lists.values()]
        for rec in records:
            body += [""] + [""] + self.encoder(rec, d.structs[rec])
            body += [""] + [""] + self.decoder(rec, d.structs[rec])
        head = [
            '"""The XDR records of program %d version %d: generated by python/tools/gen_xdr.py'
            % (d.program[1], d.version[1]),
            "from protocol/db_server.x. Do not edit; run the generator again instead.",
            "",
            "enc_RECORD(fields...) returns the record's bytes; dec_RECORD(b, at, end)",
            "returns its fields as a tuple. Strings and opaques are bytes, lists are",
            "lists of the entries' bytes. Both raise XdrError for a length past its",
            "bound or a record cut short (decoding may also raise struct.error).",
            '"""',
            "",
            "from __future__ import annotations",
            "",
            "import struct",
            "",
            f"PROGRAM = {d.program[1]}",
            f"VERSION = {d.version[1]}",
        ]
        for name, value in d.consts.items():
            head.append(f"{name} = {value}")
        for name, value in d.defines.items():
            head.append(f"{name} = {value}")
        head += [
            "",
            "# Every record's fields in order, as (name, kind, bound): kind is int,",
            "# unsigned int, double, string, opaque or list; bound the largest length",
            "# of a string, an opaque or a list's entries (0 for the others).",
            "RECORDS: dict[str, tuple[tuple[str, str, int], ...]] = {",
        ]
        for rec in records:
            fs = []
            for f in d.structs[rec]:
                bound = d.structs[f.node][0].bound if f.kind == "list" else f.bound
                fs.append(f"({f.name!r}, {f.kind!r}, {bound})")
            head.append(f"    {rec!r}: ({', '.join(fs)},),")
        head += [
            "}",
            "",
            "# Procedure number -> (name, argument record, reply record).",
            "PROCEDURES: dict[int, tuple[str, str, str]] = {",
        ]
        for number, proc, arg, reply in d.procs:
            head.append(f"    {number}: ({proc_name(proc, arg)!r}, {arg!r}, {reply!r}),")
        head += ["}", "", "# The procedure numbers by name."]
        for number, proc, arg, reply in d.procs:
            head.append(f"PROC_{proc_name(proc, arg).upper()} = {number}")
        head += [
            "",
            "",
            "class XdrError(ValueError):",
            '    """A record that cannot be encoded or decoded."""',
            "",
            "",
            '_PAD = (b"", b"\\0", b"\\0\\0", b"\\0\\0\\0")',
        ]
        self.fmt("I")
        self.fmt("II")
        for codes, name in sorted(self.structs.items(), key=lambda kv: kv[1]):
            head.append(f'{name} = struct.Struct(">{codes}")')
        head += [
            "",
            "",
            "def _enc_list(entries: list[bytes], bound: int) -> bytes:",
            '    """An optional-data list: 1 and the entry before each node, 0 after the last."""',
            "    parts: list[bytes] = []",
            "    for entry in entries:",
            "        n = len(entry)",
            "        if n > bound:",
            '            raise XdrError(f"list entry: longer than {bound} bytes")',
            "        parts += (_S_II.pack(1, n), entry, _PAD[-n & 3])",
            "    parts.append(_S_I.pack(0))",
            '    return b"".join(parts)',
            "",
            "",
            "def _dec_list(b: bytes, at: int, end: int, bound: int) -> tuple[list[bytes], int]:",
            '    """The entries of a list at b[at:] and the offset past it; a loop, not recursion."""',
            "    entries: list[bytes] = []",
            "    while True:",
            "        if at + 4 > end:",
            '            raise XdrError("list: the record is cut short")',
            "        (more,) = _S_I.unpack_from(b, at)",
            "        at += 4",
            "        if more == 0:",
            "            return entries, at",
            "        if more != 1 or at + 4 > end:",
            '            raise XdrError("list: not a boolean, or cut short")',
            "        (n,) = _S_I.unpack_from(b, at)",
            "        if n > bound or at + 4 + n > end:",
            '            raise XdrError("list entry: too long, or cut short")',
            "        entries.append(b[at + 4 : at + 4 + n])",
            "        at += 4 + n + (-n & 3)",
        ]
        return "\n".join(head + body) + "\n"


def _py_type(f: Field) -> str:
    return {"int": "int", "unsigned int": "int", "double": "float", "list": "list[bytes]"}.get(
        f.kind, "bytes"
    )


def _size(codes: str) -> int:
    return sum(8 if c == "d" else 4 for c in codes)


def generate(source: str) -> str:
    """The text of _xdr.py for the definition in source."""
    return _Writer(parse(source)).write()


def main(argv: list[str]) -> int:
    src = Path(argv[1]) if len(argv) > 1 else DEFAULT_X
    dst = Path(argv[2]) if len(argv) > 2 else DEFAULT_OUT
    try:
        text = generate(src.read_text())
    except DefinitionError as e:
        print(f"gen_xdr.py: {src}: {e}", file=sys.stderr)
        return 1
    dst.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
