// vdb's command table, one CLI11 subcommand per row, shared by the command
// line (vdb_commands.cc) and the shell (vdb_shell.cc): the arguments of a
// command as parsed, its checks ahead of the call, and the reports of an
// unknown command.
#ifndef VDB_TOOLS_VDB_TABLE_H
#define VDB_TOOLS_VDB_TABLE_H

#include <stdint.h>

#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vdb_session.h"

namespace vdb_tool {

// The arguments of one command as its subcommand parsed them.
struct Request {
    CLI::Option *key_opt = nullptr;  // put's KEY and DATA, to tell an empty one from none
    CLI::Option *data_opt = nullptr;
    std::string key, data, from, data_file, out, new_name;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    uint64_t batch = 1000;
    bool nooverwrite = false, append = false, reverse = false, json = false, truncate = false;
    std::string output, input;
    std::string to, prefix, format = "tsv";  // scan's bounds and output
    std::string data_format = "json";        // dump's and load's
    bool keys_only = false, count = false;
    std::string setting, value;  // set NAME VALUE
    std::string file, subdb;     // use FILE [SUBDB]
    std::string socket;          // ls: the admin socket (empty: the default)
};

// The marks of a row: kShellOnly rows exist only in the shell, kCliOnly
// only on the command line; kReadsOnly commands change no record, so that a
// transaction survives one that Ctrl-C stopped.
enum { kShellOnly = 1, kCliOnly = 2, kReadsOnly = 4 };

// One row per command: its name, its help line, how it adds its arguments,
// how it runs, and its marks.
struct command_row {
    const char *name;
    const char *help;
    void (*args)(CLI::App *sub, Request *req);
    int (*run)(Session *s, const Request &req);
    unsigned marks;
};

// Checks of a count option: digits only (CLI11 alone turns "-1" into the
// largest unsigned number), and 1 or more.
extern const CLI::Validator kDigits, kPositive;

// Adds the subcommands to app (the shell's rows when shell, else the
// command line's); returns the rows in the order the subcommands are.
std::vector<const command_row *> add_commands(CLI::App *app, Request *req, bool shell);

// The row of the subcommand that app parsed; nullptr when none.
const command_row *parsed_row(const CLI::App &app);

// Reports that no command is among words (the words where one could
// stand, in order): the word closest to a command, with that command, or
// else the word where the command stands after FILE and SUBDB. kUsage.
int unknown_command(const std::string &what, const std::vector<std::string> &words,
                    const std::vector<const command_row *> &rows);

// Checks what put and the shell's load need; decodes escapes in the byte
// arguments when asked (on the command line with -e; the shell's words come
// decoded). kOk, kUsage, or kFailed (put's --data-file unreadable).
int prepare(const command_row &row, Request *req, bool in_shell, bool decode);

// The help text with FILE [SUBDB] in a command's usage line, where the
// command line takes them (ahead of the command).
std::string with_file(std::string help);
// The one line of usage of the command that app parsed (of vdb itself when
// none), with a pointer to its --help.
std::string usage_line(const CLI::App &app);

// Parses args (the words after the program name or the shell's words) with
// app; kOk when a command is to run, else the status to end with (help
// printed: kOk with *done set). With rows, a parse without a command is
// reported as unknown_command does.
int parse_words(CLI::App *app, std::vector<std::string> words, bool *done,
                const std::vector<const command_row *> *rows = nullptr);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_TABLE_H
