// Varnholt DB 3.2.9: the storage library's one public header.
//
// Four handle types: an environment (vdb_env) is opened in a home directory;
// databases (vdb_db), transactions (vdb_txn) and cursors (vdb_cursor) live in
// an environment. Every operation returns an int status: 0 on success, a
// positive errno value (EINVAL, ENOENT, EEXIST, EBUSY, ENOMEM, EACCES, ...)
// or one of the library's negative VDB_* codes below. No operation throws,
// blocks or waits for another caller: a lock conflict fails at once. One
// thread calls the library: its handles are not to be shared between
// threads. Two exceptions, each said at its function: vdb_env_backup may
// run on a second thread while that one goes on, and the log syncs that
// vdb_sync_defer hands off run on a helper thread of the library's own,
// which shares only the engine's sync state with its callers, under a lock.
//
// Flag words, types and modes are the numbers below; the server passes what
// its clients send through unchanged, so these values are part of the wire
// contract and are never renumbered. A flag word holding a bit that the
// operation does not accept is refused with EINVAL and changes nothing.
#ifndef VDB_STORAGE_VDB_H
#define VDB_STORAGE_VDB_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// ---- Release -------------------------------------------------------------

#define VDB_VERSION_MAJOR 3
#define VDB_VERSION_MINOR 2
#define VDB_VERSION_PATCH 9

// ---- Access-method types ------------------------------------------------

#define VDB_BTREE 1
#define VDB_HASH 2
#define VDB_RECNO 3
#define VDB_QUEUE 4
#define VDB_UNKNOWN 5  // open an existing database whatever its type

// ---- The library's own error codes ---------------------------------------

#define VDB_INCOMPLETE (-30999)       // a sync could not finish
#define VDB_KEYEMPTY (-30998)         // record number exists but holds no record
#define VDB_KEYEXIST (-30997)         // the key (or key/data pair) already exists
#define VDB_LOCK_DEADLOCK (-30996)    // lock conflict: abort the transaction, may retry
#define VDB_LOCK_NOTGRANTED (-30995)  // lock conflict in a VDB_TXN_NOWAIT transaction
// -30993 and -30992 are the server's (bad home, bad ID); never returned here.
#define VDB_NOTFOUND (-30991)     // no such key/data pair, or end of a cursor's walk
#define VDB_OLD_VERSION (-30990)  // the home's store has an incompatible format version
#define VDB_RUNRECOVERY (-30989)  // unrecoverable engine error; reopen with VDB_RECOVER

// ---- Flags ---------------------------------------------------------------

// Environment open.
#define VDB_CREATE 0x1
#define VDB_NOMMAP 0x8
#define VDB_RDONLY 0x10  // databases only; an environment refuses it (EINVAL)
#define VDB_RECOVER 0x20
#define VDB_THREAD 0x40
#define VDB_TXN_NOSYNC 0x80
#define VDB_USE_ENVIRON 0x100
#define VDB_USE_ENVIRON_ROOT 0x200
#define VDB_INIT_CDB 0x400
#define VDB_INIT_LOCK 0x800
#define VDB_INIT_LOG 0x1000
#define VDB_INIT_MPOOL 0x2000
#define VDB_INIT_TXN 0x4000
#define VDB_RECOVER_FATAL 0x8000
#define VDB_SYSTEM_MEM 0x10000
#define VDB_PRIVATE 0x20000
#define VDB_LOCKDOWN 0x40000

// Environment verbose categories.
#define VDB_VERB_CHKPOINT 1
#define VDB_VERB_DEADLOCK 2
#define VDB_VERB_RECOVERY 4
#define VDB_VERB_WAITSFOR 8

// Database open (besides VDB_CREATE, VDB_NOMMAP, VDB_RDONLY, VDB_THREAD).
#define VDB_EXCL 0x400
#define VDB_TRUNCATE 0x4000

// Database set_flags, ahead of open.
#define VDB_DUP 0x1
#define VDB_DUPSORT 0x2
#define VDB_RECNUM 0x4
#define VDB_RENUMBER 0x8
#define VDB_REVSPLITOFF 0x10  // accepted, no effect
#define VDB_SNAPSHOT 0x20     // accepted, no effect

