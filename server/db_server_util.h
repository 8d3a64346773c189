// The server process's shared state and helpers: the settings read at
// start-up, the handle table with its timeout sweep, and the home registry.
//
// Everything here runs on the one service thread, one call at a time, and is
// never locked. The settings are written only during start-up. The handle
// table owns its entries, not the library handles in them: a library handle
// ends only through the library operation that ends it, after which the
// entry is removed together with every entry below it.
//
// Start-up and the home registry live in db_server_util.cc, the handle table
// and the sweep in db_server_util_handles.cc.
#ifndef VDB_SERVER_DB_SERVER_UTIL_H
#define VDB_SERVER_DB_SERVER_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "server/db_server_home_state.h"

// ---- Settings ----------------------------------------------------------

extern int32_t def_timeout;  // 300: the resource timeout that replaces a request of 0
extern int32_t maxtimeout;   // 1200: the largest resource timeout
extern int32_t idletimeout;  // 86400: stamped on every new entry; judged for environments
extern const char *logfile;  // the -L argument itself, or null
extern const char *prog_name;
extern "C" int __dbsrv_verbose;  // -v: progress lines on stdout

// The clock behind every activity stamp, ID and sweep; time() unless a test
// replaces it. It returns -1 when the time cannot be read.
extern time_t (*server_clock)(time_t *);

// The bound of handle IDs: no ID of this run lies below ids_floor, IDs
// below ids_mark are reserved, and ids_extend, when set (db_server_ids.h),
// reserves the block that holds an ID at or above it (raising ids_mark) and
// returns 0 or an errno.
extern int32_t ids_floor;
extern int64_t ids_mark;
extern int (*ids_extend)(int64_t id);

// 0 when id may be given out, reserving more IDs first when it must;
// otherwise the errno of the failed reservation.
inline int ids_reserve(int64_t id) {
    return ids_extend == nullptr || id < ids_mark ? 0 : ids_extend(id);
}

// ---- Start-up ------------------------------------------------------------

// Returns when the library is release 3.2.9; otherwise prints the mismatch
// and exits with status 1.
void check_library_version(void);
// Prints the two-line usage text on stderr and exits with status 1.
[[noreturn]] void print_usage(const char *prog);
// Writes "TAG: PID DATE\n" to path. 0 when written and closed; 1 after a
// failure has been reported on stderr as "TAG: PATH: REASON".
int write_logfile(const char *tag, const char *path);

// ---- Handle table --------------------------------------------------------

#define KIND_CURSOR 0x1u
#define KIND_DB 0x2u
#define KIND_ENV 0x4u
#define KIND_TXN 0x8u
#define KIND_JOIN_MEMBER 0x10000000u  // a cursor lent to a join cursor
#define KIND_JOIN_CURSOR 0x20000000u  // a join cursor (with KIND_CURSOR)

// One tracked library handle. Fields in this order; handle_new fills id,
// activity, saved_activity, idle_timeout, next and prev_link, the creating
// handler the rest once the library has made the handle.
struct handle_entry {
    handle_entry *next;        // the next older entry; null at the tail
    handle_entry **prev_link;  // the link that points at this entry
    void *handle;              // vdb_env, vdb_db, vdb_txn or vdb_cursor, as kind says
    int32_t id;
    time_t *activity;        // own_activity, or a slot shared with another entry
    time_t *saved_activity;  // the slot it held until lent to a join cursor
    time_t own_activity;
    uint32_t timeout;         // resource timeout (cursors, transactions; environments pass it on)
    uint32_t idle_timeout;    // judged for environments only
    uint32_t kind;            // KIND_* bits; 0 while the entry is incomplete
    handle_entry *parent;     // the entry this one lies below and goes with
    handle_entry *env_entry;  // the environment's entry; an environment points at itself
};

extern handle_entry *handle_list;  // the newest entry; IDs strictly decrease toward the tail
extern time_t next_sweep;          // the earliest known deadline, or -1

// Handlers set an entry's fields directly, but only on entries that
// handle_new, handle_find or handle_get gave them in the same call: the table
// reads those entries' fields again ahead of any removal and when the
// call ends with handle_sweep. Lookups and removals cost the same however
// many entries there are.

