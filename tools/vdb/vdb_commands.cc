// The subcommands (one CLI11 table for the command line and the shell), the
// checks of the global options, and the shell's loop.
#include "vdb_commands.h"

#include <stdio.h>
#include <stdlib.h>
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
    CLI::Option *data_opt = nullptr;  // put's DATA, to tell an empty one from none
    std::string key, data, from;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    uint64_t batch = 1000;
    bool nooverwrite = false, append = false, reverse = false, json = false, truncate = false;
    std::string output, input;
};

// One row per command: its name, its help line, how it adds its arguments
// and how it runs. shell_only rows exist only in the shell, cli_only only
// on the command line.
struct command_row {
    const char *name;
    const char *help;
    void (*args)(CLI::App *sub, Request *req);
    int (*run)(Session *s, const Request &req);
    bool shell_only;
    bool cli_only;
};

void no_args(CLI::App *, Request *) {}

// Counts take digits only: CLI11 turns "-1" into the largest unsigned number.
const CLI::Validator kDigits(
    [](std::string &text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "\"" + text + "\" is not a whole number";
    },
    "DIGITS");

void key_arg(CLI::App *sub, Request *req) {
    sub->add_option("KEY", req->key, "the key (a record number in recno and queue)")->required();
}

const command_row kCommands[] = {
    {"ping", "call the server's null procedure and print the round trip", no_args,
     [](Session *s, const Request &) { return s->ping(); }, false, false},
    {"get", "print the data of KEY (the first duplicate)", key_arg,
     [](Session *s, const Request &r) { return s->get(r.key); }, false, false},
    {"put", "store DATA under KEY; with --append, store DATA as a new record and print its number",
     [](CLI::App *sub, Request *req) {
         sub->add_option("KEY", req->key, "the key (with --append: the data)")->required();
         req->data_opt = sub->add_option("DATA", req->data, "the data");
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
         sub->add_option("--limit", req->limit, "print at most this many records")->check(kDigits);
         sub->add_flag("--reverse", req->reverse,
                       "walk backwards (from the last key at or "
                       "before --from)");
     },
     [](Session *s, const Request &r) {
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
         sub->add_option("--batch", req->batch, "records per transaction")
             ->capture_default_str()
             ->check(kDigits)
             ->check(CLI::Range(uint64_t(1), std::numeric_limits<uint64_t>::max()));
         sub->add_flag("--truncate", req->truncate, "empty the database first");
     },
     [](Session *s, const Request &r) { return s->load(r.input, r.batch, r.truncate); }, false,
     false},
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
        if (shell ? row.cli_only : row.shell_only) continue;
        CLI::App *sub = app->add_subcommand(row.name, row.help);
        if (shell && std::string(row.name) == "help") sub->allow_extras();
        row.args(sub, req);
        rows.push_back(&row);
    }
    app->require_subcommand(1);
    return rows;
}

// The row of the subcommand that app parsed.
const command_row *parsed_row(const CLI::App &app) {
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (subs.empty()) return nullptr;
    for (const command_row &row : kCommands)
        if (subs[0]->get_name() == row.name) return &row;
    return nullptr;
}

// Checks what put and the shell's load need; decodes escapes in the byte
// arguments when asked (on the command line with -e; the shell's words come
// decoded).
int prepare(const command_row &row, Request *req, bool in_shell, bool decode) {
    if (row.run == nullptr) return kOk;
    std::string name = row.name;
    // The shell's stdin holds its commands, not a dump.
    if (in_shell && name == "load" && req->input.empty())
        return usage_error("load", "in the shell, load reads a file: -f FILE");
    if (name == "put") {
        bool has_data = req->data_opt->count() > 0;
        if (has_data == req->append)
            return usage_error("put", req->append ? "--append takes DATA alone, no KEY"
                                                  : "KEY and DATA are needed");
        if (req->append) req->data = std::move(req->key);
    }
    if (in_shell || !decode) return kOk;
    for (std::string *arg : {&req->key, &req->data, &req->from}) {
        if (!unescape(*arg, arg)) return usage_error(name, "bad escape in \"" + *arg + "\"");
    }
    return kOk;
}

