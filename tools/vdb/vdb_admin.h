// vdb admin: operator commands that read the installation rather than a
// database. admin homes lists every home that servers sharing homes through
// etcd have claimed, with its owner.
#ifndef VDB_TOOLS_VDB_ADMIN_H
#define VDB_TOOLS_VDB_ADMIN_H

#include <CLI/CLI.hpp>

#include "vdb_session.h"

namespace vdb_tool {

// Adds admin's own subcommands to sub, the admin subcommand.
void admin_add(CLI::App *sub);

// Runs the admin subcommand that sub parsed, with the run's options: the
// exit status (kUsage without --etcd, kFailed when etcd cannot be read).
int admin_run(const CLI::App &sub, const Options &opt);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_ADMIN_H