// txn_begin (VDB_TXN_NOSYNC as above) and txn_commit.
#define VDB_TXN_NOWAIT 0x1000
#define VDB_TXN_SYNC 0x2000

// Operation codes: one per call, in the low byte. VDB_RMW may be added on
// reads inside a transaction (take the write lock at once).
#define VDB_AFTER 1
#define VDB_APPEND 2
#define VDB_BEFORE 3
#define VDB_CACHED_COUNTS 4
#define VDB_CONSUME 6
#define VDB_CONSUME_WAIT 7
#define VDB_CURRENT 9
#define VDB_FIRST 10
#define VDB_GET_BOTH 12
#define VDB_GET_RECNO 14
#define VDB_JOIN_ITEM 15
#define VDB_KEYFIRST 16
#define VDB_KEYLAST 17
#define VDB_LAST 18
#define VDB_NEXT 19
#define VDB_NEXT_DUP 20
#define VDB_NEXT_NODUP 21
#define VDB_NODUPDATA 22
#define VDB_NOOVERWRITE 23
#define VDB_NOSYNC 24
#define VDB_POSITION 25
#define VDB_PREV 27
#define VDB_PREV_NODUP 28
#define VDB_RECORDCOUNT 29
#define VDB_SET 30
#define VDB_SET_RANGE 31
#define VDB_SET_RECNO 32
#define VDB_WRITECURSOR 33
#define VDB_RMW 0x80000000u

// Join and environment remove.
#define VDB_JOIN_NOSORT 0x1
#define VDB_FORCE 0x4

// ---- Key/data descriptor -------------------------------------------------

#define DATUM_LIB_ALLOC 0x2  // returned bytes are allocated with __os_malloc; caller owns them
#define DATUM_PARTIAL 0x4    // partial access: plen bytes at poff
#define DATUM_USER_MEM 0x10  // return into the caller's buffer of buf_len bytes

// One key or data item. A caller zeroes all six fields, then fills them.
// Returned items: with DATUM_LIB_ALLOC each is a fresh __os_malloc buffer
// that the caller owns (or the caller's own data pointer, left unchanged
// when the call does not replace the bytes); with DATUM_USER_MEM the bytes go into
// data (ENOMEM and size = the length needed when buf_len is too small);
// otherwise data points into memory of the handle, valid until its next call.
typedef struct db_datum {
    void *data;
    uint32_t size;
    uint32_t buf_len;
    uint32_t plen;
    uint32_t poff;
    uint32_t flags;
} db_datum;

// Result of vdb_db_key_range: fractions of the records that sort below, equal
// to and above the key.
typedef struct vdb_key_range {
    double less;
    double equal;
    double greater;
} vdb_key_range;

typedef struct vdb_env vdb_env;
typedef struct vdb_db vdb_db;
typedef struct vdb_txn vdb_txn;
typedef struct vdb_cursor vdb_cursor;

