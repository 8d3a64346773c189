// The client's typed layer: RAII handles for environments, databases,
// transactions and cursors on one Connection. A handle holds the connection
// and the server's ID; each method makes exactly one call and returns an int
// status: 0, the code from the reply (a library code, DB_SRV_BAD_ID,
// DB_SRV_BAD_HOME, ...), or VDB_CLIENT_RPC_ERROR when the call did not
// complete (the connection's last_stat() says why). Results go to
// out-parameters, which are written only when the status is 0. A failed
// status leaves its reason in the connection's last_error(): "PROCEDURE:
// STATUS: TEXT", and in parentheses why where the client can tell (an
// environment opened without VDB_INIT_TXN, a file that holds another type, a
// record-number key of the wrong size).
//
// A handle that still holds an ID when it goes is ended with the status
// ignored: an environment is closed, a database closed, a transaction
// aborted, a cursor closed. Calls that end a handle on the server leave the
// object empty; release() empties it without a call, for a handle that the
// server has already ended (a database under a closed environment, a
// timed-out cursor). End children ahead of their parents: an ID of an ended
// handle may be given to a new handle later. A method called on an empty
// object (never created, or released) makes no call and returns EINVAL.
//
// A Connection destroyed while handles are tied to it empties them (held()
// false, no call), whatever the order in which they were declared; the
// server ends such handles at its timeout. A Connection and the handles tied
// to it belong to one thread at a time: threads that call at once use a
// Connection each (nothing else in the library is shared between them).
#ifndef VDB_CLIENT_VDB_CLIENT_H
#define VDB_CLIENT_VDB_CLIENT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "vdb.h"
#include "vdb_pipeline.h"
#include "vdb_rpc.h"

namespace vdb {

// How one key or data item is described: partial length and offset and the
// descriptor flag word, sent as they are. The default is the whole item.
struct Item {
    uint32_t plen = 0;
    uint32_t poff = 0;
    uint32_t flags = 0;
};

// The item description for plen bytes at offset poff (DATUM_PARTIAL).
inline Item partial(uint32_t poff, uint32_t plen) {
    return Item{plen, poff, DATUM_PARTIAL};
}

// The fractions of the records that sort below, equal to and above a key.
struct KeyRange {
    double below = 0;
    double at = 0;
    double above = 0;
};

// What the four handle classes share: the connection, the ID, moving, and
// the ending of a handle that is still held.
class Handle {
  public:
    enum Kind { kEnv, kDb, kTxn, kCursor };

    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    // The server's ID, 0 when the object holds none.
    int id() const { return id_; }
    // Whether the object is tied to a connection (it may hold ID 0 after adopt).
    bool held() const { return conn_ != nullptr; }
    Connection *connection() const { return conn_; }
    // Empties the object without a call; returns the ID it held (0: none).
    int release();

  protected:
    explicit Handle(Kind kind) : kind_(kind) {}
    Handle(Kind kind, Connection *conn, int id) : kind_(kind) { take(conn, id); }
    Handle(Handle &&other) noexcept;
    Handle &operator=(Handle &&other) noexcept;
    ~Handle();

    // Ends a held handle on the server, ignoring the status, and empties it.
    void end_quietly();
    // Ties the object to conn (registered there, so that a connection
    // destroyed first empties it) with id.
    void take(Connection *conn, int id);

    Kind kind_;
    Connection *conn_ = nullptr;
    int id_ = 0;

  private:
    friend class Connection;
    // The connection's list of the handles tied to it.
    void link();
    void unlink();
    Handle *prev_ = nullptr;
    Handle *next_ = nullptr;
};

class Env : public Handle {
  public:
    Env() : Handle(kEnv) {}
    Env(Env &&) = default;
    Env &operator=(Env &&) = default;
    // An object holding an ID that came from elsewhere (a tool's argument, a
    // test naming an unknown ID). It is ended like any other.
    static Env adopt(Connection *conn, int id);

    // env_create with the resource timeout in seconds (0: the server's
    // default). 0 and the new environment in *out (a handle *out held is
    // ended first); otherwise the status, *out unchanged.
    static int create(Connection *conn, uint32_t timeout, Env *out);

    // env_cachesize, env_flags: 0 or the status; the handle stays held.
    int cachesize(uint32_t gbytes, uint32_t bytes, uint32_t count);
    int flags(uint32_t flags, int enable);
    // env_open in the registered home named home ("" names none:
    // DB_SRV_BAD_HOME). 0 or the status; the handle stays held either way.
    int open(const std::string &home, uint32_t flags, uint32_t mode);
    // env_close: 0 or the status. The object is empty afterwards whatever
    // the status, since the server ends the handle whatever the close says.
    int close(uint32_t flags = 0);
    // env_remove: 0 or the status. Empty afterwards, except after
    // DB_SRV_BAD_HOME or VDB_CLIENT_RPC_ERROR, when the server may still
    // hold the handle.
    int remove(const std::string &home, uint32_t flags);

