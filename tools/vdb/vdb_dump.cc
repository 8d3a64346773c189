// dump and load: a database to JSON Lines and back, the walk and the puts
// pipelined through the client library, Ctrl-C cleaning up after itself.
#include "vdb_session.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "vdb.h"
#include "vdb_io.h"
#include "vdb_progress.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

// The byte order that is not this host's, as lorder names it.
uint32_t other_lorder() {
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char *>(&one) == 1 ? 4321 : 1234;
}

}  // namespace

int Session::dump(const std::string &path, const std::string &format) {
    int rc = need_db("dump");
    if (rc == kOk) rc = refuse_listing("dump");
    if (rc != kOk) return rc;
    std::vector<uint32_t> values;
    int swapped = 0;
    int status = db_.stat(0, &values);
    if (status == 0) status = db_.swapped(&swapped);
    if (status != 0) return fail("dump", status);
    DumpHeader header;
    header.type = type_;
    header.flags = db_flags_;
    header.settings = settings_from_stat(type_, values);
    if (swapped != 0) header.settings.emplace_back("lorder", other_lorder());
    if (type_ == VDB_QUEUE) stat_value(type_, values, "cur_recno", &header.next_recno);
    uint32_t total = 0;
    stat_value(type_, values, "ndata", &total);

    // Made ahead of the file, so that Ctrl-C finds it there to remove.
    InterruptGuard guard;
    Output out;
    int err = out.open(path);
    if (err != 0) return fail("dump", err, path);
    // The text formats have no header: the target's own settings hold.
    std::string line = format == "json" ? dump_header_line(header) + "\n" : "";
    fwrite(line.data(), 1, line.size(), out.file());
    bool recnos = type_has_recnos(type_);
    // A dump that goes to the terminal itself draws no line across it.
    FILE *tty = path.empty() && stdout_tty_ ? nullptr : progress_tty_;
    Progress progress("dump", tty, Progress::kRecords, total);
    bool stopped = false;
    status = walk(
        VDB_NEXT, UINT64_MAX,
        [](vdb::Cursor *c, std::string *k, std::string *d) {
            return c->get("", "", VDB_FIRST, k, d);
        },
        [&](const std::string &k, const std::string &d) {
            line = format == "tsv"   ? tsv_record_line(recnos, k, d)
                   : format == "csv" ? csv_record_line(recnos, k, d)
                                     : dump_record_line(recnos, k, d);
            line += '\n';
            if (fwrite(line.data(), 1, line.size(), out.file()) != line.size()) return false;
            progress.add(line.size());
            return true;
        },
        &stopped);
    progress.finish();
    if (interrupted) {
        // The partial file goes with out.
        fprintf(stderr, "vdb: dump: interrupted; %s\n",
                path.empty() ? "the dump on stdout is incomplete"
                             : (escape(path) + " was not written").c_str());
        return kInterrupted;
    }
    if (status != VDB_NOTFOUND && status != 0 && !stopped) return fail("dump", status);
    err = out.commit();
    if (err != 0) return fail("dump", err, path.empty() ? "stdout" : path);
    return kOk;
}

int Session::open_for_load(const DumpHeader &header, bool truncate) {
    if (opt_.file.empty()) return no_file("load");
    int rc = need_env("load");
    if (rc != kOk) return rc;
    // The shell's database handle goes: the target is reopened as the dump
    // says.
    if (db_.held()) db_.close();
    vdb::Db db;
    int type = 0;
    uint32_t flags = 0;
    int status = vdb::Db::create(env_, 0, &db);
    if (status == 0) status = db.open(opt_.file, opt_.subdb, VDB_UNKNOWN, 0, 0, &type, &flags);
    if (status == ENOENT)
        return open_target("load", true, header.type, header.flags, header.settings, 0, &db_);
    if (status != 0) return fail("load", status, "open " + opt_.file);
    if (type != header.type) {
        fprintf(stderr, "vdb: load: %s is a %s database; the dump holds a %s database\n",
                opt_.file.c_str(), type_name(type), type_name(header.type));
        return kFailed;
    }
    // Duplicates would overwrite one another in a database without them.
    const uint32_t dups = VDB_DUP | VDB_DUPSORT;
    if ((header.flags & dups) != 0 && (flags & dups) == 0) {
        fprintf(stderr,
                "vdb: load: %s has no duplicates, but the dumped database had them: load it "
                "into a new database, or into one made with --flags dup\n",
                escape(opt_.file).c_str());
        return kFailed;
    }
    if (truncate) {
        db.close();
        return open_target("load", false, type, 0, {}, VDB_TRUNCATE, &db_);
    }
    db_ = std::move(db);
    type_ = type;
    db_flags_ = flags;
    re_len_ = -1;
    return kOk;
}

