// vdb's command line: one command of the table (vdb_table.h) per run, the
// shell (vdb_shell.h), or the admin socket's commands (vdb_admin.h).
#ifndef VDB_TOOLS_VDB_COMMANDS_H
#define VDB_TOOLS_VDB_COMMANDS_H

namespace vdb_tool {

// Runs vdb on its command line; returns the exit status (0, 1 or 2).
int vdb_main(int argc, char **argv);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_COMMANDS_H
