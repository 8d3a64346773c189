// How the client reaches the server, and how it knows that it reached the
// right one: the local socket, where the kernel tells both sides who the
// other is, RPC-with-TLS over TCP, where the server's certificate must
// verify for the host name given, or plain TCP as the port mapper says.
//
//   local   an AF_UNIX stream socket ("unix:PATH" as the host, or the
//           default socket when the host is this machine and the socket
//           is there); the server must run as root, as the service's user
//           (kServiceUser) or as server_uid, which
//           the kernel's credentials of the socket tell; calls carry
//           AUTH_SYS with the process's own uid and groups, which the
//           server checks against the same credentials.
//   tls     TCP through the port mapper, then the probe (a null call with
//           the AUTH_TLS credential, which the server answers "STARTTLS"),
//           then the TLS handshake on the same connection: no call goes out
//           before the server's certificate verified, so a stranger
//           registered under the program sees the probe and nothing else.
//           A pump thread moves the RPC bytes between a socket pair, whose
//           other end the Connection's RPC client and pipelines use as
//           their socket, and the TLS session; it ends with the connection.
//   tcp     what Connection::connect does.
#ifndef VDB_CLIENT_VDB_TRANSPORT_H
#define VDB_CLIENT_VDB_TRANSPORT_H

#include <string>

#include "vdb_rpc.h"

namespace vdb {

// The socket that a server on this machine listens on by default.
extern const char kDefaultLocalSocket[];  // "/run/varnholt-db/rpc.sock"
// The user that the installed service runs as, which a local server may be.
extern const char kServiceUser[];  // "varnholt-db"

struct TransportOptions {
    // The local socket to use when the host is this machine: "" the default
    // one when it exists, "none" never.
    std::string local_path;
    bool tls = false;      // TCP only inside TLS
    std::string tls_ca;    // the CA file that the server's certificate must chain to
                           // ("": the system's trusted certificates)
    std::string tls_cert;  // a client certificate (PEM), with tls_key; "": none
    std::string tls_key;
    long server_uid = -1;  // besides root and kServiceUser, the uid a local server may run as

    // The options that the environment gives: VDB_LOCAL, VDB_TLS (1: on),
    // VDB_TLS_CA, VDB_TLS_CERT, VDB_TLS_KEY and VDB_SERVER_UID, each only
    // when set and not empty (a VDB_SERVER_UID that is no number is left out).
    static TransportOptions from_env();
};

// Connects conn to program 351457 version 1 on host: "unix:PATH" is the
// local socket at PATH; otherwise, for this machine's names ("localhost",
// 127.0.0.1, ::1), the local socket when there is one (local_path or the
// default); otherwise TCP, inside TLS with tls. A connection already held is closed first. Returns
// 0, or VDB_CLIENT_RPC_ERROR with conn unconnected and last_stat() and last_error() telling why:
// RPC_UNKNOWNHOST, RPC_PROGNOTREGISTERED, RPC_SYSTEMERROR (no connection, a local server of the
// wrong uid), RPC_AUTHERROR (the server offers no TLS, the handshake or the verification of its
// certificate failed), RPC_TIMEDOUT.
int transport_connect(Connection *conn, const std::string &host, const TransportOptions &options,
                      unsigned timeout_ms = 10000);

// For a replicated group, whose leader alone serves its homes: connects conn
// as transport_connect does to each host of hosts (a comma-separated list,
// "a,b,c") in turn and keeps the first connection whose env_open of home
// answers 0 (the environment made to ask is closed again). Returns 0;
// DB_SRV_BAD_HOME when every member that answered refused the home (a group
// between two leaders: ask again after a pause); VDB_CLIENT_RPC_ERROR when
// none answered, with last_stat() and last_error() of the last one tried.
// conn's reconnect() asks the group again, so it finds a new leader.
int transport_connect_serving(Connection *conn, const std::string &hosts, const std::string &home,
                              const TransportOptions &options, unsigned timeout_ms = 10000);

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_TRANSPORT_H
