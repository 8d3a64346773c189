// The subcommands (one CLI11 table for the command line and the shell), the
// checks of the global options, and the shell's loop.
#include "vdb_commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>

#include <CLI/CLI.hpp>
#include <editline/readline.h>

#include "vdb_admin.h"
#include "vdb_format.h"
#include "vdb_session.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

// The arguments of one command as its subcommand parsed them.
struct Request {
    // Set by put's row in kCommands and null until then, so prepare reads them under its check for
    // the name "put".
    CLI::Option *key_opt = nullptr;  // put's KEY and DATA, to tell an empty one from none
    CLI::Option *data_opt = nullptr;
    std::string key, data, from, data_file, out, new_name;
    // The largest number stands for no limit, so a scan without --limit walks to the end of the
    // database.
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    uint64_t batch = 1000;
    bool nooverwrite = false, append = false, reverse = false, json = false, truncate = false;
    // Left empty, output means stdout for dump and input means stdin for load; prepare refuses the
    // empty input in the shell.
    std::string output, input;
};

// One row per command: its name, its help line, how it adds its arguments
// and how it runs. shell_only rows exist only in the shell, cli_only only
// on the command line.
struct command_row {
    // Also matched as text elsewhere: prepare tests for "put" and "load", add_commands for "help".
    // Renaming a row means changing those tests too.
    const char *name;
    const char *help;
    void (*args)(CLI::App *sub, Request *req);
    // Null for shell and help, which their callers carry out themselves: vdb_main starts the
    // shell, run_shell prints the help. Code that calls run must test for null first.
    int (*run)(Session *s, const Request &req);
    bool shell_only;
    bool cli_only;
};

// Fills the args column of commands without arguments, because add_commands calls that pointer
// without testing it.
void no_args(CLI::App *, Request *) {}

// Counts take digits only: CLI11 turns "-1" into the largest unsigned number.
// No description: the help shows the option's type name alone.
const CLI::Validator kDigits(
    [](std::string &text) {
        // A CLI11 validator answers with an empty string for a good value and with the message for
        // a bad one. An empty text, "-1", "+5" and "1e3" are all refused here, before any
        // conversion to a number.
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "\"" + text + "\" is not a whole number";
    },
    "");
const CLI::Validator kPositive(
    [](std::string &text) {
        // Looks for a character other than '0', so "0" and "000" fail while "010" passes. Letters
        // would pass as well, which is why its users also check kDigits.
        return text.find_first_not_of('0') != std::string::npos ? std::string()
                                                                : "it must be 1 or more";
    },
    "");

// Has the signature of the args column, so del's row names it directly, while get's row calls it
// and then adds --out.
void key_arg(CLI::App *sub, Request *req) {
    sub->add_option("KEY", req->key, "the key (a record number in recno and queue)")->required();
}