  private:
    friend class Txn;
    Env(Connection *conn, int id) : Handle(kEnv, conn, id) {}
    uint32_t open_flags_ = 0;  // of a successful open, to say why a begin fails
};

class Txn : public Handle {
  public:
    Txn() : Handle(kTxn) {}
    Txn(Txn &&) = default;
    Txn &operator=(Txn &&) = default;
    static Txn adopt(Connection *conn, int id);

    // txn_begin in env, nested in parent when parent is not null. 0 and the
    // transaction in *out; otherwise the status, *out unchanged.
    static int begin(const Env &env, const Txn *parent, uint32_t flags, Txn *out);
    // txn_commit, txn_abort: 0 or the status; empty afterwards whatever the
    // status.
    int commit(uint32_t flags = 0);
    int abort();

  private:
    Txn(Connection *conn, int id) : Handle(kTxn, conn, id) {}
};

class Cursor;

class Db : public Handle {
  public:
    Db() : Handle(kDb) {}
    Db(Db &&) = default;
    Db &operator=(Db &&) = default;
    static Db adopt(Connection *conn, int id);

    // db_create in env. 0 and the unopened database in *out; otherwise the
    // status, *out unchanged.
    static int create(const Env &env, uint32_t flags, Db *out);

    // The eleven setters, ahead of open: 0 or the status.
    int bt_maxkey(uint32_t value);
    int bt_minkey(uint32_t value);
    int extentsize(uint32_t value);
    int set_flags(uint32_t value);
    int h_ffactor(uint32_t value);
    int h_nelem(uint32_t value);
    int lorder(uint32_t value);
    int pagesize(uint32_t value);
    int re_delim(uint32_t value);
    int re_len(uint32_t value);
    int re_pad(uint32_t value);

    // db_open ("" for name or subdb names none). 0, with the database's type
    // in *type and its handle flag word in *handle_flags where they are not
    // null; otherwise the status, outputs unchanged; the handle stays held.
    int open(const std::string &name, const std::string &subdb, int type, uint32_t flags,
             uint32_t mode, int *type_out = nullptr, uint32_t *handle_flags = nullptr);
    // db_close, db_remove, db_rename: 0 or the status. Empty afterwards
    // whatever the status: the server ends the handle in every case.
    int close(uint32_t flags = 0);
    int remove(const std::string &name, const std::string &subdb, uint32_t flags);
    int rename(const std::string &name, const std::string &subdb, const std::string &newname,
               uint32_t flags);
    // db_sync: 0 or the status.
    int sync(uint32_t flags = 0);
    // db_stat. 0 and the statistics values in *values, each decoded from the
    // server's byte order (taken to be this host's); otherwise the status,
    // *values unchanged. An entry that is not four bytes long:
    // VDB_CLIENT_RPC_ERROR.
    int stat(uint32_t flags, std::vector<uint32_t> *values);
    // db_swapped. Its reply carries the answer in place of a status: 0 and
    // that answer in *answer, unless the server answered DB_SRV_BAD_ID or the
    // call failed (VDB_CLIENT_RPC_ERROR); *answer is then unchanged.
    int swapped(int *answer);

    // db_get of key in txn (null: none). 0 with the returned key and data in
    // *key_out and *data_out where not null; otherwise the status, outputs
    // unchanged. data is sent as the data item (for VDB_GET_BOTH and
    // partial reads).
    int get(const Txn *txn, const std::string &key, const std::string &data, uint32_t flags,
            std::string *key_out, std::string *data_out, const Item &key_item = Item(),
            const Item &data_item = Item());
    // db_put. 0, with the key that the server returned (the new record's key
    // after VDB_APPEND, otherwise empty) in *key_out where not null;
    // otherwise the status, *key_out unchanged.
    int put(const Txn *txn, const std::string &key, const std::string &data, uint32_t flags,
            std::string *key_out = nullptr, const Item &key_item = Item(),
            const Item &data_item = Item());
    // db_del: 0 or the status.
    int del(const Txn *txn, const std::string &key, uint32_t flags, const Item &key_item = Item());
    // db_key_range. 0 and the three fractions in *range; otherwise the
    // status, *range unchanged.
    int key_range(const Txn *txn, const std::string &key, uint32_t flags, KeyRange *range,
                  const Item &key_item = Item());

    // db_cursor in txn (null: none). 0 and the cursor in *out; otherwise the
    // status, *out unchanged.
    int cursor(const Txn *txn, uint32_t flags, Cursor *out);
    // db_join over the cursors with these IDs, sent in this host's byte
    // order. 0 and the join cursor in *out; otherwise the status, *out
    // unchanged.
    int join(const std::vector<int> &cursor_ids, uint32_t flags, Cursor *out);

  private:
    Db(Connection *conn, int id) : Handle(kDb, conn, id) {}
    template <unsigned P>
    int set_value(uint32_t value);
    // The reason of an open of type that failed with EINVAL: the type that
    // the file holds, when it holds another.
    void explain_open(const std::string &name, const std::string &subdb, int type);
    int env_id_ = 0;  // the environment it was created in
    int type_ = 0;    // of a successful open
};

class Cursor : public Handle {
  public:
    Cursor() : Handle(kCursor) {}
    Cursor(Cursor &&) = default;
    Cursor &operator=(Cursor &&) = default;
    static Cursor adopt(Connection *conn, int id);

