// Who may reach what: the identity of the peer behind each call (its
// address over TCP, the kernel's credentials on the local socket, the names
// of its verified certificate inside TLS), the
// access rules of --access with their reread on SIGHUP, handles bound to
// their owner, the refusals at accept (no rule names the peer, the peer's
// connection cap, no descriptor left) and the end of a closed connection's
// transactions and cursors (--end-on-disconnect).
//
// The service loop opens an access_peer for each accepted connection and
// closes it with the connection; the call layer names it in each call's
// context (db_server_context.h), where access_call_begin finds the caller.
// The handle table stamps every new entry with the call's owner and
// answers a lookup only for that owner (unless --shared-handles); the
// handlers ask for the caller's access to a home. Everything runs on the
// one service thread. Without a peer (calls served in-process, as tests and
// fuzz targets do) the owner is all zero, rules are not applied and every
// handle is the zero owner's.
#ifndef VDB_SERVER_DB_SERVER_ACCESS_H
#define VDB_SERVER_DB_SERVER_ACCESS_H

#include <rpc/rpc.h>
#include <stddef.h>
#include <stdint.h>

#include "server/access/db_server_access_rules.h"
#include "server/access/db_server_caller.h"

// Settings from the command line, fixed once start-up ends.
extern const char *access_rules_path;  // --access FILE, or null
extern int access_end_on_disconnect;   // --end-on-disconnect
// --max-connections-per-peer; access_start makes 0 a quarter of the hard
// descriptor limit; 0 after that (a loop without start-up) is no cap.
extern long access_max_per_peer;
// --max-connections-per-prefix: connections one network may hold, its
// addresses counted together by their first access_prefix_v4 (IPv4) or
// access_prefix_v6 (IPv6) bits (--peer-prefix), the loopback addresses of
// both families as one network; access_start makes 0 half the hard
// descriptor limit (at least the peer cap).
extern long access_max_per_prefix;
extern int access_prefix_v4;  // 24 unless given
extern int access_prefix_v6;  // 64 unless given

// Refusals at accept and rereads, counted since start-up, for the server's
// metrics.
struct access_counts {
    uint64_t refused_no_rule;     // the peer's address is named by no rule
    uint64_t refused_per_peer;    // the peer has its cap of connections
    uint64_t refused_per_prefix;  // the peer's network has its cap
    uint64_t refused_no_fd;       // no descriptor left
    uint64_t reloads;             // rules files reread and taken
    uint64_t reloads_refused;     // rules files reread and refused
};
extern access_counts access_counted;

// Start-up, once homes are registered: reads the rules file when there is
// one (checking that every home it names is registered), fixes the peer cap
// from the descriptor limit and keeps the spare descriptor. 0, or 1 after a
// message on stderr prefixed with prefix.
int access_start(const char *prefix);

// Rereads the rules file, when there is one (on SIGHUP); a file that does
// not parse, or a path that is not a regular file, keeps the old rules and
// says why on stderr.
void access_reload(void);

struct access_peer;

// The peer of a connection just accepted on fd, or null when it is refused
// (counted): its address is named by no rule, or it or its network has its
// cap of connections already.
access_peer *access_peer_open(int fd);
// The connection of p finished its TLS handshake; names are its client
// certificate's (none: no certificate). The rules then see a client inside
// TLS, and with a name the owner of the calls from then on is the first
// name, whatever their credentials say.
void access_peer_tls(access_peer *p, const std::vector<std::string> &names);

// The number of p's connection, which the handles named over it record
// (db_server_util.h), and who is behind it as verified: "uid N" on the
// local socket, "certificate NAME" inside TLS with a client certificate,
// else "unverified" (its calls' credentials say, call by call).
uint64_t access_peer_serial(const access_peer *p);
std::string access_peer_identity(const access_peer *p);

// The connection of p is closed: with --end-on-disconnect its transactions
// and cursors that no other connection used since are ended; p is freed.
void access_peer_close(access_peer *p);

// When accept fails for want of descriptors: gives up the spare descriptor,
// accepts the next pending connection on listen_fd, closes it at once
// (counted) and takes the spare back. true when it refused a connection so.
bool access_refuse_without_fd(int listen_fd);

struct call_context;
// From the call layer, for a call just made: its owner, connection and
// list of made IDs, from the peer that ctx->from names.
void access_call_begin(call_context *ctx);
// From the call layer, once the current call's credentials are
// authenticated: the owner takes their AUTH_SYS uid, unless the
// connection's identity is verified (the local socket's uid, a
// certificate's name), which stays. AUTH_OK, or AUTH_BADCRED for an AUTH_SYS
// uid on the local socket other than the kernel's (the call must be
// refused).
enum auth_stat access_caller_set_cred(const struct svc_req *req);

// The registered home named name that the caller may use, as its index
// among the registered homes and its path; -1 (and *path untouched) when
// there is none, it is not served (another server owns it) or the rules
// give the caller no access to it, which the handlers answer as an
// unregistered home.
int access_home_find(const char *name, const char **path);
// The caller's access to the home of that index: ACCESS_RW for -1 (no
// home), without rules, or for a call without a peer.
access_mode access_home_mode(int home);
// 0 when the caller may write in the home of that index, else EACCES.
int access_home_writable(int home);

#endif  // VDB_SERVER_DB_SERVER_ACCESS_H