// The order of the rows is the order of the commands in the messages of unknown_command, and it
// settles ties there: of two equally close names the earlier row is suggested. The two booleans at
// the end of a row are shell_only and cli_only.
const command_row kCommands[] = {
    {"ping", "call the server's null procedure and print the round trip", no_args,
     [](Session *s, const Request &) { return s->ping(); }, false, false},
    {"get", "print the data of KEY (the first duplicate)",
     [](CLI::App *sub, Request *req) {
         key_arg(sub, req);
         sub->add_option("--out", req->out, "write the data as it is to this file instead");
     },
     [](Session *s, const Request &r) { return s->get(r.key, r.out); }, false, false},
    {"put", "store DATA under KEY; with --append, store DATA as a new record and print its number",
     [](CLI::App *sub, Request *req) {
         // Neither word is marked required, because which ones are needed depends on --append and
         // --data-file; prepare decides that after the parse. The option pointers are kept for its
         // count() tests.
         req->key_opt = sub->add_option("KEY", req->key, "the key (with --append: the data)");
         req->data_opt = sub->add_option("DATA", req->data, "the data");
         sub->add_option("--data-file", req->data_file,
                         "take the data from this file, as it is (-: from stdin)");
         sub->add_flag("--nooverwrite", req->nooverwrite, "fail when KEY exists");
         sub->add_flag("--append", req->append, "recno and queue: the next record number");
     },
     [](Session *s, const Request &r) { return s->put(r.key, r.data, r.nooverwrite, r.append); },
     false, false},
    {"del", "delete KEY and all its duplicates", key_arg,
     [](Session *s, const Request &r) { return s->del(r.key); }, false, false},
    {"scan", "print records as KEY<tab>DATA, escaped, in the database's order",
     [](CLI::App *sub, Request *req) {
         sub->add_option("--from", req->from, "start at the first key at or after this one");
         sub->add_option("--limit", req->limit, "print at most this many records")
             ->type_name("N")
             ->check(kDigits);
         sub->add_flag("--reverse", req->reverse,
                       "walk backwards (from the last key at or "
                       "before --from)");
     },
     [](Session *s, const Request &r) {
         // An empty --from is the same as none: scan gets a null pointer and starts at the end of
         // the database that its direction calls for. Otherwise the pointer leads into the
         // Request, which outlives the call.
         return s->scan(r.from.empty() ? nullptr : &r.from, r.limit, r.reverse);
     },
     false, false},
    {"subdbs", "print the names of the sub-databases in FILE", no_args,
     [](Session *s, const Request &) { return s->subdbs(); }, false, false},
    {"stat", "print the database's statistics, one named value per line",
     [](CLI::App *sub, Request *req) { sub->add_flag("--json", req->json, "as one JSON object"); },
     [](Session *s, const Request &r) { return s->stat(r.json); }, false, false},
    {"dump", "write the database as JSON Lines (a header, then one line per record)",
     [](CLI::App *sub, Request *req) {
         sub->add_option("-o,--output", req->output, "write to this file instead of stdout");
     },
     [](Session *s, const Request &r) { return s->dump(r.output); }, false, false},
    {"load", "read a dump and store its records, creating the database as its header says",
     [](CLI::App *sub, Request *req) {
         sub->add_option("-f,--file", req->input, "read this file instead of stdin");
         sub->add_option("--batch", req->batch, "records per transaction (1 or more)")
             ->capture_default_str()
             ->type_name("N")
             ->check(kDigits)
             ->check(kPositive);
         sub->add_flag("--truncate", req->truncate, "empty the database first");
     },
     [](Session *s, const Request &r) { return s->load(r.input, r.batch, r.truncate); }, false,
     false},
    {"rm", "remove the database (FILE, with all its sub-databases, or SUBDB)", no_args,
     [](Session *s, const Request &) { return s->remove(); }, false, false},
    {"rename", "rename the database (FILE, or SUBDB within it) to NEW",
     [](CLI::App *sub, Request *req) {
         sub->add_option("NEW", req->new_name, "the new name")->required();
     },
     [](Session *s, const Request &r) { return s->rename(r.new_name); }, false, false},
    {"truncate", "remove every record of the database", no_args,
     [](Session *s, const Request &) { return s->truncate(); }, false, false},
    {"shell", "read commands from a prompt (or from stdin when it is not a terminal)", no_args,
     nullptr, false, true},
    {"begin", "begin a transaction: the commands up to commit or abort run in it", no_args,
     [](Session *s, const Request &) { return s->begin(); }, true, false},
    {"commit", "commit the open transaction", no_args,
     [](Session *s, const Request &) { return s->commit(); }, true, false},
    {"abort", "abort the open transaction, undoing its writes", no_args,
     [](Session *s, const Request &) { return s->abort(); }, true, false},
    {"help", "print the commands, or the help of one", no_args, nullptr, true, false},
};