// Parses args (the words after the program name or the shell's words) with
// app; kOk when a command is to run, else the status to end with (help
// printed: kOk with *done set).
int parse_words(CLI::App *app, std::vector<std::string> words, bool *done) {
    *done = false;
    std::reverse(words.begin(), words.end());
    try {
        app->parse(words);
    } catch (const CLI::Success &) {
        printf("%s", app->help().c_str());
        *done = true;
        return kOk;
    } catch (const CLI::ParseError &e) {
        fprintf(stderr, "vdb: %s\n%s", e.what(), app->help().c_str());
        *done = true;
        return kUsage;
    }
    return kOk;
}

// The global options' texts turned into Options; kOk or a usage error.
int check_options(const std::string &type, const std::string &flags,
                  const std::vector<std::string> &settings, Options *opt) {
    if (!type.empty() && (opt->type = type_from_name(type)) == 0)
        return usage_error("--type", "\"" + type + "\" is none of btree, hash, recno, queue");
    std::string bad;
    if (!flags_from_text(flags, &opt->flags, &bad))
        return usage_error("--flags", "unknown flag \"" + bad + "\"");
    for (const std::string &s : settings) {
        size_t eq = s.find('=');
        uint32_t v;
        if (eq == std::string::npos || !is_setting_name(s.substr(0, eq)) ||
            !parse_u32(s.substr(eq + 1), &v))
            return usage_error("--set", "\"" + s + "\" is not NAME=VALUE with a known setting");
        opt->settings.emplace_back(s.substr(0, eq), v);
    }
    return kOk;
}

// One line of the shell: from libedit on a terminal (with history), else
// from stdin. false at the end of input.
bool shell_read(bool tty, std::string *line) {
    if (!tty) {
        line->clear();
        int c;
        while ((c = getchar()) != EOF && c != '\n') *line += static_cast<char>(c);
        // A script written with CR LF line ends: the CR is no part of the
        // last word (load reads its lines the same way).
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return c != EOF || !line->empty();
    }
    char *text = readline("vdb> ");
    if (text == nullptr) return false;
    *line = text;
    if (*text != '\0') add_history(text);
    free(text);
    return true;
}

std::string history_path() {
    const char *home = getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/.vdb_history" : "";
}

int run_shell(Session *session) {
    bool tty = isatty(STDIN_FILENO);
    std::string history = tty ? history_path() : "";
    if (!history.empty()) {
        using_history();
        read_history(history.c_str());
    }
    int worst = kOk;
    std::string line, error;
    while (shell_read(tty, &line)) {
        std::vector<std::string> words;
        if (!shell_split(line, &words, &error)) {
            worst = std::max(worst, usage_error("shell", error));
            continue;
        }
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "quit" || words[0] == "exit") break;
        CLI::App app("The commands of the vdb shell (quit or end of input leaves it).", "");
        app.set_help_flag("--help", "print this help");
        Request req;
        std::vector<const command_row *> rows = add_commands(&app, &req, true);
        // CLI11 would only say that a command is required.
        if (words[0][0] != '-' &&
            std::none_of(rows.begin(), rows.end(),
                         [&](const command_row *row) { return words[0] == row->name; })) {
            worst = std::max(worst,
                             usage_error("shell", "unknown command \"" + escape(words[0]) + "\""));
            fprintf(stderr, "%s", app.help().c_str());
            continue;
        }
        bool done;
        int rc = parse_words(&app, words, &done);
        const command_row *row = parsed_row(app);
        if (!done && row != nullptr && row->run == nullptr) {
            // help [COMMAND]
            CLI::App *topic = &app;
            std::vector<std::string> extra = app.get_subcommands()[0]->remaining();
            for (CLI::App *sub : app.get_subcommands({}))
                if (!extra.empty() && sub->get_name() == extra[0]) topic = sub;
            printf("%s", topic->help().c_str());
            continue;
        }
        if (!done && row != nullptr && (rc = prepare(*row, &req, true, false)) == kOk)
            rc = row->run(session, req);
        if (!done && rc == kUsage) fprintf(stderr, "%s", app.help().c_str());
        worst = std::max(worst, rc);
        fflush(stdout);
    }
    if (!history.empty()) write_history(history.c_str());
    if (session->in_txn()) {
        session->abort();
        fprintf(stderr, "vdb: shell: the open transaction was aborted at the end of input\n");
        worst = std::max(worst, static_cast<int>(kFailed));
    }
    return worst;
}

}  // namespace

