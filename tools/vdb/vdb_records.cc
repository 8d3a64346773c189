// The record commands of a session: ping, get, put, del and scan, each a
// call or a walk on the target database, retried after a lock conflict as
// --retry allows.
#include "vdb_session.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "vdb.h"
#include "vdb_format.h"
#include "vdb_io.h"
#include "vdb_text.h"

namespace vdb_tool {

void back_off(unsigned tries) {
    usleep(10000u << std::min(tries, 6u));
}

bool is_conflict(int status) {
    return status == VDB_LOCK_DEADLOCK || status == VDB_LOCK_NOTGRANTED;
}

namespace {

// Positions cursor on the record after (op) the pair last_key, last_data
// that a walk gave last; the first key past last_key when that pair is gone.
int resume(vdb::Cursor *cursor, uint32_t op, const std::string &last_key,
           const std::string &last_data, std::string *key, std::string *data) {
    int status = cursor->get(last_key, last_data, VDB_GET_BOTH, key, data);
    if (status == 0) return cursor->get("", "", op, key, data);
    if (status != VDB_NOTFOUND) return status;
    status = cursor->get(last_key, "", VDB_SET_RANGE, key, data);
    if (op == VDB_NEXT) {
        while (status == 0 && *key == last_key)
            status = cursor->get("", "", VDB_NEXT_NODUP, key, data);
        return status;
    }
    if (status == 0) return cursor->get("", "", VDB_PREV, key, data);
    return status == VDB_NOTFOUND ? cursor->get("", "", VDB_LAST, key, data) : status;
}

}  // namespace

int Session::ping() {
    int rc = need_conn("ping");
    if (rc != kOk) return rc;
    auto start = std::chrono::steady_clock::now();
    clnt_stat stat = conn_.call_null();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (stat != RPC_SUCCESS && !answered_) return first_call_failed("ping");
    if (stat != RPC_SUCCESS) return fail("ping", VDB_CLIENT_RPC_ERROR);
    answered_ = true;
    printf("ping %s: %.3f ms\n", opt_.host.c_str(), ms);
    return flush_stdout("ping");
}

int Session::check_length(const std::string &what, const std::string &data) {
    if (!type_has_recnos(type_)) return kOk;
    if (re_len_ < 0) {
        std::vector<uint32_t> values;
        uint32_t re_len = 0;
        int status = db_.stat(0, &values);
        if (status != 0) return fail(what, status, "stat " + opt_.file);
        stat_value(type_, values, "re_len", &re_len);
        re_len_ = re_len;
    }
    if (re_len_ == 0 || data.size() <= static_cast<uint64_t>(re_len_)) return kOk;
    return explain(what, EINVAL,
                   "the record is " + std::to_string(data.size()) + " bytes; " + escape(opt_.file) +
                       " holds records of at most re_len=" + std::to_string(re_len_) + " bytes");
}

int Session::retried(const std::function<int()> &call) {
    int status;
    for (unsigned tries = 0;; tries++) {
        status = call();
        if (!is_conflict(status) || in_txn() || tries >= opt_.retry) return status;
        back_off(tries);
    }
}

int Session::get(const std::string &arg, const std::string &out_path) {
    std::string key, data;
    int rc = need_db("get");
    // Without a name, a file of sub-databases would answer from the list of
    // their names.
    if (rc == kOk) rc = refuse_listing("get");
    if (rc == kOk) rc = make_key("get", arg, &key);
    if (rc != kOk) return rc;
    int status = retried([&] { return db_.get(txn(), key, "", 0, nullptr, &data); });
    if (status != 0) return fail("get", status);
    if (!out_path.empty()) {
        Output out;
        int err = out.open(out_path);
        if (err == 0 && fwrite(data.data(), 1, data.size(), out.file()) != data.size())
            err = errno != 0 ? errno : EIO;
        if (err == 0) err = out.commit();
        return err == 0 ? kOk : fail("get", err, out_path);
    }
    // Raw bytes only where a program reads them; a terminal gets escapes.
    if (stdout_tty_) data = escape(data);
    fwrite(data.data(), 1, data.size(), stdout);
    fputc('\n', stdout);
    return flush_stdout("get");
}

int Session::put(const std::string &arg, const std::string &data, bool nooverwrite, bool append) {
    std::string key, new_key;
    int rc = need_db("put");
    if (rc == kOk && !append) rc = make_key("put", arg, &key);
    if (rc != kOk) return rc;
    if (append && !type_has_recnos(type_))
        return explain("put", EINVAL,
                       "--append needs a recno or queue database; " + escape(opt_.file) + " is a " +
                           type_name(type_));
    rc = check_length("put", data);
    if (rc != kOk) return rc;
    // The server takes records of 64 MiB at most, the call's own bytes
    // included; the RPC library would only say that it cannot encode it.
    const uint64_t kMaxRecord = uint64_t(64) << 20, kCallBytes = 4096;
    if (key.size() + data.size() + kCallBytes > kMaxRecord)
        return explain("put", EINVAL,
                       "the record is " + std::to_string(key.size() + data.size()) +
                           " bytes; a call carries at most 64 MiB (the server's record limit)");
    uint32_t flags = append ? VDB_APPEND : nooverwrite ? VDB_NOOVERWRITE : 0;
    int status = retried([&] { return db_.put(txn(), key, data, flags, &new_key); });
    if (status != 0) return fail("put", status);
    if (append) printf("%s\n", show_key(new_key).c_str());
    return flush_stdout("put");
}

int Session::del(const std::string &arg) {
    std::string key;
    int rc = need_db("del");
    if (rc == kOk) rc = make_key("del", arg, &key);
    if (rc != kOk) return rc;
    int status = retried([&] { return db_.del(txn(), key, 0); });
    return status == 0 ? kOk : fail("del", status);
}

int Session::first_of_scan(vdb::Cursor *cursor, const std::string *start, bool reverse,
                           std::string *key, std::string *data) {
    if (start == nullptr) return cursor->get("", "", reverse ? VDB_LAST : VDB_FIRST, key, data);
    int status = cursor->get(*start, "", VDB_SET_RANGE, key, data);
    if (!reverse) return status;
    // Backwards from a key: the last record at or preceding it. SET_RANGE
    // lands on the first duplicate of an equal key, so the walk steps to the
    // first key after it and back, to begin at its last one.
    if (status == 0 && !key_after(*key, *start))
        status = cursor->get("", "", VDB_NEXT_NODUP, key, data);
    if (status == 0) return cursor->get("", "", VDB_PREV, key, data);
    return status == VDB_NOTFOUND ? cursor->get("", "", VDB_LAST, key, data) : status;
}

int Session::last_of_prefix(vdb::Cursor *cursor, const std::string &prefix, std::string *key,
                            std::string *data) {
    // The first key past the prefix: its last byte below 0xff raised by one.
    std::string end = prefix;
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (end.empty()) return cursor->get("", "", VDB_LAST, key, data);
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    int status = cursor->get(end, "", VDB_SET_RANGE, key, data);
    if (status == 0) return cursor->get("", "", VDB_PREV, key, data);
    return status == VDB_NOTFOUND ? cursor->get("", "", VDB_LAST, key, data) : status;
}

int Session::check_scan(const ScanArgs &a) {
    if (a.prefix != nullptr && (a.from != nullptr || a.to != nullptr))
        return usage_error("scan", "--prefix takes the place of --from and --to");
    if (a.count && (a.keys_only || a.json))
        return usage_error("scan", "--count prints the count alone");
    if (a.prefix != nullptr && type_has_recnos(type_))
        return usage_error("scan", std::string("a ") + type_name(type_) +
                                       " database's keys are record numbers: --from and --to");
    if (a.to != nullptr && type_ == VDB_HASH)
        return usage_error("scan",
                           "a hash database keeps no key order: --to needs a btree, recno or "
                           "queue database");
    return kOk;
}

int Session::scan(const ScanArgs &a) {
    std::string start, to;
    int rc = need_db("scan");
    if (rc == kOk) rc = refuse_listing("scan");
    if (rc == kOk) rc = check_scan(a);
    if (rc == kOk && a.from != nullptr) rc = make_key("scan", *a.from, &start);
    if (rc == kOk && a.to != nullptr) rc = make_key("scan", *a.to, &to);
    if (rc != kOk) return rc;
    const std::string *prefix = a.prefix;
    // In key order a walk ends at the first key past its bounds; a hash
    // database's order is its own, so that all its keys are looked at.
    bool ordered = type_ != VDB_HASH;
    auto inside = [&](const std::string &k) {
        if (prefix != nullptr) return k.compare(0, prefix->size(), *prefix) == 0;
        if (a.to == nullptr) return true;
        return a.reverse ? key_after(k, to) : key_after(to, k);
    };
    bool recnos = type_has_recnos(type_);
    uint64_t counted = 0;
    InterruptGuard guard;
    bool stopped = false;
    int status = walk(
        a.reverse ? VDB_PREV : VDB_NEXT, ordered || prefix == nullptr ? a.limit : UINT64_MAX,
        [&](vdb::Cursor *c, std::string *k, std::string *d) {
            if (prefix != nullptr && ordered)
                return a.reverse ? last_of_prefix(c, *prefix, k, d)
                                 : c->get(*prefix, "", VDB_SET_RANGE, k, d);
            return first_of_scan(c, a.from != nullptr ? &start : nullptr, a.reverse, k, d);
        },
        [&](const std::string &k, const std::string &d) {
            if (!inside(k)) return !ordered;
            if (++counted > a.limit) return false;
            if (a.count) return true;
            if (a.json)
                return printf("%s\n", dump_record_line(recnos, k, d, !a.keys_only).c_str()) > 0;
            if (a.keys_only) return printf("%s\n", show_key(k).c_str()) > 0;
            return printf("%s\t%s\n", show_key(k).c_str(), escape(d).c_str()) > 0;
        },
        &stopped);
    if (interrupted) {
        fflush(stdout);
        fprintf(stderr, "vdb: scan: interrupted\n");
        return kInterrupted;
    }
    if (status != 0 && status != VDB_NOTFOUND && !stopped) return fail("scan", status);
    if (a.count) printf("%llu\n", static_cast<unsigned long long>(std::min(counted, a.limit)));
    return flush_stdout("scan");
}

int Session::flush_stdout(const std::string &what) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return kOk;
    int err = errno != 0 ? errno : EIO;
    clearerr(stdout);
    return fail(what, err, "stdout");
}

int Session::walk(uint32_t op, uint64_t limit, const First &first, const Emit &emit,
                  bool *stopped) {
    std::string last_key, last_data;
    uint64_t given = 0;
    *stopped = false;
    for (unsigned tries = 0;; tries++) {
        vdb::Cursor cursor;
        std::string key, data;
        int status = db_.cursor(txn(), 0, &cursor);
        if (status == 0)
            status = given == 0 ? first(&cursor, &key, &data)
                                : resume(&cursor, op, last_key, last_data, &key, &data);
        if (status == 0 && given < limit) {
            vdb::Walk steps(&cursor, op, opt_.window, limit - given - 1);
            do {
                if (!emit(key, data)) {
                    *stopped = true;
                    return status;
                }
                given++;
                last_key = key;
                last_data = data;
            } while (given < limit && !interrupted && (status = steps.next(&key, &data)) == 0);
            steps.stop();
        }
        // A conflict dooms the shell's transaction: no retry helps inside it.
        if (!is_conflict(status) || in_txn() || tries >= opt_.retry || interrupted) return status;
        back_off(tries);
    }
}

}  // namespace vdb_tool