// Adds the subcommands to app; the rows in the order the subcommands are.
std::vector<const command_row *> add_commands(CLI::App *app, Request *req, bool shell) {
    std::vector<const command_row *> rows;
    for (const command_row &row : kCommands) {
        // The shell drops the cli_only rows and the command line drops the shell_only ones, so
        // "shell" cannot be started from within the shell and "begin" is unknown outside it.
        if (shell ? row.cli_only : row.shell_only) continue;
        CLI::App *sub = app->add_subcommand(row.name, row.help);
        // The word after help is a topic that no option of help declares. Allowing extras keeps it
        // in remaining(), where run_shell looks for it, instead of failing the parse.
        if (shell && std::string(row.name) == "help") sub->allow_extras();
        // The options store the addresses of the fields of *req, so req must stay in place until
        // app has parsed and the command has run.
        row.args(sub, req);
        rows.push_back(&row);
    }
    // Demands exactly one command, so parsed_row can look at the first parsed subcommand alone.
    app->require_subcommand(1);
    return rows;
}

// The row of the subcommand that app parsed.
const command_row *parsed_row(const CLI::App &app) {
    // Without a filter, get_subcommands returns the subcommands that were parsed; with an empty
    // filter ({}), as used elsewhere here, it returns all that were added.
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (subs.empty()) return nullptr;
    for (const command_row &row : kCommands)
        if (subs[0]->get_name() == row.name) return &row;
    return nullptr;
}

// The whole of path ("-": stdin) in *out; false with errno set.
bool read_all(const std::string &path, std::string *out) {
    FILE *in = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    // The bytes are gathered apart from *out, so a read that fails halfway leaves the caller's
    // string as it was.
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    bool ok = !ferror(in);
    // Saved before fclose, which may change errno; the caller prints it with strerror.
    int err = errno;
    if (in != stdin) fclose(in);
    if (!ok) {
        // A read error that left errno at 0 is reported as EIO, so that the caller does not print
        // "Success" for a failure.
        errno = err != 0 ? err : EIO;
        return false;
    }
    *out = std::move(bytes);
    return true;
}

// The edit distance of a and b, a swap of two neighbours counting as one.
size_t distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The extra
    // row and column stand for the empty prefix, so empty words need no case of their own.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Reaching an empty prefix from i bytes takes i deletions; the next line does the same for j
    // insertions.
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The swap case. For "gte" and "get" at i = j = 3, the last two bytes are each other's
            // mirror, so the cost is d[1][1] + 1 = 1, where single edits alone would give 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// Reports that no command is among words (the words where one could
// stand, in order): the word closest to a command, with that command, or
// else the word where the command stands after FILE and SUBDB. kUsage.
int unknown_command(const std::string &what, const std::vector<std::string> &words,
                    const std::vector<const command_row *> &rows) {
    std::string word, best;
    // The test below is a strict less-than, so starting at 3 admits distances 0 to 2, and among
    // equals the first word and row found win.
    size_t best_d = 3;  // suggest at distance 2 at most
    for (const std::string &w : words) {
        for (const command_row *row : rows) {
            size_t d = distance(w, row->name);
            // The distance must also be smaller than the word's length, or short words would match
            // by being replaced whole: "ls" is 2 edits from "rm", but 2 < 2 fails and nothing is
            // suggested.
            if (d < best_d && d < w.size()) {
                best_d = d;
                best = row->name;
                word = w;
            }
        }
    }
    std::string names;
    for (const command_row *row : rows) names += std::string(names.empty() ? "" : ", ") + row->name;
    auto report = [&](const std::string &text) {
        fprintf(stderr, "vdb: %s%s\n", what.empty() ? "" : (what + ": ").c_str(), text.c_str());
        return kUsage;
    };
    if (!best.empty())
        return report("unknown command \"" + escape(word) + "\"; did you mean \"" + best + "\"?");
    // At most one word and no prefix means a command line that stopped at FILE: "vdb orders.db" is
    // told that no command was given after "orders.db". The shell passes a prefix and so skips
    // this case.
    if (words.size() <= 1 && what.empty())
        return report(std::string("no command given") +
                      (words.empty() ? "" : " after \"" + escape(words[0]) + "\"") +
                      "; the commands: " + names);
    // In "vdb orders.db frob" the parser took frob for SUBDB, yet it stands where a command could,
    // so the second word is the one named. A single word, as the shell passes, is named itself.
    word = words.size() == 1 ? words[0] : words[1];
    return report("unknown command \"" + escape(word) + "\"; the commands: " + names);
}

