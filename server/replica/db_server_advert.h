// Where replicated homes are served, said in etcd (--etcd with
// --replicas): the leader puts /varnholt/homes/NAME for each of its homes,
// the value a claim's JSON object (db_server_etcd.h) with the member's ID
// and its term beside the address, so that clients that look a home up in
// etcd (vdb --etcd, vdb::open_home) reach the leader. etcd decides nothing
// here: who serves is the log's choice, and the keys only follow it.
//
// The keys live under a lease of the leader's own (--etcd-ttl), kept alive
// by a helper thread of this file, four times per TTL; the serving thread
// never talks to etcd. When a member starts to serve it puts its keys,
// replacing those of an earlier term (a leader killed outright leaves its
// keys until its lease ends); a key of a later term is left alone. While it
// serves it looks at its keys again once per renewal. When it stops leading
// it revokes its lease, which deletes the keys still attached to it; a
// member that ends outright leaves them to its lease's end, unless the next
// leader replaced them before. Followers put nothing.
#ifndef VDB_SERVER_REPLICA_DB_SERVER_ADVERT_H
#define VDB_SERVER_REPLICA_DB_SERVER_ADVERT_H

#include <stdint.h>

#include <string>
#include <vector>

// Start-up (in place of cluster_start): opens the listening sockets, and
// starts the helper for the homes named. Exits with status 1 (message
// printed) when a socket cannot be made or an option does not fit.
void advert_start(const char *prog, uint64_t member, const std::vector<std::string> &homes);

// The serving thread: this member serves its homes as leader of term, or
// (0) serves them no more. Returns at once; the helper does the rest.
void advert_lead(uint64_t term);

// A clean stop: the helper revokes the lease (the keys go with it) and ends.
void advert_stop(void);

#endif  // VDB_SERVER_REPLICA_DB_SERVER_ADVERT_H
