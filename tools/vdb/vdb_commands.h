// vdb's command table and its two front ends: the command line (one
// command per run) and the shell (one per line, from a terminal with line
// editing and history, or from any other stdin as a script). Both parse
// with the same CLI11 subcommands and run them on one Session.
#ifndef VDB_TOOLS_VDB_COMMANDS_H
#define VDB_TOOLS_VDB_COMMANDS_H

#include <string>
#include <vector>

namespace vdb_tool {

// Runs vdb on its command line; returns the exit status (0, 1 or 2).
int vdb_main(int argc, char **argv);

// Splits a shell line into words: blanks separate them, double quotes keep
// blanks (and make an empty word), single quotes keep everything as it is,
// and outside single quotes the escapes of unescape are decoded, plus \",
// \' and "\ ". true and the words in *words; false with the reason in *error.
bool shell_split(const std::string &line, std::vector<std::string> *words, std::string *error);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_COMMANDS_H