// A new entry at the head with a fresh ID (the clock's seconds, or one more
// than the head's ID when that is not smaller), its own slot stamped with the
// clock and every field the creating handler fills zeroed. Returns null and
// stores the allocator's status (for the record or for room in the ID
// index), or -1 when the clock fails or the head's ID is INT32_MAX, in
// *status; the table is then unchanged. *status is not written on success.
handle_entry *handle_new(int *status);
// The entry with that ID, whatever its kind and whoever made it, or null.
handle_entry *handle_find(int32_t id);
// The live entry with that ID whose kind is of the given base kind
// (KIND_ENV, KIND_DB, KIND_TXN or KIND_CURSOR; a join cursor and a lent cursor
// are cursors) and that the current call's owner made (db_server_context.h;
// any owner's with --shared-handles), or null: the one lookup that handlers
// use, so that an ID of another kind or another caller is answered like an
// unknown ID, and no handle reaches an operation of another handle type. The
// entry is marked as named over the current call's connection.
handle_entry *handle_get(int32_t id, uint32_t kind);
// Records the index of the registered home an environment is opened in.
void handle_set_home(handle_entry *env, int home);
// The home index of the entry's environment; -1 when it has none or the
// environment belongs to no home.
int handle_home(const handle_entry *entry);
// Whether the entry of id lives and connection conn named it last.
bool handle_made_over(int32_t id, uint64_t conn);
// Of the n IDs (newest first), ends the cursors and transactions that live
// and that connection conn named last, as the sweep ends expired ones;
// every other entry is left alone.
void handle_end_left(const int32_t *ids, size_t n, uint64_t conn);
// What the admin socket shows of a live transaction or cursor.
struct access_owner;
struct handle_view {
    int32_t id;
    uint32_t kind;    // KIND_* bits
    int32_t parent;   // the ID of the entry it lies below; 0: none
    int home;         // its environment's home index (handle_home)
    time_t created;   // by the server's clock
    time_t activity;  // its latest use
    uint64_t conn;    // the connection of the latest call that named it
    const access_owner *owner;
};
// Calls fn for every live entry of base kind kind (KIND_TXN or
// KIND_CURSOR, join cursors and lent cursors among them), newest first: a
// walk over the whole table, for the admin socket only. fn must not change
// the table.
void handle_each(uint32_t kind, void (*fn)(const handle_view *view, void *arg), void *arg);
// Ends the live entry of id and base kind kind as the sweep ends one past
// its timeout (a transaction aborted with its cursors and nested
// transactions, a cursor closed), uncounted as reclaimed. 0, or
// DB_SRV_BAD_ID when no live entry of that kind has the ID.
int handle_end(int32_t id, uint32_t kind);
// Stamps the entry's activity slot and its environment's; null and a failing
// clock do nothing.
void handle_touch(handle_entry *entry);
// timeout = maxtimeout when requested > maxtimeout, def_timeout when 0, else requested.
void handle_set_timeout(handle_entry *entry, uint32_t requested);
// Takes the entry off the list and releases it; no library call; null does
// nothing. Entries that shared its activity slot get a slot of their own again
// holding the slot's time (a cursor lent to it loses KIND_JOIN_MEMBER and gets
// its saved slot back), and a saved slot that is the entry's becomes the
// saver's own, so no entry points into a released record. Entries below it
// stay on the list: callers use it only for entries with nothing below.
void handle_unlink(handle_entry *entry);
// Removes every entry below the entry, at any depth, and for an environment
// every entry that lives in it (its top-level transactions too, which the
// library ended with it); no library call; null does nothing.
void handle_clear_children(handle_entry *entry);
// handle_clear_children, then handle_unlink.
void handle_delete(handle_entry *entry);
// Closes the cursor through the library, gives back the cursors lent to it
// when it is a join cursor (each stamped), and removes the entry. Returns the
// close status; the entry is gone whatever it is. DB_SRV_BAD_ID, with nothing
// closed, for null or an entry that is not a cursor.
int handle_close_cursor(handle_entry *entry);
// DB_SRV_BAD_ID when no environment has that ID (an ID of another kind
// included), and nothing is closed; otherwise closes it through the library
// with flags, removes it and everything in it whatever the status, and returns
// that status.
int handle_close_env(int32_t id, uint32_t flags);
// After each served call: closes cursors and aborts transactions past their
// deadline and, in a second pass, closes environments idle past theirs (all
// environments when force is non-zero). Returns at once, without walking,
// while next_sweep lies ahead (or no deadline is known and no cursor or
// transaction is live) and no environment can have idled out.
void handle_sweep(int force);

// ---- Home registry -------------------------------------------------------

// One home given with -h. path is a copy of the whole argument; dir and name
// point into the argument, which home_add cuts at the separator ahead of name.
// serving is 1 from home_add on; a server that shares its homes with others
// (db_server_etcd.h) clears it while another server owns the home.
struct home_entry {
    home_entry *next;
    home_entry **prev_link;
    char *path;
    char *dir;
    char *name;
    int serving;
    home_state state;  // as operators see it (db_server_home_state.h)
};

extern home_entry *home_list;

// 0 when registered; -1 when the name is taken (message printed) or the
// argument has no name (message printed); the allocator's status otherwise.
int home_add(char *arg);
// The path of the home registered under exactly this name, or null.
const char *home_find(const char *name);
// Opens and closes every served home with recovery, last -h first. 0 when
// all went well; 1 at the first failure. Exits with status 1 when no
// environment handle can be made.
int homes_recover(const char *prefix);
// Opens and closes one home with recovery: 0, or 1 after the failure has
// been reported on stderr. Exits with status 1 when no environment handle
// can be made.
int home_recover(const home_entry *home, const char *prefix);

// Stops serving home: from then on env_open and env_remove do not find it
// (access_home_find answers -1, so DB_SRV_BAD_HOME), every environment opened
// in it is closed with everything in it (its clients' later calls answer
// DB_SRV_BAD_ID), and the home's engine is closed.
void home_stop(home_entry *home);
// Recovers home and serves it: 0, or 1 (reported on stderr) with the home
// left unserved.
int home_start(home_entry *home, const char *prefix);

#endif  // VDB_SERVER_DB_SERVER_UTIL_H