    // dbc_close: 0 or the status; empty afterwards whatever the status.
    int close();
    // dbc_count. 0 and the count in *count; otherwise the status, *count
    // unchanged.
    int count(uint32_t flags, uint32_t *count);
    // dbc_del: 0 or the status.
    int del(uint32_t flags);
    // dbc_dup. 0 and the new cursor in *out; otherwise the status, *out
    // unchanged.
    int dup(uint32_t flags, Cursor *out);
    // dbc_get, with key and data sent as the request's items. 0 with the
    // returned key and data in *key_out and *data_out where not null;
    // otherwise the status, outputs unchanged.
    int get(const std::string &key, const std::string &data, uint32_t flags, std::string *key_out,
            std::string *data_out, const Item &key_item = Item(), const Item &data_item = Item());
    // dbc_put. 0, with the returned key (the new record's key after
    // VDB_AFTER or VDB_BEFORE in a record-number database, otherwise empty)
    // in *key_out where not null; otherwise the status, *key_out unchanged.
    int put(const std::string &key, const std::string &data, uint32_t flags,
            std::string *key_out = nullptr, const Item &key_item = Item(),
            const Item &data_item = Item());

  private:
    friend class Db;
    Cursor(Connection *conn, int id) : Handle(kCursor, conn, id) {}
};

// A walk through a cursor that keeps several dbc_get calls of one operation
// (VDB_NEXT, VDB_PREV, or another step such as VDB_NEXT_DUP) in flight, so
// that the records come at the pace of the server rather than of round
// trips; the window is filled again when half of it has been taken. Each call steps the cursor
// once, in the order sent, so the records are those of the same calls made in turn, records that
// other clients add or remove meanwhile included. The walk ends at the first status other than 0
// (VDB_NOTFOUND at the end); the calls sent after it are taken and their results dropped, so the
// cursor may stand past the last record returned. Memory: the window's replies at most. While a
// walk has calls in flight, no other call may be made on its connection (one would drop them, and
// the walk would end with VDB_CLIENT_RPC_ERROR).
class Walk {
  public:
    // limit bounds the calls sent in all (0: none), for a walk that wants
    // at most that many records; the window is at least 1. The replies in
    // flight are bounded by bytes too: the window shrinks so that as many
    // of the largest record seen so far fit in max_bytes (one at least),
    // and it starts at 8 calls, as long as no size is known.
    Walk(Cursor *cursor, uint32_t op, size_t window = Pipeline::kCalls, uint64_t limit = 0,
         size_t max_bytes = Pipeline::kBytes);
    ~Walk() { stop(); }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    // 0 with the next record in *key and *data (where not null); otherwise
    // the status that ended the walk, returned again by every later call.
    int next(std::string *key, std::string *data);
    // Ends the walk and takes the calls still in flight: 0, or
    // VDB_CLIENT_RPC_ERROR when their replies could not be read.
    int stop();
    // The calls in flight.
    size_t in_flight() const { return pipe_.in_flight(); }

  private:
    size_t window_now() const;

    Cursor *cursor_;
    uint32_t op_;
    uint64_t left_;  // calls that may still be sent (UINT64_MAX: no bound)
    size_t window_;
    size_t max_bytes_;
    size_t largest_ = 0;  // the largest record (key and data bytes) taken
    Pipeline pipe_;
    Reply<DBPROC_DBC_GET> reply_;
    int ended_ = 0;
};

// The puts of a batch, several in flight inside one transaction (or none):
// put() sends one, first taking the oldest replies down to half the window
// when it is full; finish() takes the rest, so that a commit can follow.
// After a put fails, the ones already sent still reach the server (they ran
// in the transaction, which the caller aborts), nothing more is sent, and
// every later call answers the first failure. While puts are in flight, no
// other call may be made on the connection (it would drop them).
class PutBatch {
  public:
    PutBatch(Db *db, const Txn *txn, size_t window = Pipeline::kCalls,
             size_t max_bytes = Pipeline::kBytes);
    ~PutBatch() { finish(); }
    PutBatch(const PutBatch &) = delete;
    PutBatch &operator=(const PutBatch &) = delete;

    // 0 while every reply taken so far succeeded; else the first failure.
    int put(const std::string &key, const std::string &data, uint32_t flags = 0);
    // Takes every reply in flight: 0, or the first failure.
    int finish();
    // The puts sent and the ones answered with success up to a failure;
    // after a failure, sent index failed() (from 0) is the one that failed.
    uint64_t sent() const { return sent_; }
    uint64_t failed() const { return failed_; }

  private:
    int take();

    Db *db_;
    const Txn *txn_;
    Pipeline pipe_;
    uint64_t sent_ = 0;
    uint64_t taken_ = 0;
    uint64_t failed_ = 0;
    int status_ = 0;
};

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_CLIENT_H
