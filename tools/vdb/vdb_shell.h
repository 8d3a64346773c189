// The shell: one command per line, from a terminal with line editing and
// history, or from any other stdin as a script, each parsed with the
// command table and run on one Session.
#ifndef VDB_TOOLS_VDB_SHELL_H
#define VDB_TOOLS_VDB_SHELL_H

#include <string>
#include <vector>

#include "vdb_session.h"

namespace vdb_tool {

// Runs the shell on session until quit or the end of input; returns the
// worst status of its commands (kOk, kFailed or kUsage).
int run_shell(Session *session);

// Splits a shell line into words: blanks separate them, double quotes keep
// blanks (and make an empty word), single quotes keep everything as it is,
// and outside single quotes the escapes of unescape are decoded, plus \",
// \' and "\ ". true and the words in *words; false with the reason in *error.
bool shell_split(const std::string &line, std::vector<std::string> *words, std::string *error);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_SHELL_H