// Checks what put and the shell's load need; decodes escapes in the byte
// arguments when asked (on the command line with -e; the shell's words come
// decoded).
int prepare(const command_row &row, Request *req, bool in_shell, bool decode) {
    // The shell and help rows have no arguments to check, and vdb_main relies on kOk here to reach
    // run_shell.
    if (row.run == nullptr) return kOk;
    std::string name = row.name;
    // The shell's stdin holds its commands, not a dump.
    if (in_shell && name == "load" && req->input.empty())
        return usage_error("load", "in the shell, load reads a file: -f FILE");
    bool from_file = name == "put" && !req->data_file.empty();
    if (name == "put") {
        // Counted rather than tested for emptiness, so that an empty word given on purpose, as in
        // put k "", is valid data.
        bool has_key = req->key_opt->count() > 0, has_data = req->data_opt->count() > 0;
        // has_key == from_file holds when both or neither source of data is given; --append needs
        // exactly one. "put --append hello" passes with has_key true and from_file false, and "put
        // --append" alone fails.
        if (req->append && (has_data || has_key == from_file))
            return usage_error("put", "--append takes the data alone: DATA or --data-file FILE");
        // Without --append, KEY is a must and the data again comes from exactly one place: DATA or
        // --data-file.
        if (!req->append && (!has_key || has_data == from_file))
            return usage_error("put", from_file
                                          ? "--data-file takes the place of DATA"
                                          : "KEY and DATA are needed (or KEY --data-file FILE)");
        // The parser fills KEY first, so the lone word after --append landed there although it is
        // the data.
        if (req->append && !from_file) req->data = std::move(req->key);
        if (from_file && in_shell && req->data_file == "-")
            return usage_error("put", "in the shell, stdin holds the commands: --data-file FILE");
        // Runs after the checks of the arguments, so a malformed put does not use up stdin. A
        // failure here is kFailed and not kUsage, which makes vdb_main leave without printing the
        // help.
        if (from_file && !read_all(req->data_file, &req->data)) {
            fprintf(stderr, "vdb: put: %d: %s (%s)\n", errno, strerror(errno),
                    escape(req->data_file).c_str());
            return kFailed;
        }
    }
    // shell_split has decoded the shell's words already. Decoding twice would damage them: a typed
    // double backslash and t becomes a backslash and t, and a second pass would make that a tab.
    if (in_shell || !decode) return kOk;
    for (std::string *arg : {&req->key, &req->data, &req->from}) {
        // The contents of a file are stored byte for byte, even with -e; the escapes apply to what
        // was typed as an argument.
        if (arg == &req->data && from_file) continue;
        if (!unescape(*arg, arg)) return usage_error(name, "bad escape in \"" + *arg + "\"");
    }
    return kOk;
}