int Session::restore_next_recno(const DumpHeader &header) {
    if (header.type != VDB_QUEUE || header.next_recno <= 1) return kOk;
    std::vector<uint32_t> values;
    uint32_t next = 0;
    int status = db_.stat(0, &values);
    if (status != 0) return fail("load", status);
    if (!stat_value(type_, values, "cur_recno", &next) || next >= header.next_recno) return kOk;
    // The numbers that the dumped queue had given out and left empty: one
    // record at the last of them, deleted again, carries the numbering on.
    std::string key = recno_key(header.next_recno - 1);
    status = db_.put(txn(), key, "", 0);
    if (status == 0) status = db_.del(txn(), key, 0);
    return status == 0 ? kOk : fail("load", status, "next record number");
}

int Session::load(const std::string &path, uint64_t batch, bool truncate,
                  const std::string &format) {
    if (truncate && in_txn())
        return usage_error("load",
                           "--truncate empties the database outside any transaction; "
                           "commit or abort first");
    std::unique_ptr<FILE, int (*)(FILE *)> file(nullptr, fclose);
    FILE *in = stdin;
    if (!path.empty()) {
        file.reset(fopen(path.c_str(), "r"));
        if (!file) return fail("load", errno, path);
        in = file.get();
    }
    // The total is known when the input is a file, whatever its name.
    struct stat st;
    uint64_t total = 0;
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        long at = ftell(in);
        total = static_cast<uint64_t>(st.st_size) - (at > 0 ? at : 0);
    }
    std::string line, why;
    DumpHeader header;
    bool json = format == "json", csv = format == "csv";
    uint64_t lineno = json ? 1 : 0;
    int rc = kOk;
    if (!json) {
        // No header: the target as it is, or made as the options say.
        rc = need_db("load");
        if (rc == kOk && truncate) rc = this->truncate();
        if (rc != kOk) return rc;
        header.type = type_;
    } else if (!read_line(in, &line)) {
        fprintf(stderr, "vdb: load: line 1: no header (the input is empty)\n");
        return kFailed;
    } else if (!dump_header_parse(line, &header, &why)) {
        fprintf(stderr, "vdb: load: line 1: %s\n", why.c_str());
        return kFailed;
    } else if ((rc = open_for_load(header, truncate)) != kOk) {
        return rc;
    }

    Progress progress("load", progress_tty_, total > 0 ? Progress::kBytes : Progress::kNone, total);
    if (json) progress.add_bytes(line.size() + 1);
    bool recnos = type_has_recnos(header.type);
    bool own = !in_txn();
    vdb::Txn batch_txn;
    const vdb::Txn *t = own ? &batch_txn : txn();
    uint64_t in_batch = 0;
    std::string key, data;
    int status = 0;
    bool parsed = true;
    // The puts of a batch go out several at a time; the line of each put
    // that may still fail is kept, the oldest first.
    std::unique_ptr<vdb::PutBatch> puts;
    std::deque<uint64_t> lines;
    uint64_t first_line_put = 0;  // the put (from 0, in this batch) of lines.front()
    // With --retry, the batch's records, to put again after a lock conflict.
    struct kept {
        uint64_t line;
        std::string key, data;
    };
    std::vector<kept> again;
    uint64_t committed = 0, batches = 0;
    auto end_batch = [&]() {
        int s = puts ? puts->finish() : 0;
        if (s != 0) lineno = lines[puts->failed() - first_line_put];
        puts.reset();
        lines.clear();
        first_line_put = 0;
        return s;
    };
    auto send = [&](uint64_t at, const std::string &k, const std::string &d) {
        if (!puts) puts.reset(new vdb::PutBatch(&db_, t, opt_.window));
        lines.push_back(at);
        for (; lines.size() > opt_.window + 1; first_line_put++) lines.pop_front();
        return puts->put(k, d, 0) != 0 ? end_batch() : 0;
    };
    // After a lock conflict: aborts the batch, waits, and puts its records
    // again from its start. The status of that try.
    auto redo_batch = [&](unsigned tries) {
        end_batch();
        if (batch_txn.held()) batch_txn.abort();
        back_off(tries);
        int s = vdb::Txn::begin(env_, nullptr, 0, &batch_txn);
        for (size_t i = 0; s == 0 && i < again.size(); i++)
            s = send(again[i].line, again[i].key, again[i].data);
        return s == 0 ? end_batch() : s;
    };
    // Whether a batch that failed with s may be tried again (--retry).
    unsigned tries = 0;
    auto may_redo = [&](int s) { return own && is_conflict(s) && tries < opt_.retry; };
    // Ends the batch and commits it; after a lock conflict, as often as
    // --retry allows, puts its records again.
    auto commit_batch = [&]() {
        int s = end_batch();
        for (;;) {
            while (may_redo(s)) s = redo_batch(tries++);
            if (s == 0 && own) s = batch_txn.commit(0);
            if (!may_redo(s)) break;
        }
        if (s == 0 && own) {
            committed += in_batch;
            batches++;
        }
        again.clear();
        in_batch = 0;
        tries = 0;
        return s;
    };
    InterruptGuard guard;
    bool cr = false;
    while (status == 0 && parsed && !interrupted && read_line(in, &line, &cr)) {
        lineno++;
        if (line.empty()) continue;
        uint64_t first = lineno;
        // A quoted CSV field may hold line ends, CR LF as it is: the record
        // goes on.
        std::string more;
        while (csv && csv_quote_open(line)) {
            bool line_cr = cr;
            if (!read_line(in, &more, &cr)) break;
            line += (line_cr ? "\r\n" : "\n") + more;
            lineno++;
        }
        parsed = json ? dump_record_parse(line, recnos, &key, &data, &why)
                      : text_record_parse(csv, line, recnos, &key, &data, &why);
        if (!parsed) {
            lineno = first;
            break;
        }
        if (own && !batch_txn.held()) status = vdb::Txn::begin(env_, nullptr, 0, &batch_txn);
        if (status == 0 && own && opt_.retry > 0) again.push_back({first, key, data});
        if (status == 0) status = send(first, key, data);
        // A conflict on a reply of the pipelined puts: the batch again.
        while (may_redo(status)) status = redo_batch(tries++);
        if (status == 0 && own && ++in_batch == batch) status = commit_batch();
        if (status == 0) progress.add(line.size() + 1);
    }
    if (status == 0 && parsed && !interrupted && own && in_batch > 0) status = commit_batch();
    if (status == 0 && parsed && !interrupted) status = end_batch();
    // The progress line ends ahead of any report, which would otherwise be
    // drawn over.
    progress.finish();
    if (interrupted) {
        end_batch();
        if (batch_txn.held()) batch_txn.abort();
        if (!own)
            fprintf(stderr,
                    "vdb: load: interrupted; the records put so far are in the open "
                    "transaction, not committed\n");
        else
            fprintf(stderr,
                    "vdb: load: interrupted; %llu records committed in %llu batches, the "
                    "%llu of the open batch not\n",
                    static_cast<unsigned long long>(committed),
                    static_cast<unsigned long long>(batches),
                    static_cast<unsigned long long>(in_batch));
        return kInterrupted;
    }
    std::string where = "line " + std::to_string(lineno);
    if (!parsed) {
        end_batch();
        fprintf(stderr, "vdb: load: %s: %s\n", where.c_str(), why.c_str());
        return kFailed;
    }
    if (status != 0) return fail("load", status, where);
    if (ferror(in)) return fail("load", EIO, path.empty() ? "stdin" : path);
    return restore_next_recno(header);
}

}  // namespace vdb_tool
