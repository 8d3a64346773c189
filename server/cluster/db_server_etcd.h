// Homes shared among several servers through etcd (--etcd): which server
// serves which home, and never two at once.
//
// At start-up the server takes a lease of --etcd-ttl seconds and claims each
// of its homes by creating /varnholt/homes/NAME under that lease, in a
// transaction that succeeds only while the key is absent; the value is a
// JSON object with the advertised address, the program, the version, the
// start time and the process ID. A home another server holds is left out,
// or with --standby waited for: a helper thread reads the key every quarter
// second and claims the home once the key is gone, and once the claim
// succeeds the serving thread recovers the home and then serves it.
//
// The lease is kept alive by the helper thread, four times per TTL, and
// never by the serving thread, which talks to etcd not at all: the helper
// tells it what changed through an eventfd, and a timerfd that the helper
// arms at the lease's deadline wakes it when no renewal came. The deadline
// is the send time of the latest successful renewal plus the TTL that etcd
// answered, less a quarter of the TTL; etcd keeps the lease at least
// until that send time plus the TTL, so the serving thread stops serving
// (closing the home's environments and engine) a quarter TTL ahead of the
// earliest moment a standby can claim a home. After a lost lease the helper takes a new one
// and claims the homes again as a standby would: a home is served again only
// once it is reclaimed. A clean stop (SIGTERM, SIGINT: db_server_svc.h)
// ends with cluster_end: the homes stop being served, then the lease is
// revoked, so that standbys take over at once.
#ifndef VDB_SERVER_DB_SERVER_ETCD_H
#define VDB_SERVER_DB_SERVER_ETCD_H

#include <string>
#include <vector>

// The getopt_long codes of the cluster's long options (--etcd,
// --advertise, --etcd-ttl, --standby), above every other option's.
enum cluster_option_code {
    CLUSTER_OPT_ETCD = 0x300,
    CLUSTER_OPT_ADVERTISE,
    CLUSTER_OPT_TTL,
    CLUSTER_OPT_STANDBY,
};

// Takes one option that getopt_long answered with code ch: 0 when it is a
// cluster option; -1 when ch is no cluster option. A bad value prints a
// message and exits with status 1.
int cluster_option(int ch, const char *arg);

// Whether --etcd is given.
bool cluster_enabled(void);

// After the options: exits with status 1 (message printed) when a cluster
// option is given without --etcd.
void cluster_check_options(const char *prog);

// Start-up with --etcd, ahead of recovery: opens the listening sockets
// (server_listen, so that the claims can name the port), adds the cluster's
// events to the loop, takes
// the lease, claims the homes (clearing serving on the homes it does not
// get) and starts the helper thread. Exits with status 1 when etcd cannot
// be reached or the socket cannot be made.
void cluster_start(const char *prog);

// Replicated homes with --etcd (db_server_replica.h) use etcd only to say
// where their homes are served, under /varnholt/homes/NAME as above: the
// etcd URLs, the TTL of a lease (seconds) and this server's value of a home
// key (the JSON object of a claim, its advertised address naming the
// listening sockets).
struct cluster_advert {
    std::vector<std::string> urls;
    std::string prefix;  // of the homes' keys
    long ttl = 0;
    std::string value;
};

// Start-up of a member of replicated homes with --etcd, in place of
// cluster_start: opens the listening sockets as cluster_start does and
// fills *out. --standby ends start-up (status 1, message printed), as
// does a socket that cannot be made.
void cluster_advertise_prepare(const char *prog, cluster_advert *out);

// The end of a clean stop with --etcd, once the replies waiting for log
// syncs went out: the homes stop being served (their environments and
// engines closed), then the helper revokes the lease and ends.
void cluster_end(void);

#endif  // VDB_SERVER_DB_SERVER_ETCD_H