// Parses args (the words after the program name or the shell's words) with
// app; kOk when a command is to run, else the status to end with (help
// printed: kOk with *done set).
int parse_words(CLI::App *app, std::vector<std::string> words, bool *done,
                const std::vector<const command_row *> *rows = nullptr) {
    *done = false;
    // CLI11's parse of a vector takes the words from its back, so they must be handed over in
    // reverse.
    std::reverse(words.begin(), words.end());
    try {
        // --help arrives as an exception too. CLI::Success derives from CLI::ParseError, so its
        // handler has to come first, or a request for help would end as a usage error.
        app->parse(words);
    } catch (const CLI::Success &) {
        // Once a subcommand has been parsed, help() gives the text of that subcommand, so "get
        // --help" describes get and not the whole program.
        printf("%s", app->help().c_str());
        *done = true;
        return kOk;
    } catch (const CLI::ParseError &e) {
        // Only vdb_main passes rows; run_shell checks the first word itself before it parses. With
        // a command present, the error lies in its arguments and goes to the general message
        // below.
        if (rows != nullptr && app->get_subcommands().empty()) {
            // No command among the words: the ones where it could stand.
            std::vector<std::string> found;
            // FILE and SUBDB swallow the first words that are no command, so a misspelt command
            // may sit in either. They are collected before the leftover words, which keeps the
            // order unknown_command expects.
            for (const char *name : {"FILE", "SUBDB"}) {
                const CLI::Option *o = app->get_option_no_throw(name);
                if (o != nullptr)
                    found.insert(found.end(), o->results().begin(), o->results().end());
            }
            for (const std::string &w : app->remaining())
                if (!w.empty() && w[0] != '-') found.push_back(w);
            *done = true;
            return unknown_command("", found, *rows);
        }
        fprintf(stderr, "vdb: %s\n%s", e.what(), app->help().c_str());
        *done = true;
        return kUsage;
    }
    return kOk;
}

// The global options' texts turned into Options; kOk or a usage error.
int check_options(const std::string &type, const std::string &flags,
                  const std::vector<std::string> &settings, Options *opt) {
    // The assignment happens inside the condition: 0 from type_from_name marks an unknown name,
    // and any other result stays in opt->type. Without --type the field keeps its default.
    if (!type.empty() && (opt->type = type_from_name(type)) == 0)
        return usage_error("--type", "\"" + type + "\" is none of btree, hash, recno, queue");
    std::string bad;
    if (!flags_from_text(flags, &opt->flags, &bad))
        return usage_error("--flags", "unknown flag \"" + bad + "\"");
    for (const std::string &s : settings) {
        // Split at the first '=', so a further one belongs to the value, which parse_u32 then has
        // to accept.
        size_t eq = s.find('=');
        uint32_t v;
        if (eq == std::string::npos)
            return usage_error("--set", "\"" + escape(s) + "\" is not NAME=VALUE");
        std::string name = s.substr(0, eq), value = s.substr(eq + 1);
        if (!is_setting_name(name))
            return usage_error("--set",
                               "\"" + escape(name) +
                                   "\" is not a setting (re_len, re_pad, re_delim, bt_minkey, "
                                   "bt_maxkey, h_ffactor, h_nelem, pagesize, lorder, extentsize)");
        if (!parse_u32(value, &v))
            return usage_error("--set", name + "=" + escape(value) + ": \"" + escape(value) +
                                            "\" is not a number in 0..4294967295");
        opt->settings.emplace_back(name, v);
    }
    return kOk;
}

// The options that hold for every command of a run, as parsed.
struct Globals {
    Options opt;
    std::string type, flags;
    // One list for the program's App and one shared by the subcommands; vdb_main joins them before
    // check_options reads them.
    std::vector<std::string> settings, sub_settings;
    bool escaped = false;
};

