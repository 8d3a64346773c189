// vdb admin homes --etcd URL: the homes that servers sharing their homes
// through etcd have claimed, each with its owner's address and start.
#ifndef VDB_TOOLS_VDB_ADMIN_HOMES_H
#define VDB_TOOLS_VDB_ADMIN_HOMES_H

#include <string>

namespace vdb_tool {

// Prints "NAME<tab>HOST:PORT<tab>started DATE" for every claimed home, in
// name order. 0, or 1 after a message on stderr when etcd cannot be read.
int admin_homes(const std::string &etcd_urls, unsigned timeout_ms = 5000);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_ADMIN_HOMES_H