#ifdef __cplusplus
extern "C" {
#endif

// ---- Library-wide functions ----------------------------------------------

// Stores 3, 2 and 9 in the out-parameters that are not null; returns the
// version text, "Varnholt DB 3.2.9 (RocksDB X.Y.Z)".
const char *db_version(int *major, int *minor, int *patch);

// A fixed text for each VDB_* code, strerror for positive codes,
// "Successful return: 0" for 0, "Unknown error: N" otherwise.
const char *db_strerror(int status);

// Allocates size bytes (1 when size is 0) with malloc, so that free and
// xdr_free accept the memory, and stores the pointer at *(void **)result.
// env and alloc may be null (they are accepted and not needed). Returns 0,
// or ENOMEM with *result untouched.
int __os_malloc(vdb_env *env, size_t size, void *(*alloc)(size_t), void *result);

// Releases memory from __os_malloc (or from the library under
// DATUM_LIB_ALLOC); size may be 0 when it is not at hand. Null is ignored.
void __os_free(void *ptr, size_t size);

// Test hook: the nth allocation from this call on (n >= 1) fails with ENOMEM, once;
// n = 0 disarms. __os_malloc_fail_fired tells whether the armed failure
// has happened since it got armed. Every allocation the library makes for
// a caller goes through __os_malloc, so the hook reaches all of them.
void __os_malloc_fail_at(unsigned n);
int __os_malloc_fail_fired(void);

// Parses text as a decimal number into *result. Not a number or trailing
// garbage: prints "PROG: TEXT: Invalid argument" to stderr, returns EINVAL.
// Outside [min, max]: "PROG: TEXT: Less than minimum value (MIN)" or
// "PROG: TEXT: Greater than maximum value (MAX)", returns ERANGE. On error
// *result is not written. db is accepted and unused (pass null).
int __db_getlong(vdb_db *db, const char *prog, const char *text, long min, long max,
                 int32_t *result);

// The last '/' in path, or null when there is none.
char *__db_rpath(char *path);

// ---- Environments --------------------------------------------------------

// Makes a closed environment handle in *result (flags must be 0: EINVAL).
int db_env_create(vdb_env **result, uint32_t flags);

// Ahead of open only (after: EINVAL). Cache size in gigabytes plus bytes, in
// ncache pieces; it sizes the home's shared block cache and write buffers at
// the first open of that home in the process.
int vdb_env_set_cachesize(vdb_env *env, uint32_t gbytes, uint32_t bytes, int ncache);
// VDB_NOMMAP (no effect) and VDB_TXN_NOSYNC (this handle's commits are not
// synced); onoff 0 clears them.
int vdb_env_set_flags(vdb_env *env, uint32_t flags, int onoff);
// Error stream (null: stderr) and prefix (null: none) for vdb_env_err and the
// library's own messages; the prefix text is copied.
void vdb_env_set_errfile(vdb_env *env, FILE *stream);
void vdb_env_set_errpfx(vdb_env *env, const char *prefix);
// One of the VDB_VERB_* categories on or off.
int vdb_env_set_verbose(vdb_env *env, uint32_t which, int onoff);
// Writes "PREFIX: TEXT: db_strerror(status)\n" to the error stream.
void vdb_env_err(const vdb_env *env, int status, const char *text);

// Opens the handle in the home directory path (must exist: ENOENT). The store
// lives in a subdirectory that the library makes; without VDB_CREATE a home
// with no store answers ENOENT. mode is the permission of created files (0:
// 0660). All handles on one home share one engine instance; the first open of
// a home in the process recovers it, and the engine then stays open for the
// life of the process (so later opens cost little), unless the home's store
// directory is removed. Opening an open handle: EINVAL.
int vdb_env_open(vdb_env *env, const char *path, uint32_t flags, int mode);

// Aborts the handle's active transactions, closes its databases and their
// cursors, and drops its hold on the home's engine, which stays open. The
// handle is gone whatever the status; flags other than 0: EINVAL (still gone).
int vdb_env_close(vdb_env *env, uint32_t flags);

// Closes the engine of every home that no environment handle has open; the
// next open of such a home recovers it again, as a first open does.
void vdb_engine_close_idle(void);
// The same for the one home at path (as given to vdb_env_open); nothing
// when its engine is not open or an environment handle has it open.
void vdb_engine_close_home(const char *path);

// ---- Failed engines --------------------------------------------------------
// The first failed write or sync of a home's log fails its engine: nothing
// flushes or syncs that log again, and every call on the home that writes,
// begins or commits a transaction, syncs, or opens a database to create or
// empty it answers VDB_RUNRECOVERY. Reads go on, from what the log holds,
// after a failed write; after a failed sync every call answers
// VDB_RUNRECOVERY, environment opens too. A write that the engine refuses
// for its files (a flush that found the disk full) fails it the same way.
// The engine recovers by being closed (vdb_engine_close_home, once no
// environment has it open) and opened again.
//
// The failures of engines in this process so far: a caller that keeps the
// last value it saw learns of a new failure by one load.
uint64_t vdb_failures(void);
// 0 when the engine of the home at path is sound or not open; otherwise the
// failure's errno (ENOSPC, EIO, ...), with its description ("log write
// failed: ..." or "log sync failed: ...", cut to len - 1 bytes) in text
// when len > 0. *reads, when not null, says whether reads still work.
int vdb_home_failure(const char *path, char *text, size_t len, int *reads);

// ---- Write fences ----------------------------------------------------------
// A process that serves a home under a lease held elsewhere may be paused
// past the lease's end and wake while another process serves the home; its
// engine's own threads (flushes, compactions, removals of old files) would
// then write the store before the caller learns of it. The engine of a
// fenced home changes no file of its store (no write, sync, truncation,
// creation, rename, link or removal, no line of its informational log) once
// the lease it was opened under is over: the monotonic clock
// (CLOCK_MONOTONIC) has reached the lease's deadline, or another lease is
// the current one. The first refusal fails the engine as a failed log sync
// does (every call on the home answers VDB_RUNRECOVERY; vdb_home_failure
// says VDB_FENCED_TEXT); the home serves again once its engine is closed and opened under a current
// lease. Files open at the refusal stay open until the process ends, since
// even a close changes a file. Without a fence nothing of this costs.
//
// What vdb_home_failure says of an engine that its fence failed.
#define VDB_FENCED_TEXT "writes fenced: the lease the home was served under is over"
//
// The current lease: its number (not 0) and its deadline in nanoseconds
// of CLOCK_MONOTONIC (0: over). Any thread. The number is stored ahead of
// the deadline, so an engine of an older lease never takes the newer
// deadline for its own.
void vdb_fence_lease(uint64_t lease, uint64_t deadline_ns);
// The engines of the home at path opened from now on are fenced under
// lease; 0 lifts the fence for them. An engine open already keeps its own.
// 0, or ENOENT when path does not resolve.
int vdb_home_fence(const char *path, uint64_t lease);
// The changes of files that fences refused so far, in this process.
uint64_t vdb_fence_refusals(void);

// ---- Log syncs off the calling thread ------------------------------------
// A call whose answer needs a synced log (a synced commit, vdb_db_sync,
// vdb_db_close without VDB_NOSYNC) syncs ahead of its return. After
// vdb_sync_defer(fd), the same call made through its _held form below
// instead writes its log without syncing, returns its status at once (its
// writes applied and visible, its locks released) and hands its caller a
// hold: its engine's syncs and the number of its request. One helper thread
// per engine syncs the log, one sync at a time, each covering every request
// made ahead of its start, and after each sync writes the 8-byte value 1 to
// fd (an eventfd), so that the caller can ask vdb_sync_state about the holds
// it keeps. A failed sync answers every request it did not cover
// VDB_INCOMPLETE, and the engine is failed: every later call on its home
// answers VDB_RUNRECOVERY until the process ends (or vdb_engine_close_idle
// closes the engine, whose next open recovers it). fd -1: syncs in the call
// again (holds already given out stay valid).
typedef struct vdb_sync vdb_sync;
void vdb_sync_defer(int fd);
// What a call's answer waits for: its engine's syncs, with seq the request
// that a sync must cover; sync null when it waits for nothing.
typedef struct vdb_hold {
    vdb_sync *sync;
    uint64_t seq;
} vdb_hold;
// txn_commit, vdb_db_close and vdb_db_sync, whose hold goes to the caller:
// with deferred syncs on, a call that needs a synced log stores its hold in
// *hold (a reference that the caller gives back with vdb_sync_release);
// otherwise, or when the call fails, *hold is set to no hold. hold null:
// the call syncs in the call, as the plain form does.
int txn_commit_held(vdb_txn *txn, uint32_t flags, vdb_hold *hold);
int vdb_db_close_held(vdb_db *db, uint32_t flags, vdb_hold *hold);
int vdb_db_sync_held(vdb_db *db, uint32_t flags, vdb_hold *hold);
// 0 once a sync covered request seq, VDB_INCOMPLETE when none ever will (a
// sync failed), else EINPROGRESS.
int vdb_sync_state(vdb_sync *sync, uint64_t seq);
// Gives back a hold's reference; null is ignored.
void vdb_sync_release(vdb_sync *sync);

// ---- Log writes gathered over many calls ---------------------------------
// Each call's log records go to its engine's log buffer, and a call that
// wrote any writes that buffer to the log file before it returns, so that
// its writes survive kill -9 of the process. After vdb_log_defer(1) calls
// leave their records in the buffers, and the caller writes them out with
// vdb_log_flush before it acts on any of those calls' answers (a server:
// before their replies leave), so that the writes of many calls reach the
// file with one system call per engine. vdb_log_defer(0) flushes and goes
// back to writing in each call.
void vdb_log_defer(int on);
// Writes the log buffer of every engine written since the last flush to its
// log file. 0, or the status of the first write that failed: that engine is
// then failed (every later call on its home answers VDB_RUNRECOVERY), and
// the answers of the calls whose writes it held must not be given out. An
// engine closed meanwhile writes its buffer out at its close; when that
// write failed, this answers its status.
int vdb_log_flush(void);
// How many times so far a call left writes in a log buffer for vdb_log_flush
// (it moves during a call that did): the caller tells by it which answers
// depend on the next vdb_log_flush.
uint64_t vdb_log_writes(void);

// Over every engine of the process so far: the requests made and the syncs
// run for them.
void vdb_sync_figures(uint64_t *requests, uint64_t *syncs);
// Over every engine of the process so far: the lock conflicts (a lock that
// another transaction holds, or a database it uses, answered at once since
// nothing waits for a lock) and the deadlocks the engine found. Both answer
// VDB_LOCK_DEADLOCK (VDB_LOCK_NOTGRANTED under VDB_TXN_NOWAIT).
void vdb_lock_figures(uint64_t *conflicts, uint64_t *deadlocks);
// The syncs finished since the last call, oldest first, for the server's
// metrics: fn(ns, covered, arg) once per sync, with its duration in
// nanoseconds and the requests it made durable (0 for a failed one). Up to
// 4,096 are kept between two calls; older ones are dropped.
void vdb_sync_drain(void (*fn)(uint64_t ns, uint64_t covered, void *arg), void *arg);

// ---- Replication ---------------------------------------------------------
// For a server that keeps copies of its homes on other servers. After
// vdb_replica_tap(fn, arg) every write that the library makes to a store
// while it serves (a commit's whole batch: records, counts, ranks, queue
// heads; a catalog change; blocks or an index made at first use) is handed
// to fn once it has succeeded: the engine's resolved home, and the batch's
// bytes, valid during the call only. Writes that an engine's open makes
// (its format, an upgrade, temporary databases left by a crash) are not:
// every copy makes them at its own open. fn null: no tap.
typedef void (*vdb_replica_tap_fn)(void *arg, const char *home, const char *batch, size_t len);
void vdb_replica_tap(vdb_replica_tap_fn fn, void *arg);
// Writes n batches that a tap was handed on another copy of env's home
// (batches[i], lens[i] bytes) into env's store, in order and in one write
// with index as the store's applied index; the tap is not called. 0, EINVAL
// for bytes that are no batch or an env that is not open, or the library's
// code for the write.
int vdb_replica_apply(vdb_env *env, const char *const *batches, const size_t *lens, size_t n,
                      uint64_t index);
// The store's applied index (0 when none was written) and its lead mark
// (whether a copy that writes ahead of the log has it open; such a copy may
// hold writes that never reached the log). 0 or the library's code.
int vdb_replica_state(vdb_env *env, uint64_t *index, int *lead);
// Writes the applied index and the lead mark, synced. 0 or the library's code.
int vdb_replica_mark(vdb_env *env, uint64_t index, int lead);
// Makes a point-in-time copy of env's store in dir, which must not exist
// (it is made, mode 0700): the store as the writes made ahead of the call
// left it, table files hard-linked where dir shares the store's file
// system, the log (up to 4 MiB; a longer one is flushed into table files
// first) and the engine's own files copied; opened as a store it
// recovers like one after a crash. Serving thread, between calls. 0,
// EEXIST, EINVAL (env not open), or the engine's status; a failed copy
// leaves no dir.
int vdb_replica_checkpoint(vdb_env *env, const char *dir);
// Puts the store in staged (a directory of home, as vdb_replica_checkpoint
// makes one, its files synced) in place of home's store: staged is synced,
// the two are exchanged in one rename and the home's directory synced, then
// the store taken out is removed. No
// engine of the home may be open (vdb_engine_close_home): EBUSY. 0, EBUSY,
// EINVAL (staged not a directory of home), or errno.
int vdb_replica_install(const char *home, const char *staged);
// Removes home's store (as vdb_replica_discard does), so that the next
// open makes it anew, empty, and syncs the home's directory. No engine of
// the home may be open: EBUSY. 0 (also when it has none), EBUSY, or errno.
int vdb_replica_clear(const char *home);
// Removes dir, a directory of files only (a checkpoint or a staged store),
// without following links. 0 (also when dir is absent) or errno.
int vdb_replica_discard(const char *dir);

// For a never-opened handle (an opened one is closed and EINVAL returned).
// EBUSY while another handle of this process has the home open, unless
// VDB_FORCE. Removes only the library's shared run-time files. The handle is
// gone whatever the status.
int vdb_env_remove(vdb_env *env, const char *path, uint32_t flags);

// ---- Transactions --------------------------------------------------------

// Begins a transaction (parent null) or a child of parent (one active child
// per parent; a second: EINVAL). Needs VDB_INIT_TXN at open (else EINVAL).
int txn_begin(vdb_env *env, vdb_txn *parent, vdb_txn **result, uint32_t flags);
// Commits (a child merges into its parent). Cursors opened in the transaction
// are closed by the library. The handle is gone whatever the status.
int txn_commit(vdb_txn *txn, uint32_t flags);
// Undoes every write of the transaction. The handle is gone.
int txn_abort(vdb_txn *txn);
// From this call on, the calls that only read in txn's top-level
// transaction (its children and cursors included) take no locks: they see
// the store as it stood at the first such call on it, with the
// transaction's own writes, so that its reads repeat and hold no writer
// up. Calls that write lock and read the latest as before. 0, or EINVAL
// when txn is not live.
int vdb_txn_read_snapshot(vdb_txn *txn);

// ---- Databases -----------------------------------------------------------

// Makes an unopened database handle in env (flags must be 0: EINVAL). The
// environment must be open by the time of vdb_db_open (else EINVAL there).
int db_create(vdb_db **result, vdb_env *env, uint32_t flags);

// Setters, ahead of open only (after: EINVAL).
int vdb_db_set_bt_maxkey(vdb_db *db, uint32_t value);
int vdb_db_set_bt_minkey(vdb_db *db, uint32_t value);  // >= 2
int vdb_db_set_extentsize(vdb_db *db, uint32_t value);
int vdb_db_set_flags(vdb_db *db, uint32_t flags);  // VDB_DUP ... VDB_SNAPSHOT
int vdb_db_set_h_ffactor(vdb_db *db, uint32_t value);
int vdb_db_set_h_nelem(vdb_db *db, uint32_t value);
int vdb_db_set_lorder(vdb_db *db, uint32_t value);    // 0, 1234 or 4321
int vdb_db_set_pagesize(vdb_db *db, uint32_t value);  // power of two, 512..65536
int vdb_db_set_re_delim(vdb_db *db, uint32_t value);
int vdb_db_set_re_len(vdb_db *db, uint32_t value);  // at most 64 MiB, the record bound
int vdb_db_set_re_pad(vdb_db *db, uint32_t value);

// Opens database file name (relative to the home; absolute or ".." parts:
// EINVAL; null: a private temporary database) and optional sub-database.
// VDB_RDONLY with VDB_TRUNCATE, or a queue sub-database: EINVAL. VDB_TRUNCATE
// while a live transaction has used the database: VDB_LOCK_DEADLOCK, nothing
// emptied. On failure the handle stays unopened and usable for another open.
int vdb_db_open(vdb_db *db, const char *name, const char *subdb, int type, uint32_t flags,
                int mode);
// Closes the handle's cursors, then the handle. Gone whatever the status.
int vdb_db_close(vdb_db *db, uint32_t flags);
// On a never-opened handle (an opened one is closed and EINVAL returned).
// Records that live transactions wrote go with the database when the last
// of them ends. The handle is gone whatever the status.
int vdb_db_remove(vdb_db *db, const char *name, const char *subdb, uint32_t flags);
int vdb_db_rename(vdb_db *db, const char *name, const char *subdb, const char *newname,
                  uint32_t flags);
int vdb_db_sync(vdb_db *db, uint32_t flags);

int vdb_db_get(vdb_db *db, vdb_txn *txn, db_datum *key, db_datum *data, uint32_t flags);
int vdb_db_put(vdb_db *db, vdb_txn *txn, db_datum *key, db_datum *data, uint32_t flags);
int vdb_db_del(vdb_db *db, vdb_txn *txn, db_datum *key, uint32_t flags);
// Btree only (else EINVAL).
int vdb_db_key_range(vdb_db *db, vdb_txn *txn, db_datum *key, vdb_key_range *result,
                     uint32_t flags);
// Stores in *result an array of 32-bit words allocated with __os_malloc (the
// caller releases it with __os_free); alloc must be null.
int vdb_db_stat(vdb_db *db, void *result, void *(*alloc)(size_t), uint32_t flags);

// Type query: the access-method type, VDB_UNKNOWN until open.
int vdb_db_get_type(vdb_db *db);
// Byte-swapped query: 1 when the database's lorder differs from the host's.
int vdb_db_get_byteswapped(vdb_db *db);

// Read from the handle directly: its environment, its type (VDB_UNKNOWN
// until open) and its stored set_flags word.
vdb_env *vdb_db_env(const vdb_db *db);
int vdb_db_type(const vdb_db *db);
uint32_t vdb_db_flags(const vdb_db *db);

int vdb_db_cursor(vdb_db *db, vdb_txn *txn, vdb_cursor **result, uint32_t flags);
// curslist is a null-terminated array of cursors positioned in secondary
// databases; the library keeps no reference to the array.
int vdb_db_join(vdb_db *db, vdb_cursor **curslist, vdb_cursor **result, uint32_t flags);

// ---- Cursors -------------------------------------------------------------
// A cursor stays on its item while other calls insert or delete around it:
// in a renumbering recno database its record number follows; an item
// deleted under it leaves a place that VDB_CURRENT answers with
// VDB_KEYEMPTY and that no new duplicate takes while the cursor is there.

// Always succeeds on a live cursor; the handle is gone.
int vdb_cursor_close(vdb_cursor *cursor);
int vdb_cursor_count(vdb_cursor *cursor, uint32_t *result, uint32_t flags);
int vdb_cursor_del(vdb_cursor *cursor, uint32_t flags);
int vdb_cursor_dup(vdb_cursor *cursor, vdb_cursor **result, uint32_t flags);
int vdb_cursor_get(vdb_cursor *cursor, db_datum *key, db_datum *data, uint32_t flags);
int vdb_cursor_put(vdb_cursor *cursor, db_datum *key, db_datum *data, uint32_t flags);
// Read from the handle directly: the cursor's database.
vdb_db *vdb_cursor_db(const vdb_cursor *cursor);
// The transaction the cursor reads in (a join cursor: its first cursor's),
// or null for none or a cursor that is not live.
vdb_txn *vdb_cursor_txn(const vdb_cursor *cursor);

// ---- Operations: backup and engine figures -------------------------------

// What the engine of an open environment's home reports about its store,
// summed over the store's column families.
typedef struct vdb_env_figures {
    uint64_t live_data_bytes;           // estimated size of the live data
    uint64_t memtable_bytes;            // bytes in memtables, flushed or not
    uint64_t pending_compaction_bytes;  // estimated bytes compaction has yet to rewrite
    uint32_t levels;                    // entries of files_per_level in use
    uint32_t files_per_level[8];
    uint32_t transactions;           // live top-level transactions
    uint64_t oldest_transaction_ns;  // the oldest one's age; 0 when none
} vdb_env_figures;

// The resolved home of an open environment, or null; valid while env is.
const char *vdb_env_home(const vdb_env *env);
// Fills *result for an open environment; 0, or EINVAL (not open).
int vdb_env_get_figures(vdb_env *env, vdb_env_figures *result);

// One named database of a home, as vdb_env_list_databases reports it.
typedef struct vdb_database_entry {
    const char *file;   // the file name given to open
    const char *subdb;  // the sub-database's name, or null for a file's own database
    int type;           // VDB_BTREE, VDB_HASH, VDB_RECNO or VDB_QUEUE
    uint64_t records;   // committed items (with duplicates, every duplicate)
} vdb_database_entry;

// Lists the named databases of an open environment's home from its
// catalog, in byte order of file name, then sub-database name: a file's own
// database, or for a file of sub-databases each of them (the file itself is
// not listed). records is the kept count that stat reports, not capped.
// visit is called once per database with an entry valid during the call
// only; a non-zero return stops the walk and is returned. Reads the
// committed store at one point in time: takes no locks, sees no open
// transaction's writes and no temporary database. 0, EINVAL (env not open
// or visit null), or the engine's status.
int vdb_env_list_databases(vdb_env *env, int (*visit)(const vdb_database_entry *entry, void *arg),
                           void *arg);
// Makes a consistent point-in-time copy of env's store in the home dir,
// which must be absent (it is made, mode 0700) or an empty directory: files
// are hard-linked where dir lies on the store's file system and copied
// otherwise. The copy holds every commit made ahead of the call and nothing
// of a transaction still open; opened as a home it recovers like
// a store after a crash. 0, ENOTEMPTY (dir holds anything), EINVAL (env not
// open), errno of making dir, or the engine's status; a failed copy leaves
// dir as it found it. Unlike every other call this one may run on a second
// thread while the library is used: it reads only the engine's store, which
// allows that, and env must stay open until it returns.
int vdb_env_backup(vdb_env *env, const char *dir);
// What a backup takes beside the store, and how it is stopped.
typedef struct vdb_backup_options {
    const char *home_name;      // written into the manifest (null: "")
    const char *const *extra;   // null-terminated names of files in the home copied beside
                                // the store (one the home lacks is left out); null: none
    int (*stopped)(void *arg);  // asked between pieces of at most 1 MiB; non-zero: stop
    void *arg;
} vdb_backup_options;
// vdb_env_backup, with options (null: none). The store is written as
// dir/__vdb_store.tmp; then the manifest dir/varnholt_db_backup.json names
// every file of the backup (its path under dir, size and SHA-256), the
// home's name and the time; then the store is renamed to dir/__vdb_store.
// ECANCELED when stopped; on any failure, what it wrote is removed (dir
// too, when it made dir).
int vdb_env_backup_with(vdb_env *env, const char *dir, const vdb_backup_options *options);
// Checks the backup in dir against its manifest: 0 when every file it
// names is there with its size and SHA-256; EINVAL when dir holds an
// incomplete backup (its partial store) or a manifest that is not one,
// ENOENT when dir holds no manifest (a home never backed up, or one served
// since: varnholt_db_backup.served.json), EIO when a file is missing or
// differs. why (len bytes, cut) says it in words, success included.
int vdb_backup_verify(const char *dir, char *why, size_t len);
// Marks the backup in dir as served (its manifest renamed to
// varnholt_db_backup.served.json), ahead of its first open as a home,
// which changes its files. 0 or errno.
int vdb_backup_served(const char *dir);

#ifdef __cplusplus
}
#endif

#endif  // VDB_STORAGE_VDB_H
