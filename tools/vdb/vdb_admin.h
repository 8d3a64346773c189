// vdb admin: the server's admin socket (varnholt_db_svc --admin) from the
// command line. "vdb admin [--socket PATH] status [--json]" prints the
// server's state; "vdb admin [--socket PATH] backup HOME DIR" makes a
// point-in-time copy of a served home, with a progress line on a terminal.
#ifndef VDB_TOOLS_VDB_ADMIN_H
#define VDB_TOOLS_VDB_ADMIN_H

#include <string>

namespace vdb_tool {

// The socket when --socket names none: the one the service unit passes.
extern const char kAdminDefaultSocket[];

// Runs "admin ARGS..." (argv[0] is "admin"); returns the exit status: 0, 1
// when the server cannot be reached or refuses, 2 for bad arguments.
int admin_main(int argc, char **argv);

// vdb ls: the databases of home, asked of the admin socket at socket_path
// (empty: the default), one "FILE[/SUBDB]<tab>TYPE<tab>RECORDS" line each,
// or one JSON object each when as_json. 0, or 1 after the message of a
// socket that cannot be reached or refuses.
int admin_databases(const std::string &socket_path, const std::string &home, bool as_json);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_ADMIN_H