// Adds the global options to app (the program, or a command, in group);
// --set goes to *settings, which each App needs of its own: CLI11 assigns a
// list option's values over what the variable held.
void add_globals(CLI::App *app, Globals *g, std::vector<std::string> *settings,
                 const std::string &group = "Options") {
    // capture_default_str copies the value the variable holds at this moment into the help, so
    // vdb_main must apply VDB_HOST and VDB_HOME before it calls this function.
    app->add_option("-H,--host", g->opt.host, "server host, found through its port mapper")
        ->capture_default_str()
        ->group(group);
    app->add_option("-h,--home", g->opt.home, "registered home name")
        ->capture_default_str()
        ->group(group);
    app->add_option("--etcd", g->opt.etcd,
                    "URL[,URL...]: find the server of the home through etcd (instead of -H)")
        ->group(group);
    app->add_option("--type", g->type, "btree, hash, recno or queue: of a database to create")
        ->group(group);
    app->add_option("--flags", g->flags, "dup,dupsort,recnum,renumber: of a database to create")
        ->group(group);
    // Without allow_extra_args(false), a list option would go on taking the words after its value,
    // and "--set re_len=8 orders.db" would lose its FILE. Several settings need --set repeated.
    app->add_option("--set", *settings,
                    "NAME=VALUE, a setting of a database to create (re_len, re_pad, re_delim, "
                    "bt_minkey, bt_maxkey, h_ffactor, h_nelem, pagesize, lorder, extentsize)")
        ->allow_extra_args(false)
        ->group(group);
    app->add_flag("--create", g->opt.create, "create the database when it is not there")
        ->group(group);
    app->add_flag("-q,--quiet", g->opt.quiet, "no progress line")->group(group);
    // The upper bound of 4096 is not checked here but in vdb_main, after the parse.
    app->add_option("--window", g->opt.window,
                    "calls kept in flight by scan, dump and load (1: one at a time)")
        ->capture_default_str()
        ->type_name("N")
        ->check(kDigits)
        ->check(kPositive)
        ->group(group);
    // 0 is accepted, unlike for --window, and asks for no further tries.
    app->add_option("--retry", g->opt.retry,
                    "after a lock conflict, try a record command or a load's batch again up "
                    "to N times")
        ->capture_default_str()
        ->type_name("N")
        ->check(kDigits)
        ->group(group);
    app->add_flag("-e,--escaped", g->escaped,
                  "KEY, DATA and --from use the escapes that scan prints (\\\\ \\t \\n \\r \\0 "
                  "\\xHH)")
        ->group(group);
}

// One line of the shell: from libedit on a terminal (with history), else
// from stdin. false at the end of input.
bool shell_read(bool tty, std::string *line) {
    if (!tty) {
        line->clear();
        // An int, because EOF must stay distinct from every byte value.
        int c;
        while ((c = getchar()) != EOF && c != '\n') *line += static_cast<char>(c);
        // A script written with CR LF line ends: the CR is no part of the
        // last word (load reads its lines the same way).
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // A last line without a newline still counts: it is returned now, and the next call finds
        // EOF with an empty line and ends the loop.
        return c != EOF || !line->empty();
    }
    char *text = readline("vdb> ");
    if (text == nullptr) return false;
    *line = text;
    if (*text != '\0') add_history(text);
    // readline hands over a malloc'ed string, which the caller has to free; *line holds its own
    // copy.
    free(text);
    return true;
}

// Empty when HOME is unset or empty, and run_shell then neither reads nor writes a history.
std::string history_path() {
    const char *home = getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/.vdb_history" : "";
}

const char kShellIntro[] = "The commands of the vdb shell (quit or end of input leaves it).";

