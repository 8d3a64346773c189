// Finding the server of a home through etcd. Servers started with --etcd
// each claim the homes they serve under /varnholt/homes/NAME, the value a
// JSON object naming the owner's address; the key lives only as long as the
// owner's lease. A client reads the key and connects straight to that
// address.
//
// When the owner changes (it stops, is killed, or loses its lease and a
// standby takes the home over), calls on the old connection fail or answer
// DB_SRV_BAD_HOME and DB_SRV_BAD_ID: the handles went with the old owner, as
// after any restart. The application opens the home again (open_home),
// makes its handles again and repeats the work whose commit it did not see
// acknowledged.
#ifndef VDB_CLIENT_VDB_ROUTE_H
#define VDB_CLIENT_VDB_ROUTE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vdb_rpc.h"

namespace vdb {

// The etcd key of a home.
std::string route_home_key(const std::string &home);

// What a home's key says of its owner.
struct HomeOwner {
    std::string home;
    std::string host;   // as the owner advertises it
    unsigned port = 0;  // its RPC port
    unsigned program = 0;
    unsigned version = 0;
    int64_t started = 0;  // the owner's start, seconds since the epoch
    std::string value;    // the key's whole value
};

// Parses a home key's value into *owner (home left as it is). false when it
// is not an owner's JSON object.
bool route_parse_owner(const std::string &value, HomeOwner *owner);

// The owner of home: 0; DB_SRV_BAD_HOME when no server holds the home;
// VDB_CLIENT_RPC_ERROR when etcd cannot be read or the value is not an
// owner's, the reason in *error. *owner is written only on 0.
int route_find_home(const std::vector<std::string> &etcd_urls, const std::string &home,
                    HomeOwner *owner, std::string *error, unsigned timeout_ms = 5000);

// Every claimed home and its owner, in name order: 0, or
// VDB_CLIENT_RPC_ERROR with the reason in *error. Values that are not an
// owner's are listed with port 0 and only their value.
int route_list_homes(const std::vector<std::string> &etcd_urls, std::vector<HomeOwner> *owners,
                     std::string *error, unsigned timeout_ms = 5000);

// Connects conn to the owner of home (a connection already held is closed
// first), with the call timeout in milliseconds. 0; DB_SRV_BAD_HOME when no
// server holds the home; VDB_CLIENT_RPC_ERROR when etcd cannot be read
// (*error says why) or the owner cannot be reached (conn's last_stat() and
// *error say why). *owner, when not null, is written on 0.
int open_home(Connection *conn, const std::vector<std::string> &etcd_urls, const std::string &home,
              std::string *error, HomeOwner *owner = nullptr, unsigned timeout_ms = 10000);

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_ROUTE_H
