// The rows of vdb's command table and the parsing and checks around them.
#include "vdb_table.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "vdb_admin.h"
#include "vdb_text.h"

namespace vdb_tool {

// Counts take digits only: CLI11 turns "-1" into the largest unsigned number.
// No description: the help shows the option's type name alone.
const CLI::Validator kDigits(
    [](std::string &text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                   ? std::string()
                   : "\"" + text + "\" is not a whole number";
    },
    "");
const CLI::Validator kPositive(
    [](std::string &text) {
        return text.find_first_not_of('0') != std::string::npos ? std::string()
                                                                : "it must be 1 or more";
    },
    "");

namespace {

void no_args(CLI::App *, Request *) {}

void data_format_arg(CLI::App *sub, Request *req) {
    sub->add_option("--format", req->data_format,
                    "json (the dump format, with its header), tsv (KEY<tab>DATA, escaped) or "
                    "csv (KEY,DATA); tsv and csv have no header")
        ->capture_default_str()
        ->check(CLI::IsMember({"json", "tsv", "csv"}));
}

void key_arg(CLI::App *sub, Request *req) {
    sub->add_option("KEY", req->key, "the key (a record number in recno and queue)")->required();
}

const command_row kCommands[] = {
    {"ping", "call the server's null procedure and print the round trip", no_args,
     [](Session *s, const Request &) { return s->ping(); }, kReadsOnly},
    {"get", "print the data of KEY (the first duplicate)",
     [](CLI::App *sub, Request *req) {
         key_arg(sub, req);
         sub->add_option("--out", req->out, "write the data as it is to this file instead");
     },
     [](Session *s, const Request &r) { return s->get(r.key, r.out); }, kReadsOnly},
    {"put", "store DATA under KEY; with --append, store DATA as a new record and print its number",
     [](CLI::App *sub, Request *req) {
         req->key_opt = sub->add_option("KEY", req->key, "the key (with --append: the data)");
         req->data_opt = sub->add_option("DATA", req->data, "the data");
         sub->add_option("--data-file", req->data_file,
                         "take the data from this file, as it is (-: from stdin)");
         sub->add_flag("--nooverwrite", req->nooverwrite, "fail when KEY exists");
         sub->add_flag("--append", req->append, "recno and queue: the next record number");
     },
     [](Session *s, const Request &r) { return s->put(r.key, r.data, r.nooverwrite, r.append); },
     0},
    {"del", "delete KEY and all its duplicates", key_arg,
     [](Session *s, const Request &r) { return s->del(r.key); }, 0},
    {"scan", "print records as KEY<tab>DATA, escaped, in the database's order",
     [](CLI::App *sub, Request *req) {
         sub->add_option("--from", req->from, "start at the first key at or after this one");
         sub->add_option("--to", req->to, "stop ahead of this key (after it with --reverse)");
         sub->add_option("--prefix", req->prefix, "the keys that start with these bytes");
         sub->add_option("--limit", req->limit, "print at most this many records (1 or more)")
             ->type_name("N")
             ->check(kDigits)
             ->check(kPositive);
         sub->add_flag("--reverse", req->reverse,
                       "walk backwards (from the last key at or "
                       "before --from)");
         sub->add_flag("--keys-only", req->keys_only, "print the keys alone");
         sub->add_flag("--count", req->count, "print the number of records alone");
         sub->add_option("--format", req->format,
                         "tsv (KEY<tab>DATA, escaped) or json (JSON Lines, the dump's encoding)")
             ->check(CLI::IsMember({"tsv", "json"}));
     },
     [](Session *s, const Request &r) {
         Session::ScanArgs a;
         a.from = r.from.empty() ? nullptr : &r.from;
         a.to = r.to.empty() ? nullptr : &r.to;
         a.prefix = r.prefix.empty() ? nullptr : &r.prefix;
         a.limit = r.limit;
         a.reverse = r.reverse;
         a.keys_only = r.keys_only;
         a.count = r.count;
         a.json = r.format == "json";
         return s->scan(a);
     },
     kReadsOnly},
    {"ls",
     "list the home's databases and sub-databases with type and record count (through the "
     "server's admin socket)",
     [](CLI::App *sub, Request *req) {
         sub->add_option("--socket", req->socket, "the admin socket (as vdb admin takes it)");
         sub->add_flag("--json", req->json, "one JSON object per database");
     },
     [](Session *s, const Request &r) {
         if (!s->file().empty())
             return usage_error("ls", "it lists the whole home and takes no FILE");
         return admin_databases(r.socket, s->home(), r.json);
     },
     kCliOnly | kReadsOnly},
    {"subdbs", "print the names of the sub-databases in FILE", no_args,
     [](Session *s, const Request &) { return s->subdbs(); }, kReadsOnly},
    {"stat", "print the database's statistics, one named value per line",
     [](CLI::App *sub, Request *req) { sub->add_flag("--json", req->json, "as one JSON object"); },
     [](Session *s, const Request &r) { return s->stat(r.json); }, kReadsOnly},
    {"dump", "write the database as JSON Lines (a header, then one line per record)",
     [](CLI::App *sub, Request *req) {
         sub->add_option("-o,--output", req->output, "write to this file instead of stdout");
         data_format_arg(sub, req);
     },
     [](Session *s, const Request &r) { return s->dump(r.output, r.data_format); }, kReadsOnly},
    {"load", "read a dump and store its records, creating the database as its header says",
     [](CLI::App *sub, Request *req) {
         sub->add_option("-f,--file", req->input, "read this file instead of stdin");
         sub->add_option("--batch", req->batch, "records per transaction (1 or more)")
             ->capture_default_str()
             ->type_name("N")
             ->check(kDigits)
             ->check(kPositive);
         sub->add_flag("--truncate", req->truncate, "empty the database first");
         data_format_arg(sub, req);
     },
     [](Session *s, const Request &r) {
         return s->load(r.input, r.batch, r.truncate, r.data_format);
     },
     0},
    {"rm", "remove the database (FILE, with all its sub-databases, or SUBDB)", no_args,
     [](Session *s, const Request &) { return s->remove(); }, 0},
    {"rename", "rename the database (FILE, or SUBDB within it) to NEW",
     [](CLI::App *sub, Request *req) {
         sub->add_option("NEW", req->new_name, "the new name")->required();
     },
     [](Session *s, const Request &r) { return s->rename(r.new_name); }, 0},
    {"truncate", "remove every record of the database", no_args,
     [](Session *s, const Request &) { return s->truncate(); }, 0},
    {"shell", "read commands from a prompt (or from stdin when it is not a terminal)", no_args,
     nullptr, kCliOnly},
    {"begin", "begin a transaction: the commands up to commit or abort run in it", no_args,
     [](Session *s, const Request &) { return s->begin(); }, kShellOnly},
    {"commit", "commit the open transaction", no_args,
     [](Session *s, const Request &) { return s->commit(); }, kShellOnly},
    {"abort", "abort the open transaction, undoing its writes", no_args,
     [](Session *s, const Request &) { return s->abort(); }, kShellOnly},
    {"use", "work on another database (FILE, or SUBDB within it) from here on",
     [](CLI::App *sub, Request *req) {
         sub->add_option("FILE", req->file, "database file in the home")->required();
         sub->add_option("SUBDB", req->subdb, "sub-database in FILE");
     },
     [](Session *s, const Request &r) { return s->use(r.file, r.subdb); }, kShellOnly | kReadsOnly},
    {"set", "set bail on: a script stops at its first failure (off: it goes on)",
     [](CLI::App *sub, Request *req) {
         sub->add_option("NAME", req->setting, "bail")->required();
         sub->add_option("VALUE", req->value, "on or off")->required();
     },
     [](Session *s, const Request &r) { return s->set(r.setting, r.value); },
     kShellOnly | kReadsOnly},
    {"help", "print the commands, or the help of one", no_args, nullptr, kShellOnly | kReadsOnly},
    {"quit", "leave the shell (exit too; an open transaction is aborted)", no_args, nullptr,
     kShellOnly | kReadsOnly},
};

// The whole of path ("-": stdin) in *out; false with errno set.
bool read_all(const std::string &path, std::string *out) {
    FILE *in = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    bool ok = !ferror(in);
    int err = errno;
    if (in != stdin) fclose(in);
    if (!ok) {
        errno = err != 0 ? err : EIO;
        return false;
    }
    *out = std::move(bytes);
    return true;
}

// The edit distance of a and b, a swap of two neighbours counting as one.
size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<const command_row *> add_commands(CLI::App *app, Request *req, bool shell) {
    std::vector<const command_row *> rows;
    for (const command_row &row : kCommands) {
        if ((row.marks & (shell ? kCliOnly : kShellOnly)) != 0) continue;
        CLI::App *sub = app->add_subcommand(row.name, row.help);
        if (shell && std::string(row.name) == "help") sub->allow_extras();
        row.args(sub, req);
        rows.push_back(&row);
    }
    app->require_subcommand(1);
    return rows;
}

const command_row *parsed_row(const CLI::App &app) {
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (subs.empty()) return nullptr;
    for (const command_row &row : kCommands)
        if (subs[0]->get_name() == row.name) return &row;
    return nullptr;
}

int unknown_command(const std::string &what, const std::vector<std::string> &words,
                    const std::vector<const command_row *> &rows) {
    std::string word, best;
    size_t best_d = 3;  // suggest at distance 2 at most
    for (const std::string &w : words) {
        for (const command_row *row : rows) {
            size_t d = distance(w, row->name);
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
    if (words.size() <= 1 && what.empty())
        return report(std::string("no command given") +
                      (words.empty() ? "" : " after \"" + escape(words[0]) + "\"") +
                      "; the commands: " + names);
    word = words.size() == 1 ? words[0] : words[1];
    return report("unknown command \"" + escape(word) + "\"; the commands: " + names);
}

int prepare(const command_row &row, Request *req, bool in_shell, bool decode) {
    if (row.run == nullptr) return kOk;
    std::string name = row.name;
    // The shell's stdin holds its commands, not a dump.
    if (in_shell && name == "load" && req->input.empty())
        return usage_error("load", "in the shell, load reads a file: -f FILE");
    bool from_file = name == "put" && !req->data_file.empty();
    if (name == "put") {
        bool has_key = req->key_opt->count() > 0, has_data = req->data_opt->count() > 0;
        if (req->append && (has_data || has_key == from_file))
            return usage_error("put", "--append takes the data alone: DATA or --data-file FILE");
        if (!req->append && (!has_key || has_data == from_file))
            return usage_error("put", from_file
                                          ? "--data-file takes the place of DATA"
                                          : "KEY and DATA are needed (or KEY --data-file FILE)");
        if (req->append && !from_file) req->data = std::move(req->key);
        if (from_file && in_shell && req->data_file == "-")
            return usage_error("put", "in the shell, stdin holds the commands: --data-file FILE");
        if (from_file && !read_all(req->data_file, &req->data)) {
            fprintf(stderr, "vdb: put: %d: %s (%s)\n", errno, strerror(errno),
                    escape(req->data_file).c_str());
            return kFailed;
        }
    }
    if (in_shell || !decode) return kOk;
    for (std::string *arg : {&req->key, &req->data, &req->from, &req->to, &req->prefix}) {
        if (arg == &req->data && from_file) continue;
        if (!unescape(*arg, arg)) return usage_error(name, "bad escape in \"" + *arg + "\"");
    }
    return kOk;
}

std::string with_file(std::string help) {
    const std::string start = "Usage: vdb ";
    for (size_t at = help.find(start); at != std::string::npos; at = help.find(start, at + 1)) {
        size_t name_at = at + start.size();
        size_t end = help.find_first_of(" \n", name_at);
        std::string name = help.substr(name_at, end - name_at);
        if (name == "[OPTIONS]") continue;  // the program's own line
        std::string target = name == "ping" || name == "ls" ? ""
                             : name == "shell"              ? "[FILE [SUBDB]] "
                                                            : "FILE [SUBDB] ";
        help.insert(name_at, "[OPTIONS] " + target);
    }
    return help;
}

std::string usage_line(const CLI::App &app) {
    std::vector<const CLI::App *> subs;
    for (const CLI::App *sub : app.get_subcommands()) subs.push_back(sub);
    if (subs.empty())
        return "Usage: vdb [OPTIONS] FILE [SUBDB] COMMAND [ARGS] (vdb --help lists the commands)";
    // A command's own help names it alone: "Usage: get [OPTIONS] KEY".
    std::string help = subs[0]->help();
    size_t at = help.find("Usage: ");
    std::string rest = at == std::string::npos ? subs[0]->get_name()
                                               : help.substr(at + 7, help.find('\n', at) - at - 7);
    if (rest.compare(0, 4, "vdb ") == 0) rest.erase(0, 4);
    return with_file("Usage: vdb " + rest) + " (vdb " + subs[0]->get_name() + " --help says more)";
}

int parse_words(CLI::App *app, std::vector<std::string> words, bool *done,
                const std::vector<const command_row *> *rows) {
    *done = false;
    std::reverse(words.begin(), words.end());
    try {
        app->parse(words);
    } catch (const CLI::CallForVersion &e) {
        printf("%s\n", e.what());
        *done = true;
        return kOk;
    } catch (const CLI::Success &) {
        printf("%s", with_file(app->help()).c_str());
        *done = true;
        return kOk;
    } catch (const CLI::ParseError &e) {
        if (rows != nullptr && app->get_subcommands().empty()) {
            // No command among the words: the ones where it could stand.
            std::vector<std::string> found;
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
        std::string text = e.what();
        // CLI11 lists the words it did not expect in the order it took them,
        // which is backwards (it parses a reversed list).
        size_t colon = text.find(": ");
        if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr && colon != std::string::npos) {
            std::vector<std::string> extra;
            for (size_t at = colon + 2; at < text.size();) {
                size_t end = std::min(text.find(' ', at), text.size());
                extra.insert(extra.begin(), text.substr(at, end - at));
                at = end + 1;
            }
            text.erase(colon + 2);
            for (size_t i = 0; i < extra.size(); i++) text += (i > 0 ? " " : "") + extra[i];
        }
        fprintf(stderr, "vdb: %s\n%s\n", text.c_str(), usage_line(*app).c_str());
        *done = true;
        return kUsage;
    }
    return kOk;
}

}  // namespace vdb_tool