int run_shell(Session *session) {
    bool tty = isatty(STDIN_FILENO);
    std::string history = tty ? history_path() : "";
    if (!history.empty()) {
        using_history();
        read_history(history.c_str());
    }
    // The highest status of any command becomes the shell's own. A failed command does not stop
    // the loop, so a script runs on and still ends with a nonzero status.
    int worst = kOk;
    std::string line, error;
    while (shell_read(tty, &line)) {
        std::vector<std::string> words;
        if (!shell_split(line, &words, &error)) {
            worst = std::max(worst, usage_error("shell", error));
            continue;
        }
        // A line of just "" yields one empty word. Reading index 0 of an empty std::string gives
        // the terminating NUL, so the test for '#' holds up, and the word is reported as an
        // unknown command below.
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "quit" || words[0] == "exit") break;
        // The App and the Request are built anew for each line, so nothing carries over: after
        // "put --append x", a plain "put k v" must not find append still set. What lasts between
        // lines, such as an open transaction, lives in the session.
        CLI::App app(kShellIntro, "");
        app.set_help_flag("--help", "print this help");
        Request req;
        std::vector<const command_row *> rows = add_commands(&app, &req, true);
        // CLI11 would only say that a command is required.
        if (words[0][0] != '-' &&
            std::none_of(rows.begin(), rows.end(),
                         [&](const command_row *row) { return words[0] == row->name; })) {
            worst = std::max(worst, unknown_command("shell", {words[0]}, rows));
            continue;
        }
        bool done;
        int rc = parse_words(&app, words, &done);
        const command_row *row = parsed_row(app);
        // Here a null run can only mean help, since add_commands leaves the shell row out of the
        // shell.
        if (!done && row != nullptr && row->run == nullptr) {
            // help [COMMAND]: the command's help, else the list of commands
            // (the parsed app would show the help of help itself).
            std::vector<std::string> extra = app.get_subcommands()[0]->remaining();
            CLI::App *topic = nullptr;
            for (CLI::App *sub : app.get_subcommands({}))
                if (!extra.empty() && sub->get_name() == extra[0]) topic = sub;
            if (topic == nullptr && !extra.empty()) {
                worst = std::max(worst, unknown_command("shell", {extra[0]}, rows));
                continue;
            }
            if (topic != nullptr) {
                printf("%s", topic->help().c_str());
                continue;
            }
            CLI::App list(kShellIntro, "");
            list.set_help_flag("--help", "print this help");
            Request unused;
            add_commands(&list, &unused, true);
            printf("%s", list.help().c_str());
            continue;
        }
        if (!done && row != nullptr && (rc = prepare(*row, &req, true, false)) == kOk)
            rc = row->run(session, req);
        // When done is set, parse_words has already printed its message and help. This covers
        // usage errors from prepare and from the command itself.
        if (!done && rc == kUsage) fprintf(stderr, "%s", app.help().c_str());
        worst = std::max(worst, rc);
        // Into a pipe or file stdout is fully buffered; flushing after a command lets its output
        // appear before the next one runs.
        fflush(stdout);
    }
    if (!history.empty()) write_history(history.c_str());
    // Reached by quit as well as by the end of input. The abort counts as a failure, so a script
    // that forgets its commit does not end with status 0 while its writes are undone.
    if (session->in_txn()) {
        session->abort();
        fprintf(stderr, "vdb: shell: the open transaction was aborted at the end of input\n");
        worst = std::max(worst, static_cast<int>(kFailed));
    }
    return worst;
}

}  // namespace

// Walks the line once with two pieces of state: quote, the quote character now open or 0, and
// in_word, which is true once a word has begun even if it is still empty. Thus put k "" gives
// three words, the last one empty. *words is assigned on success alone; on failure *error says
// why.
bool shell_split(const std::string &line, std::vector<std::string> *words, std::string *error) {
    std::vector<std::string> out;
    std::string word, escape_text;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // Comes before the backslash test, because between single quotes a backslash is an
        // ordinary character.
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        // Comes before the double-quote test, so escapes work between double quotes and an escaped
        // quote does not close them.
        if (c == '\\') {
            if (i + 1 == line.size()) {
                *error = "a backslash ends the line";
                return false;
            }
            char next = line[i + 1];
            if (next == '"' || next == '\'' || next == ' ') {
                word += next;
                i++;
            } else {
                // \xHH is four characters long and the other escapes are two. Adding len - 1 to i
                // leaves the last step to the loop: with \x41 at i = 0, i becomes 3 and then 4.
                size_t len = next == 'x' ? 4 : 2;
                std::string decoded;
                if (!unescape(line.substr(i, len), &decoded)) {
                    *error = "bad escape \"" + line.substr(i, len) + "\"";
                    return false;
                }
                word += decoded;
                i += len - 1;
            }
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
            continue;
        }
        // A quote may open in the middle of a word and does not end it: ab"c d"e is the one word
        // "abc de".
        if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) out.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) {
        *error = "a quote is not closed";
        return false;
    }
    // The last word has no blank after it to push it, so that is done here.
    if (in_word) out.push_back(word);
    *words = std::move(out);
    return true;
}