bool shell_split(const std::string &line, std::vector<std::string> *words, std::string *error) {
    std::vector<std::string> out;
    std::string word, escape_text;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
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
    if (in_word) out.push_back(word);
    *words = std::move(out);
    return true;
}

int vdb_main(int argc, char **argv) {
    // The admin socket is the server's own, not a home's: none of the
    // options below apply to it.
    if (argc > 1 && std::string(argv[1]) == "admin") return admin_main(argc - 1, argv + 1);
    Options opt;
    Request req;
    std::string type, flags;
    std::vector<std::string> settings;
    bool escaped = false;
    CLI::App app("The command-line client of the Varnholt DB RPC server.", "vdb");
    app.set_help_flag("--help", "print this help (COMMAND --help: the command's)");
    app.add_option("-H,--host", opt.host, "server host, found through its port mapper")
        ->capture_default_str();
    app.add_option("-h,--home", opt.home, "registered home name")->capture_default_str();
    app.add_option("--etcd", opt.etcd,
                   "URL[,URL...]: find the server of the home through etcd (instead of -H)");
    app.add_option("--type", type, "btree, hash, recno or queue: of a database to create");
    app.add_option("--flags", flags, "dup,dupsort,recnum,renumber: of a database to create");
    app.add_option("--set", settings,
                   "NAME=VALUE, a setting of a database to create (re_len, re_pad, re_delim, "
                   "bt_minkey, bt_maxkey, h_ffactor, h_nelem, pagesize, lorder, extentsize)")
        ->allow_extra_args(false);
    app.add_flag("--create", opt.create, "create the database when it is not there");
    app.add_flag("-q,--quiet", opt.quiet, "no progress line");
    app.add_flag("-e,--escaped", escaped,
                 "KEY, DATA and --from use the escapes that scan prints (\\\\ \\t \\n \\r \\0 "
                 "\\xHH)");
    app.add_option("FILE", opt.file, "database file in the home");
    app.add_option("SUBDB", opt.subdb, "sub-database in FILE");
    add_commands(&app, &req, false);
    app.fallthrough();
    app.footer(
        "vdb admin [--socket PATH] status [--json] | backup HOME DIR: the server's admin "
        "socket; vdb admin homes --etcd URL: the homes claimed in etcd (vdb admin --help).\nExit "
        "status: 0 success, 1 a failed call (a missing key "
        "included), 2 usage.");

    bool done;
    int rc = parse_words(&app, std::vector<std::string>(argv + 1, argv + argc), &done);
    if (done) return rc;
    const command_row *row = parsed_row(app);
    rc = check_options(type, flags, settings, &opt);
    if (rc == kOk && row != nullptr) rc = prepare(*row, &req, false, escaped);
    if (rc != kOk || row == nullptr) {
        fprintf(stderr, "%s", app.help().c_str());
        return kUsage;
    }
    Session session(opt);
    if (row->run == nullptr) return run_shell(&session);
    rc = row->run(&session, req);
    if (rc == kUsage) fprintf(stderr, "%s", app.help().c_str());
    return rc;
}

}  // namespace vdb_tool
