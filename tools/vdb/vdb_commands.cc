// The command line: the global options, their checks, and vdb_main, which
// runs one command of the table or the shell.
#include "vdb_commands.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <CLI/CLI.hpp>

#include "vdb_admin.h"
#include "vdb_format.h"
#include "vdb_session.h"
#include "vdb_shell.h"
#include "vdb_table.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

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
    std::vector<std::string> settings, sub_settings;
    bool escaped = false;
    std::string timeout;  // seconds, as given (or VDB_TIMEOUT)
};

// --timeout's seconds, more than 0 and at most a day, in *ms; kOk or a
// usage error.
int check_timeout(const std::string &text, unsigned *ms) {
    char *end = nullptr;
    double s = text.empty() ? 0 : strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(s > 0) || s > 86400)
        return usage_error("--timeout",
                           "\"" + escape(text) + "\" is not a number of seconds in (0, 86400]");
    *ms = std::max(1u, static_cast<unsigned>(s * 1000 + 0.5));
    return kOk;
}

// Adds the global options to app (the program, or a command, in group);
// --set goes to *settings, which each App needs of its own: CLI11 assigns a
// list option's values over what the variable held.
void add_globals(CLI::App *app, Globals *g, std::vector<std::string> *settings,
                 const std::string &group = "Options") {
    app->add_option("-H,--host", g->opt.host, "server host, found through its port mapper")
        ->capture_default_str()
        ->group(group);
    app->add_option("-h,--home", g->opt.home, "registered home name")
        ->capture_default_str()
        ->group(group);
    app->add_option("--etcd", g->opt.etcd,
                    "URL[,URL...]: find the server of the home through etcd (instead of -H)")
        ->group(group);
    app->add_option("--local", g->opt.transport.local_path,
                    "PATH: the server's local socket, used when the host is this machine "
                    "(none: never; -H unix:PATH names one too)")
        ->group(group);
    app->add_flag("--tls", g->opt.transport.tls,
                  "over TCP, talk only inside TLS, with the server's certificate verified for "
                  "the host name")
        ->group(group);
    app->add_option("--tls-ca", g->opt.transport.tls_ca,
                    "FILE: the CA certificates that the server's must chain to (default: the "
                    "system's)")
        ->group(group);
    app->add_option("--tls-cert", g->opt.transport.tls_cert, "FILE: a client certificate (PEM)")
        ->group(group);
    app->add_option("--tls-key", g->opt.transport.tls_key, "FILE: its private key (PEM)")
        ->group(group);
    app->add_option(
           "--server-uid", g->opt.transport.server_uid,
           "UID: besides root and varnholt-db, the uid that the server on the local socket "
           "may run as")
        ->type_name("UID")
        ->check(CLI::NonNegativeNumber)
        ->group(group);
    app->add_option("--type", g->type, "btree, hash, recno or queue: of a database to create")
        ->group(group);
    app->add_option("--flags", g->flags,
                    "dup,dupsort,recnum,renumber,revsplitoff,snapshot: of a database to create")
        ->group(group);
    app->add_option("--set", *settings,
                    "NAME=VALUE, a setting of a database to create (re_len, re_pad, re_delim, "
                    "bt_minkey, bt_maxkey, h_ffactor, h_nelem, pagesize, lorder, extentsize)")
        ->allow_extra_args(false)
        ->group(group);
    app->add_flag("--create", g->opt.create, "create the database when it is not there")
        ->group(group);
    app->add_flag("-q,--quiet", g->opt.quiet, "no progress line")->group(group);
    app->add_flag("--bail", g->opt.bail, "shell: a script stops at its first failure")
        ->group(group);
    app->add_option("--timeout", g->timeout,
                    "SECONDS to wait for each call, and for the connection (default 10; "
                    "VDB_TIMEOUT)")
        ->type_name("SECONDS")
        ->group(group);
    app->add_option("--window", g->opt.window,
                    "calls kept in flight by scan, dump and load (1: one at a time)")
        ->capture_default_str()
        ->type_name("N")
        ->check(kDigits)
        ->check(kPositive)
        ->group(group);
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

}  // namespace

int vdb_main(int argc, char **argv) {
    // The admin socket is the server's own, not a home's: none of the
    // options below apply to it.
    if (argc > 1 && std::string(argv[1]) == "admin") return admin_main(argc - 1, argv + 1);
    Globals g;
    g.timeout = "10";
    // The environment gives the defaults; the options override them.
    g.opt.transport = vdb::TransportOptions::from_env();
    for (auto env :
         {std::make_pair("VDB_HOST", &g.opt.host), std::make_pair("VDB_HOME", &g.opt.home),
          std::make_pair("VDB_TIMEOUT", &g.timeout)}) {
        const char *value = getenv(env.first);
        if (value != nullptr && *value != '\0') *env.second = value;
    }
    Request req;
    CLI::App app("The command-line client of the Varnholt DB RPC server.", "vdb");
    app.set_help_flag("--help", "print this help (COMMAND --help: the command's)");
    app.set_version_flag("--version", "vdb " VDB_VERSION, "print vdb's version");
    add_globals(&app, &g, &g.settings);
    app.add_option("FILE", g.opt.file, "database file in the home");
    app.add_option("SUBDB", g.opt.subdb, "sub-database in FILE");
    std::vector<const command_row *> rows = add_commands(&app, &req, false);
    // The global options are taken after the command too.
    for (CLI::App *sub : app.get_subcommands({}))
        add_globals(sub, &g, &g.sub_settings, "Global options");
    app.footer(
        "vdb admin [--socket PATH] status [--json] | backup HOME DIR: the server's admin "
        "socket; vdb admin homes --etcd URL: the homes claimed in etcd (vdb admin --help).\nExit "
        "status: 0 success, 1 a failed call (a missing key included), 2 usage, 130 a scan, "
        "dump or load stopped by Ctrl-C (129, 143: a shell ended by SIGHUP, SIGTERM). VDB_HOST "
        "and VDB_HOME give the defaults of -H and -h; VDB_LOCAL, VDB_TLS=1, VDB_TLS_CA, "
        "VDB_TLS_CERT, VDB_TLS_KEY and VDB_SERVER_UID those of --local, --tls, --tls-ca, "
        "--tls-cert, --tls-key and --server-uid.");

    bool done;
    int rc = parse_words(&app, std::vector<std::string>(argv + 1, argv + argc), &done, &rows);
    if (done) return rc;
    const command_row *row = parsed_row(app);
    g.settings.insert(g.settings.end(), g.sub_settings.begin(), g.sub_settings.end());
    // A global option's error is said in its line alone: the command's
    // usage would not help.
    rc = check_options(g.type, g.flags, g.settings, &g.opt);
    if (rc == kOk) rc = check_timeout(g.timeout, &g.opt.timeout_ms);
    if (rc == kOk && g.opt.window > 4096)
        rc = usage_error("--window", "at most 4096 calls may be in flight");
    if (rc != kOk) return rc;
    if (row != nullptr) rc = prepare(*row, &req, false, g.escaped);
    if (rc == kFailed) return rc;
    if (rc != kOk || row == nullptr) {
        fprintf(stderr, "%s\n", usage_line(app).c_str());
        return kUsage;
    }
    Session session(g.opt);
    if (row->run == nullptr) return run_shell(&session);
    rc = row->run(&session, req);
    if (rc == kUsage) fprintf(stderr, "%s\n", usage_line(app).c_str());
    return rc;
}

}  // namespace vdb_tool
