// The state of each registered home as operators see it, kept in one place
// for every reader (vdb admin status, the metrics, the event log): serving,
// failed (its engine's log could not be written or synced), not owned
// (another server holds it), standby (waiting for its holder to go) or
// recovery failing (the home's recovery did not succeed and is retried).
// Each state has a reason, the words an operator acts on. Every change is
// said once, on stderr and in the event log.
//
// A home whose engine failed for a full disk recovers by itself: once a
// second the watch looks whether the disk has room again, and then closes
// the home's environments and engine and recovers it (its clients' handles
// answer DB_SRV_BAD_ID, as after a restart); a failed recovery is retried
// after a back-off. Other failures stay until the server is restarted.
// Serving thread only.
#ifndef VDB_SERVER_DB_SERVER_HOME_STATE_H
#define VDB_SERVER_DB_SERVER_HOME_STATE_H

#include <time.h>

enum home_state_kind {
    HOME_SERVING,
    HOME_FAILED,
    HOME_NOT_OWNED,
    HOME_STANDBY,
    HOME_RECOVERY_FAILING,
    HOME_STATES,  // the number of states
};

struct home_state {
    int kind;  // home_state_kind; HOME_SERVING from home_add on
    char reason[240];
    time_t since;  // when it took this state
    // The watch's: the failure's errno, when the next recovery may be
    // tried (monotonic ms) and the back-off after a failed one.
    int fail_code;
    long long retry_ms;
    long long backoff_ms;
};

struct home_entry;

// "serving", "failed", "not owned", "standby", "recovery failing".
const char *home_state_name(int kind);

// Gives home the state with its reason (null: none). When either differs
// from what it was, the change is said once: "PROG: home NAME: STATE: REASON"
// on stderr and a "home state" line in the event log.
void home_state_set(home_entry *home, int kind, const char *reason);
// The same, said in the event log only, for a caller that prints its own
// line (the cluster's placement messages on stdout).
void home_state_note(home_entry *home, int kind, const char *reason);

// Starts the watch of failed homes on the operators' side's tick; prog
// prefixes its messages. 0, or errno when the tick cannot be made.
int home_watch_start(const char *prog);

// One look, as the tick makes it at now_ms (monotonic): homes whose engine
// failed since the last look become failed, and those failed for a full
// disk are recovered when it has room again and their retry is due.
void home_watch_tick(long long now_ms);

#endif  // VDB_SERVER_DB_SERVER_HOME_STATE_H
