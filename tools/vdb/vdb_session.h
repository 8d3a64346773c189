// One run of vdb against one server: the connection, the environment in the
// chosen home, the target database and the shell's open transaction, each
// made on first need and ended in reverse order when the session goes. Each
// command runs with one call per record and prints its results to stdout;
// a failure prints one line "vdb: COMMAND: STATUS: TEXT" to stderr, the step
// that failed in parentheses after it. Commands return the exit status: kOk,
// kFailed (a call failed, a record is missing), kUsage (bad arguments),
// kInterrupted (Ctrl-C stopped a dump or a load).
#ifndef VDB_TOOLS_VDB_SESSION_H
#define VDB_TOOLS_VDB_SESSION_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "vdb_client.h"
#include "vdb_format.h"
#include "vdb_transport.h"

namespace vdb_tool {

enum ExitStatus { kOk = 0, kFailed = 1, kUsage = 2, kInterrupted = 130 };

// The target and the choices that hold for every command of a run.
struct Options {
    std::string host = "127.0.0.1";
    std::string home = "default";
    std::string etcd;   // URL[,URL...]: the home's server is found through etcd
    std::string file;   // database file, relative to the home ("": none)
    std::string subdb;  // sub-database ("": none)
    bool create = false;
    int type = 0;                           // --type (0: none given; btree when creating)
    uint32_t flags = 0;                     // --flags, set ahead of a create
    std::vector<Setting> settings;          // --set, applied ahead of a create
    bool quiet = false;                     // no progress line
    unsigned timeout_ms = 10000;            // each call, and the connection
    size_t window = vdb::Pipeline::kCalls;  // calls in flight in walks and loads
    unsigned retry = 0;  // tries again after a lock conflict (outside a shell transaction)
    bool bail = false;   // the shell stops a script at its first failure
    vdb::TransportOptions transport;  // the local socket, TLS (vdb_transport.h)
};

// The text of a status: the library's db_strerror text, the server's and
// the client's own codes named, the RPC layer's reason for an RPC failure.
std::string status_text(int status, const vdb::Connection &conn);

class Session {
  public:
    explicit Session(const Options &options);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Key and data arguments arrive as bytes (escapes already decoded); a
    // record-number database takes the key as a decimal number.
    int ping();
    // get prints the data, or writes it as it is to out_path when not "".
    int get(const std::string &key, const std::string &out_path = "");
    int put(const std::string &key, const std::string &data, bool nooverwrite, bool append);
    int del(const std::string &key);
    // A walk from the first record (the last with reverse), or from the
    // first key at or after from (at or preceding it with reverse), up to
    // to (not included), or over the keys that start with prefix (from the
    // last of them with reverse), printing at most limit records as
    // "KEY<tab>DATA", escaped, as JSON Lines in the dump's encoding, the
    // keys alone, or their count alone.
    struct ScanArgs {
        const std::string *from = nullptr, *to = nullptr, *prefix = nullptr;
        uint64_t limit = UINT64_MAX;
        bool reverse = false, keys_only = false, count = false, json = false;
    };
    int scan(const ScanArgs &args);
    int subdbs();
    int stat(bool json);
    // To path ("": stdout), in format json (the dump format, with its
    // header), tsv or csv (vdb_format.h). A file is written under a
    // temporary name and renamed when the dump is complete.
    int dump(const std::string &path, const std::string &format = "json");
    // From path ("": stdin), in transactions of batch records (inside the
    // shell's open transaction, in that one). A json dump makes the target
    // as its header says; tsv and csv go into the target as it is, or as
    // --create and the options make it.
    int load(const std::string &path, uint64_t batch, bool truncate,
             const std::string &format = "json");
    // The database's own remove and rename (of the file, or of the
    // sub-database when one is named), and an open that empties it.
    int remove();
    int rename(const std::string &new_name);
    int truncate();

    // The shell's use FILE [SUBDB]: the target from here on, opened at once
    // (made with --create); on a failure the target stays as it was. Not
    // within a transaction (kUsage).
    int use(const std::string &file, const std::string &subdb);
    // The shell's set NAME VALUE: bail on|off.
    int set(const std::string &name, const std::string &value);
    bool bail() const { return opt_.bail; }
    const std::string &home() const { return opt_.home; }
    const std::string &file() const { return opt_.file; }
    // Marks the session as the shell's: "no database file given" says how
    // to open one.
    void in_shell() { shell_ = true; }

    // The shell's transaction: the commands between begin and commit or
    // abort run in it.
    // A failed command between begin and commit marks the transaction
    // failed (txn_fail, with the command's words); commit then aborts it,
    // says so and answers kFailed.
    int begin();
    int commit();
    int abort();
    bool in_txn() const { return txn_.held(); }
    bool txn_failed() const { return in_txn() && !txn_failure_.empty(); }
    // The words of the command that failed the open transaction.
    const std::string &txn_failure() const { return txn_failure_; }
    void txn_fail(const std::string &command);
    // Ends the open transaction on the way out of the shell (why: "at the end
    // of input", "at SIGTERM"...), through a new connection when the old one
    // is lost, and says so. kFailed when one was open, else kOk.
    int txn_end(const std::string &why);

    // The status of the latest call that a command reported (0: none), so
    // that the shell can tell a missing key from a failure.
    int last_status() const { return last_status_; }
    void clear_last_status() { last_status_ = 0; }
    // Whether the connection was made and has broken since (a failed send or
    // receive, a server that went away).
    bool connection_lost() const { return connected_once_ && !conn_.connected(); }
    // The shell's prompt: "vdb FILE[/SUBDB]> ", with * while a transaction is
    // open and ! once it failed.
    std::string prompt() const;

