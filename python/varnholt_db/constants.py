"""The storage library's numbers, as the server passes them on: access-method
types, status codes, flag words and operation codes. Each is the library's
name without its ``VDB_`` prefix (``VDB_NEXT`` is ``NEXT``); the tests check
every one against the library's header.
"""

from __future__ import annotations

# Access-method types.
BTREE = 1
HASH = 2
RECNO = 3
QUEUE = 4
UNKNOWN = 5  # open an existing database whatever its type

# The library's own error codes.
INCOMPLETE = -30999  # a sync could not finish
KEYEMPTY = -30998  # record number exists but holds no record
KEYEXIST = -30997  # the key (or key/data pair) already exists
LOCK_DEADLOCK = -30996  # lock conflict: abort the transaction, may retry
LOCK_NOTGRANTED = -30995  # lock conflict in a TXN_NOWAIT transaction
NOTFOUND = -30991  # no such key/data pair, or end of a cursor's walk
OLD_VERSION = -30990  # the home's store has an incompatible format version
RUNRECOVERY = -30989  # unrecoverable engine error; reopen with RECOVER

# The server's own codes, and the client's for a call that did not complete.
DB_SRV_BAD_HOME = -30993  # no home of that name is served (or none for this client)
DB_SRV_BAD_ID = -30992  # no handle of that ID and kind
CLIENT_RPC_ERROR = -30900  # the call did not complete (the text says why)

# Environment open.
CREATE = 0x1
NOMMAP = 0x8
RDONLY = 0x10  # databases only; an environment refuses it (EINVAL)
RECOVER = 0x20
THREAD = 0x40
TXN_NOSYNC = 0x80
USE_ENVIRON = 0x100
USE_ENVIRON_ROOT = 0x200
INIT_CDB = 0x400
INIT_LOCK = 0x800
INIT_LOG = 0x1000
INIT_MPOOL = 0x2000
INIT_TXN = 0x4000
RECOVER_FATAL = 0x8000
SYSTEM_MEM = 0x10000
PRIVATE = 0x20000
LOCKDOWN = 0x40000

# Environment verbose categories.
VERB_CHKPOINT = 1
VERB_DEADLOCK = 2
VERB_RECOVERY = 4
VERB_WAITSFOR = 8

# Database open (besides CREATE, NOMMAP, RDONLY, THREAD).
EXCL = 0x400
TRUNCATE = 0x4000

# Database flags (set ahead of open).
DUP = 0x1
DUPSORT = 0x2
RECNUM = 0x4
RENUMBER = 0x8
REVSPLITOFF = 0x10  # accepted, no effect
SNAPSHOT = 0x20  # accepted, no effect

# txn_begin (TXN_NOSYNC as above) and txn_commit.
TXN_NOWAIT = 0x1000
TXN_SYNC = 0x2000

# Operation codes: one per call. RMW may be added to reads inside a
# transaction (take the write lock at once).
AFTER = 1
APPEND = 2
BEFORE = 3
CACHED_COUNTS = 4
CONSUME = 6
CONSUME_WAIT = 7
CURRENT = 9
FIRST = 10
GET_BOTH = 12
GET_RECNO = 14
JOIN_ITEM = 15
KEYFIRST = 16
KEYLAST = 17
LAST = 18
NEXT = 19
NEXT_DUP = 20
NEXT_NODUP = 21
NODUPDATA = 22
NOOVERWRITE = 23
NOSYNC = 24
POSITION = 25
PREV = 27
PREV_NODUP = 28
RECORDCOUNT = 29
SET = 30
SET_RANGE = 31
SET_RECNO = 32
WRITECURSOR = 33
RMW = 0x80000000

# Join and environment remove.
JOIN_NOSORT = 0x1
FORCE = 0x4

# Key/data descriptor: partial access.
DATUM_PARTIAL = 0x4  # partial access: plen bytes at poff
