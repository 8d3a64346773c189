// Replicated homes (--replica-id, --replicas): every registered home has a
// copy on each member, kept by one consensus log for all of them (the
// helper thread of db_server_raft.h), and only the leader serves them.
//
// One log for all homes rather than one per home: one election, one
// transport port and one helper thread per server, and a failover moves
// every home at once, as a restart of the leader would. A member serves
// every home or none.
//
// The leader serves as a single server does: each call's writes are made
// in its copy at once, and every write that the storage library makes
// while serving (its tap, vdb_replica_tap) becomes a record of the next
// log entry, so entries carry whole write batches in the order they were
// made, many commits to an entry. A reply that waits for a log sync (a
// synced commit, db_sync, a syncing db_close; db_server_hold.h) waits as
// well until the group has committed every write made up to it. The other
// members apply the committed entries in log order to their own copies,
// each batch in one write with its log index (vdb_replica_apply), and
// answer env_open of every home with DB_SRV_BAD_HOME.
//
// A member that gains the lead appends a barrier, so that every entry of
// earlier terms is applied first, reopens its homes (the library's
// in-memory state comes from the store again), marks its copies as led
// (vdb_replica_mark) and appends the first block of handle IDs above
// everything the log reserved; it serves once that entry commits. Handle
// IDs come from blocks reserved through the log in the same way, so that no
// leader gives out an ID that an earlier one gave out.
//
// The leader answers for its homes only inside its lease (db_server_raft.h),
// judged ahead of every call (server_before_call): past it the homes stop
// being served as at the end of the lead (env_open DB_SRV_BAD_HOME, the
// environments closed), the writes on their way to the log go on, and the
// homes are served again once a later round renews the lease.
//
// A leader that learns of a newer term, or whose entry fails, stops serving
// at once: its environments are closed, and every held reply is dropped with
// its connection (the client sees the call unanswered: its outcome is not
// known). When every write it made had been committed, its copies are as
// the log says, and it follows. Otherwise its copies may hold writes that
// the group never committed: they are made anew in place from the helper's
// newest checkpoint (of a committed state) and every entry applied after
// it, and it follows. Without such a checkpoint it ends the process
// (status 3); its copies stay marked as led, so that its next start makes
// them anew, empty, and fills them from the log it kept (its last
// snapshot, of a committed state, and the entries the group commits after
// it).
//
// Snapshots (db_server_snapshot.h) compact the log: a member that lacks
// entries the leader no longer keeps installs the leader's last snapshot.
//
// Members are added and removed through the admin socket (the hook
// ops_replica_change): the leader's helper makes the change in the log
// (db_server_raft.h), and a leader that removes itself stops serving first,
// so that every write it made commits ahead of its removal and its lead
// ends with its copies whole. A member started with --replica-join never
// bootstraps a log: it waits for a leader to add it.
#ifndef VDB_SERVER_REPLICA_DB_SERVER_REPLICA_H
#define VDB_SERVER_REPLICA_DB_SERVER_REPLICA_H

// The getopt_long codes of the long options (--replica-id, --replicas,
// --election-timeout-ms, --replica-log, --replica-join, --snapshot-entries),
// above every other option's.
enum replica_option_code {
    REPLICA_OPT_ID = 0x400,
    REPLICA_OPT_MEMBERS,
    REPLICA_OPT_ELECTION,
    REPLICA_OPT_LOG,
    REPLICA_OPT_JOIN,
    REPLICA_OPT_SNAPSHOT,
};

// Takes one option that getopt_long answered with code ch: 0 when it is a
// replica option, -1 when it is not. A bad value prints a message and exits
// with status 1.
int replica_option(int ch, const char *arg);

// Whether --replicas is given.
bool replica_enabled(void);

// After the options: exits with status 1 (message printed) when the replica
// options do not fit together (an ID without the list, an ID not in it,
// --replica-join with no other member in the list, no home).
void replica_check_options(const char *prog);

// Start-up with --replicas, ahead of the homes' recovery, after the other
// ports and files the options name: makes or opens the log's directory
// (files_make_dir, 0700) and binds a socket to this member's own address
// and closes it again (the log's library binds its transport itself, by
// the address, when the log starts). Exits with status 1, message printed,
// when either cannot work. The default log directory, in the first home,
// waits for replica_start when that home is not there yet. Without
// --replicas it does nothing.
void replica_open_early(const char *prog);

// Start-up with --replicas, after the homes' recovery and the ID
// reservation: checks the log's directory again and every home's copy (a
// copy marked as led is made anew, with a message), stops serving the
// homes until this member leads, starts the helper and watches its events,
// and with --etcd (in place of cluster_start) the leader's keys there
// (db_server_advert.h). Exits with status 1 when the log cannot be started.
void replica_start(const char *prog);

#endif  // VDB_SERVER_REPLICA_DB_SERVER_REPLICA_H
