// Replies held for a log sync. A call that needs a synced log (a synced
// commit, a database sync, a database close that syncs) is made at once,
// its log written unsynced, and the library hands the call a hold (which
// call_serve returns): the engine's syncs and the request that a sync must
// cover. The loop then keeps that
// call's encoded reply aside and serves none of its connection's later
// calls (the same gate as for a full output); when the loop's sync
// descriptor wakes it, every covered reply joins its connection's output.
// A sync that failed turns the reply's status into VDB_INCOMPLETE: every
// reply that can be held (txn_commit, db_sync, db_close) is a status alone,
// the last word of an accepted reply's record.
#ifndef VDB_SERVER_DB_SERVER_HOLD_H
#define VDB_SERVER_DB_SERVER_HOLD_H

#include <stddef.h>
#include <stdint.h>

#include "server/db_server_call.h"
#include "storage/vdb.h"

// Zero-initialised: holds nothing.
struct reply_hold {
    vdb_sync *sync;  // null: nothing waits
    uint64_t seq;
    uint64_t log_point;        // with replicated homes: the writes the log must commit; 0 none
    conn_buf reply;            // the held reply record
    metrics_call_record call;  // its call, counted when the reply goes
};

// With replicated homes (db_server_replica.h), a held reply waits for the
// consensus log as well as for the sync. hold_log_point: the number of the
// last write made so far, which the log must commit ahead of the reply (0:
// nothing to wait for). hold_log_state(point): 0 once committed, EINPROGRESS
// until then, ECONNABORTED when it never will be known (the member stopped
// leading): the reply is dropped and its connection closes. Null: no log.
extern uint64_t (*hold_log_point)(void);
extern int (*hold_log_state)(uint64_t point);

inline bool hold_waits(const reply_hold *h) {
    return h->sync != nullptr;
}

// After a call whose reply went to out from start on and that left *left
// (call_serve): when that holds a sync, h takes it over with the reply,
// which moves from out into h, and the call's measure, and true is
// returned; otherwise nothing changes. h must be empty.
bool hold_take(reply_hold *h, const call_held *left, conn_buf *out, size_t start);

// When a sync has covered h's request (and the log committed its point):
// the reply (its status made VDB_INCOMPLETE if the sync failed) is appended
// to out, the call is counted with that status (metrics_call_end), h is
// emptied, and 0 is returned (ENOMEM when out cannot grow: the reply is
// lost, the connection must close; ECONNABORTED when the log's answer will
// never be known: the reply is dropped, the connection must close).
// EINPROGRESS while the sync or the log is still to come, with nothing
// changed.
int hold_release(reply_hold *h, conn_buf *out);

// Sets the status, the first word of the results, of the reply record at
// record (len bytes, its mark first) of a call accepted and answered with
// results; any other record (an error reply, a null call's) is left as it
// is.
void reply_record_set_status(char *record, size_t len, int status);

// Empties h, its reply dropped (the connection is closing); a call still
// waiting is counted with the status it was answered.
void hold_drop(reply_hold *h);

#endif  // VDB_SERVER_DB_SERVER_HOLD_H