int vdb_main(int argc, char **argv) {
    // The admin socket is the server's own, not a home's: none of the
    // options below apply to it.
    if (argc > 1 && std::string(argv[1]) == "admin") return admin_main(argc - 1, argv + 1);
    Globals g;
    // The environment gives the defaults; the options override them.
    for (auto env :
         {std::make_pair("VDB_HOST", &g.opt.host), std::make_pair("VDB_HOME", &g.opt.home)}) {
        // A variable that is set but empty counts as unset and leaves the built-in default in
        // place.
        const char *value = getenv(env.first);
        if (value != nullptr && *value != '\0') *env.second = value;
    }
    Request req;
    CLI::App app("The command-line client of the Varnholt DB RPC server.", "vdb");
    // Replaces CLI11's default -h,--help and so frees -h for --home. It has to come before the
    // subcommands are added, since they inherit the help flag when they are created.
    app.set_help_flag("--help", "print this help (COMMAND --help: the command's)");
    add_globals(&app, &g, &g.settings);
    // parse_words looks up FILE and SUBDB by these names to find a misspelt command, so the names
    // must match there. Neither is required, so a run without them gets past the parser.
    app.add_option("FILE", g.opt.file, "database file in the home");
    app.add_option("SUBDB", g.opt.subdb, "sub-database in FILE");
    std::vector<const command_row *> rows = add_commands(&app, &req, false);
    // The global options are taken after the command too.
    for (CLI::App *sub : app.get_subcommands({}))
        add_globals(sub, &g, &g.sub_settings, "Global options");
    app.footer(
        "vdb admin [--socket PATH] status [--json] | backup HOME DIR: the server's admin "
        "socket; vdb admin homes --etcd URL: the homes claimed in etcd (vdb admin --help).\nExit "
        "status: 0 success, 1 a failed call (a missing key "
        "included), 2 usage, 130 a dump "
        "or load stopped by Ctrl-C. VDB_HOST and VDB_HOME give the defaults of -H and -h.");

    bool done;
    int rc = parse_words(&app, std::vector<std::string>(argv + 1, argv + argc), &done, &rows);
    if (done) return rc;
    const command_row *row = parsed_row(app);
    // Settings given before the command come first and those given after it follow: "--set
    // pagesize=4096 orders.db load --set re_len=8" is checked as pagesize, then re_len.
    g.settings.insert(g.settings.end(), g.sub_settings.begin(), g.sub_settings.end());
    // A global option's error is said in its line alone: the command's
    // usage would not help.
    rc = check_options(g.type, g.flags, g.settings, &g.opt);
    if (rc == kOk && g.opt.window > 4096)
        rc = usage_error("--window", "at most 4096 calls may be in flight");
    if (rc != kOk) return rc;
    // Runs after the global options have passed, so a bad --type or --set ends the run before put
    // reads its data file or stdin.
    if (row != nullptr) rc = prepare(*row, &req, false, g.escaped);
    // The data file could not be read and prepare has said so; the usage text would not help.
    if (rc == kFailed) return rc;
    if (rc != kOk || row == nullptr) {
        fprintf(stderr, "%s", app.help().c_str());
        return kUsage;
    }
    // Built after the checks, when g.opt holds its final values from the environment, the options
    // and check_options.
    Session session(g.opt);
    // On the command line the one row with a null run is shell, because help is shell_only.
    if (row->run == nullptr) return run_shell(&session);
    rc = row->run(&session, req);
    if (rc == kUsage) fprintf(stderr, "%s", app.help().c_str());
    return rc;
}

}  // namespace vdb_tool