  private:
    int need_conn(const std::string &what);
    int need_env(const std::string &what);
    // The target opened as it is, checked against --type, --flags and
    // --set; made with them (and --create) when it is not there.
    int need_db(const std::string &what);
    // The failures that a call would answer with EINVAL, found first and
    // said in words: a name outside the home, settings out of range, flags
    // or a queue without re_len that the type refuses.
    int check_name(const std::string &what, const std::string &name);
    int check_settings(const std::string &what, int type, uint32_t flags,
                       const std::vector<Setting> &settings);
    // --type, --flags and --set against an existing database's own.
    int check_existing(const std::string &what, vdb::Db *db, int type, uint32_t flags);
    // A record longer than a recno or queue database's re_len.
    int check_length(const std::string &what, const std::string &data);
    // A file of sub-databases opened without a name (the list of names):
    // refused with a message, kFailed; else kOk.
    int refuse_listing(const std::string &what);
    // An unopened handle in *db for remove and rename.
    int unopened(const std::string &what, vdb::Db *db);
    // call, again after a lock conflict as --retry allows (never inside the
    // shell's transaction, which the conflict has doomed).
    int retried(const std::function<int()> &call);
    // Positions a new cursor on a walk's first record: its key and data out.
    using First = std::function<int(vdb::Cursor *, std::string *key, std::string *data)>;
    // Takes one record of a walk; false stops the walk (a write failed).
    using Emit = std::function<bool(const std::string &key, const std::string &data)>;
    // Walks the target in op's direction (VDB_NEXT, VDB_PREV) from the
    // record that first finds, giving at most limit records to emit, until
    // the end, a failure, emit's false (*stopped set) or Ctrl-C. After a
    // lock conflict, as --retry allows, a new cursor resumes after the last
    // record given. Returns 0 (limit reached, or stopped), VDB_NOTFOUND at
    // the end, or the status that ended the walk.
    int walk(uint32_t op, uint64_t limit, const First &first, const Emit &emit, bool *stopped);
    // scan's first record: from the first or last, or from the first key at
    // or after *start (the last at or before it with reverse).
    int first_of_scan(vdb::Cursor *cursor, const std::string *start, bool reverse, std::string *key,
                      std::string *data);
    // The last record of the keys that start with prefix, for a reverse
    // walk of them (VDB_NOTFOUND when the first key past them is the first).
    int last_of_prefix(vdb::Cursor *cursor, const std::string &prefix, std::string *key,
                       std::string *data);
    // The checks of scan's arguments against each other and the type.
    int check_scan(const ScanArgs &args);
    // kOk when everything written to stdout went out; else the failure
    // reported ("scan > /dev/full"), kFailed.
    int flush_stdout(const std::string &what);
    // Opens the target into *db: with the creation settings when
    // create, else as it is (of --type when given); flags added to the
    // open's flags.
    int open_target(const std::string &what, bool create, int type, uint32_t set_flags,
                    const std::vector<Setting> &settings, uint32_t open_flags, vdb::Db *db);
    int open_for_load(const DumpHeader &header, bool truncate);
    // The status of opening a sub-database of the target file: EINVAL when
    // the file holds one plain database, ENOENT (or 0) when it holds
    // sub-databases.
    int probe_subdb();
    int restore_next_recno(const DumpHeader &header);
    // The 4-byte key of a record number for recno and queue, else the bytes.
    int make_key(const std::string &what, const std::string &arg, std::string *key);
    std::string show_key(const std::string &key) const;
    bool key_after(const std::string &a, const std::string &b) const;
    const vdb::Txn *txn() const { return txn_.held() ? &txn_ : nullptr; }
    // Prints "vdb: COMMAND: STATUS: TEXT" and, when context names the step
    // that failed (an open, a file, a line of a load), " (CONTEXT)" after it.
    int fail(const std::string &command, int status, const std::string &context = "");
    // The usage error of a command without a database file.
    int no_file(const std::string &what) const;
    // The text of an EACCES: a file of sub-databases written without a
    // name, or a home that the access rules make read-only for this client.
    std::string refusal_text();
    // The report of a first call that did not complete: a connection that
    // the server closed at once is said to be its refusal.
    int first_call_failed(const std::string &what);
    // Prints "vdb: COMMAND: STATUS: TEXT", text saying what went wrong and
    // what to do; returns kFailed.
    int explain(const std::string &command, int status, const std::string &text);

    Options opt_;
    FILE *progress_tty_;  // stderr when a progress line may be drawn, else null
    bool stdout_tty_;
    // Declared in the order they are made: they end in reverse.
    vdb::Connection conn_;
    vdb::Env env_;
    vdb::Db db_;
    vdb::Txn txn_;
    int type_ = 0;             // of the open db_
    uint32_t db_flags_ = 0;    // its set_flags word
    int64_t re_len_ = -1;      // its re_len (-1: not read yet)
    std::string txn_failure_;  // the command that failed the open transaction
    int last_status_ = 0;
    bool connected_once_ = false;
    bool shell_ = false;
    bool answered_ = false;  // a call of this session went through
};

// Whether status is a lock conflict (another transaction holds a record).
bool is_conflict(int status);
// The wait ahead of try tries+1 after a conflict: from 10 ms, doubling up
// to about a second.
void back_off(unsigned tries);

// "1.5 s": milliseconds as seconds.
std::string seconds(unsigned ms);

// Reports a usage error of what: "vdb: WHAT: TEXT" on stderr; returns kUsage.
int usage_error(const std::string &what, const std::string &text);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_SESSION_H
