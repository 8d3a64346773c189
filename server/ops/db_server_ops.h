// The operators' options of the server and their start: --metrics,
// --admin, --event-log and --slow-call-ms. They are long options only, read
// by the same getopt_long as the short ones, so the usage text of the short
// ones stays as it is.
#ifndef VDB_SERVER_DB_SERVER_OPS_H
#define VDB_SERVER_DB_SERVER_OPS_H

#include <getopt.h>

#include <string>

// The long options' table for getopt_long; each returns a value above 255.
extern const struct option ops_long_options[];

// Takes one long option (getopt_long's result and its argument). 0, or -1
// when ch is no long option of the server or its value is bad (a message
// is printed then).
int ops_option(int ch, const char *arg);

// Ahead of the homes' recovery: the metrics endpoint's socket, answered
// "starting" until ops_start (db_server_http.h), the event log and the
// admin socket (served once the loop runs). 0, or 1 after a message on
// stderr.
int ops_listen(const char *prog);

// Once the homes are recovered: the metrics endpoint answers in full. 0, or
// 1 after a message on stderr.
int ops_start(const char *prog);

// At the server's stop, once the loop has ended: stops a running backup
// (admin_stop).
void ops_stop(void);

// Replicated homes' consensus log as the admin status and the metrics show
// it: this member's ID and role ("leader", "starting": elected and not yet
// serving, "follower", "candidate", "unavailable"; "standby" or "spare"
// for a member without a vote, "not a member" for one outside the
// configuration), the term, the leader's ID (0: none known), the commit,
// applied and last index, and each member of the configuration with its
// log address, its role ("voter", "standby", "spare") and (on the leader)
// the last index it holds and whether the leader hears it; and snapshot
// progress.
#define OPS_REPLICA_MEMBERS 16
struct ops_replica_figures {
    const char *role;
    unsigned long long id, term, leader, commit, applied, last;
    unsigned members;
    struct {
        unsigned long long id, match;
        const char *address;
        const char *role;
        bool reached;
    } member[OPS_REPLICA_MEMBERS];
    // Snapshots: the log's last (index 0: none), the newest checkpoint of
    // the copies an image can be made of, those taken and installed since
    // the start, and an install under way (its image's size, 0 none, and
    // the bytes of the copies' files written so far).
    unsigned long long snapshot_index, snapshot_term, checkpoint_index;
    unsigned long long snapshots_taken, snapshots_installed, install_total, install_bytes;
};
// Set by the replicated homes' start (db_server_replica.h); null without
// them. true with *out filled; its texts hold until the next call.
extern bool (*ops_replica_figures_get)(ops_replica_figures *out);

// Asks a change of the replicated homes' members: action "add" with member
// "ID@HOST:PORT", or "remove" with "ID" or "ID@HOST:PORT" (whose address
// must be the member's). 0 when it was handed to the log: done is called
// later, once, on the serving thread, with true and what was done, or false
// and why not (refused, failed, or not done within its bound); -1 with the
// reason in *error when it is not asked (bad text, a change under way).
// Set with ops_replica_figures_get; null without replicated homes.
extern int (*ops_replica_change)(const std::string &action, const std::string &member,
                                 void (*done)(bool ok, const std::string &text),
                                 std::string *error);

#endif  // VDB_SERVER_DB_SERVER_OPS_H
