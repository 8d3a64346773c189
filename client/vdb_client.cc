// The typed layer's calls: each method fills one argument record from its
// parameters, makes one call through the connection, and turns the reply
// into a status and out-parameters. Request records only point at the
// caller's strings (the method encodes the records ahead of its return);
// replies are held by Reply<P>, so nothing decoded outlives its method.
#include "vdb_client.h"

#include <errno.h>

#include <algorithm>

namespace vdb {

namespace {

// One call of procedure P: the reply's status, or VDB_CLIENT_RPC_ERROR when
// the call did not complete; EINVAL, without a call, for an empty object.
// A failed status is kept as the connection's reason (last_error()).
template <unsigned P>
int call_status(Connection *conn, const typename procedure<P>::msg &msg, Reply<P> *reply) {
    if (conn == nullptr) return EINVAL;
    if (conn->call<P>(msg, reply) != RPC_SUCCESS) return VDB_CLIENT_RPC_ERROR;
    int status = reply->get()->status;
    if (status != 0) conn->set_reason(procedure<P>::name, status, "");
    return status;
}

const char *type_name(int type) {
    static const char *const names[] = {"", "btree", "hash", "recno", "queue"};
    return type >= VDB_BTREE && type <= VDB_QUEUE ? names[type] : "unknown";
}

// Records hold "" for none, never null; the string outlives the call.
char *text(const std::string &s) {
    return const_cast<char *>(s.c_str());
}

// Points the record at the string's own bytes with an explicit length, so zero bytes inside a key
// or datum count as data. No copy is made: the string must stay unchanged until the record is
// encoded.
void fill_bytes(u_int *len, char **val, const std::string &s) {
    *len = static_cast<u_int>(s.size());
    *val = const_cast<char *>(s.data());
}

// The length decides, not a terminator, so zero bytes survive. A null pointer has to be caught
// first, because building a std::string from null is undefined.
std::string bytes_of(u_int len, const char *val) {
    return val == nullptr ? std::string() : std::string(val, len);
}

// Works for any message with the key_* fields, which is how database and cursor calls share it.
// The item's partial length, offset and flags travel beside the bytes.
template <typename Msg>
void fill_key(Msg *m, const std::string &key, const Item &item) {
    m->key_plen = item.plen;
    m->key_poff = item.poff;
    m->key_flags = item.flags;
    fill_bytes(&m->key_bytes.key_bytes_len, &m->key_bytes.key_bytes_val, key);
}

template <typename Msg>
void fill_data(Msg *m, const std::string &data, const Item &item) {
    m->data_plen = item.plen;
    m->data_poff = item.poff;
    m->data_flags = item.flags;
    fill_bytes(&m->data_bytes.data_bytes_len, &m->data_bytes.data_bytes_val, data);
}

// Reply here is the decoded record that callers pass as *r, not the holder Reply<P>. The bytes are
// copied out because the holder frees its record when the calling method returns; a null key_out
// means the caller does not want the key.
template <typename Reply>
void take_key(const Reply &r, std::string *key_out) {
    if (key_out != nullptr)
        *key_out = bytes_of(r.key_bytes.key_bytes_len, r.key_bytes.key_bytes_val);
}

template <typename Reply>
void take_data(const Reply &r, std::string *data_out) {
    if (data_out != nullptr) {
        *data_out = bytes_of(r.data_bytes.data_bytes_len, r.data_bytes.data_bytes_val);
    }
}

// Used both by Env::close, which reports the status, and through end_calls by a handle that is
// dropped while still held.
int env_close_call(Connection *conn, int id, uint32_t flags) {
    __env_close_msg m = {id, flags};
    Reply<DBPROC_ENV_CLOSE> r;
    return call_status<DBPROC_ENV_CLOSE>(conn, m, &r);
}

int db_close_call(Connection *conn, int id, uint32_t flags) {
    __db_close_msg m = {id, flags};
    Reply<DBPROC_DB_CLOSE> r;
    return call_status<DBPROC_DB_CLOSE>(conn, m, &r);
}

// The unnamed flags parameter is there only to fit the end_call signature; the abort record
// carries nothing but the ID.
int txn_abort_call(Connection *conn, int id, uint32_t) {
    __txn_abort_msg m = {id};
    Reply<DBPROC_TXN_ABORT> r;
    return call_status<DBPROC_TXN_ABORT>(conn, m, &r);
}

int dbc_close_call(Connection *conn, int id, uint32_t) {
    __dbc_close_msg m = {id};
    Reply<DBPROC_DBC_CLOSE> r;
    return call_status<DBPROC_DBC_CLOSE>(conn, m, &r);
}

// How a still-held handle of each kind is ended, in Handle::Kind order.
using end_call = int (*)(Connection *, int, uint32_t);
// Indexed by kind_, so a new kind needs its entry at the matching position, or a dropped handle
// would be ended by another kind's call. A transaction still held is aborted, never committed.
const end_call end_calls[] = {env_close_call, db_close_call, txn_abort_call, dbc_close_call};

}  // namespace

// ---- Handle ----------------------------------------------------------------

Handle::Handle(Handle &&other) noexcept : kind_(other.kind_) {
    take(other.conn_, other.id_);
    other.release();
}

Handle &Handle::operator=(Handle &&other) noexcept {
    if (this != &other) {
        end_quietly();
        take(other.conn_, other.id_);
        other.release();
    }
    return *this;
}

// Dropping a held handle makes a call on its connection, so the Connection must outlive every
// handle made on it.
Handle::~Handle() {
    end_quietly();
}

int Handle::release() {
    int id = id_;
    unlink();
    conn_ = nullptr;
    id_ = 0;
    return id;
}

void Handle::end_quietly() {
    // ID 0 names no handle on the server; an adopted 0 needs no ending.
    if (conn_ != nullptr && id_ != 0) (void)end_calls[kind_](conn_, id_, 0);
    // Emptied whatever the call returned; the status is dropped because a destructor or an
    // assignment has nobody to report it to.
    release();
}

void Handle::take(Connection *conn, int id) {
    unlink();
    conn_ = conn;
    id_ = id;
    link();
}

void Handle::link() {
    if (conn_ == nullptr) return;
    prev_ = nullptr;
    next_ = conn_->handles_;
    if (next_ != nullptr) next_->prev_ = this;
    conn_->handles_ = this;
}

void Handle::unlink() {
    if (conn_ == nullptr) return;
    if (prev_ != nullptr)
        prev_->next_ = next_;
    else
        conn_->handles_ = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

void Connection::orphan_handles() {
    while (handles_ != nullptr) handles_->release();
    while (pipelines_ != nullptr) pipelines_->orphan();
}

// ---- Environments ------------------------------------------------------------

Env Env::adopt(Connection *conn, int id) {
    // Wraps an ID the caller already has, without asking the server about it. The new handle owns
    // the ID and ends it when dropped, unless release() is called first.
    return Env(conn, id);
}

int Env::create(Connection *conn, uint32_t timeout, Env *out) {
    __env_create_msg m = {timeout};
    Reply<DBPROC_ENV_CREATE> r;
    int status = call_status<DBPROC_ENV_CREATE>(conn, m, &r);
    // Assigning to *out ends any environment it still held. On failure *out is left as it was.
    if (status == 0) *out = Env(conn, r->env_id);
    return status;
}

int Env::cachesize(uint32_t gbytes, uint32_t bytes, uint32_t count) {
    __env_cachesize_msg m = {id_, gbytes, bytes, count};
    Reply<DBPROC_ENV_CACHESIZE> r;
    return call_status<DBPROC_ENV_CACHESIZE>(conn_, m, &r);
}

int Env::flags(uint32_t flags, int enable) {
    __env_flags_msg m = {id_, flags, enable};
    Reply<DBPROC_ENV_FLAGS> r;
    return call_status<DBPROC_ENV_FLAGS>(conn_, m, &r);
}

int Env::open(const std::string &home, uint32_t flags, uint32_t mode) {
    __env_open_msg m = {id_, text(home), flags, mode};
    Reply<DBPROC_ENV_OPEN> r;
    int status = call_status<DBPROC_ENV_OPEN>(conn_, m, &r);
    if (status == 0) open_flags_ = flags;
    return status;
}

int Env::close(uint32_t flags) {
    int status = env_close_call(conn_, id_, flags);
    // The handle is emptied even when the close failed, so that its destructor does not send a
    // second close for the same ID.
    if (conn_ != nullptr) release();
    return status;
}

int Env::remove(const std::string &home, uint32_t flags) {
    __env_remove_msg m = {id_, text(home), flags};
    Reply<DBPROC_ENV_REMOVE> r;
    int status = call_status<DBPROC_ENV_REMOVE>(conn_, m, &r);
    // After DB_SRV_BAD_HOME or a call that did not complete, the handle is kept and can be used or
    // closed again. Any other status, success or failure, uses it up.
    if (status != DB_SRV_BAD_HOME && status != VDB_CLIENT_RPC_ERROR) release();
    return status;
}

// ---- Transactions ------------------------------------------------------------

Txn Txn::adopt(Connection *conn, int id) {
    return Txn(conn, id);
}

int Txn::begin(const Env &env, const Txn *parent, uint32_t flags, Txn *out) {
    __txn_begin_msg m = {env.id(), parent == nullptr ? 0 : parent->id(), flags};
    Reply<DBPROC_TXN_BEGIN> r;
    int status = call_status<DBPROC_TXN_BEGIN>(env.connection(), m, &r);
    if (status == 0) *out = Txn(env.connection(), r->txn_id);
    if (status == EINVAL && (env.open_flags_ & VDB_INIT_TXN) == 0)
        env.connection()->set_reason("txn_begin", status,
                                     env.open_flags_ == 0
                                         ? "the environment is not open"
                                         : "the environment was opened without VDB_INIT_TXN");
    return status;
}

int Txn::commit(uint32_t flags) {
    __txn_commit_msg m = {id_, flags};
    Reply<DBPROC_TXN_COMMIT> r;
    int status = call_status<DBPROC_TXN_COMMIT>(conn_, m, &r);
    // A commit ends the handle whatever its status, so a failed one is not followed by an abort
    // from the destructor and cannot be tried again on this object.
    release();
    return status;
}

int Txn::abort() {
    int status = txn_abort_call(conn_, id_, 0);
    release();
    return status;
}

// ---- Databases -----------------------------------------------------------------

Db Db::adopt(Connection *conn, int id) {
    return Db(conn, id);
}

int Db::create(const Env &env, uint32_t flags, Db *out) {
    __db_create_msg m = {flags, env.id()};
    Reply<DBPROC_DB_CREATE> r;
    int status = call_status<DBPROC_DB_CREATE>(env.connection(), m, &r);
    if (status == 0) {
        *out = Db(env.connection(), r->db_id);
        out->env_id_ = env.id();
    }
    return status;
}

// The eleven setters share their records' shape (db_id, value; status).
template <unsigned P>
int Db::set_value(uint32_t value) {
    // P selects the message type, the reply type and the procedure together, so a new setter needs
    // only a one-line wrapper, provided its record is also an ID followed by one value.
    typename procedure<P>::msg m = {id_, value};
    Reply<P> r;
    return call_status<P>(conn_, m, &r);
}

int Db::bt_maxkey(uint32_t value) {
    return set_value<DBPROC_DB_BT_MAXKEY>(value);
}
int Db::bt_minkey(uint32_t value) {
    return set_value<DBPROC_DB_BT_MINKEY>(value);
}
int Db::extentsize(uint32_t value) {
    return set_value<DBPROC_DB_EXTENTSIZE>(value);
}
int Db::set_flags(uint32_t value) {
    return set_value<DBPROC_DB_FLAGS>(value);
}
int Db::h_ffactor(uint32_t value) {
    return set_value<DBPROC_DB_H_FFACTOR>(value);
}
int Db::h_nelem(uint32_t value) {
    return set_value<DBPROC_DB_H_NELEM>(value);
}
int Db::lorder(uint32_t value) {
    return set_value<DBPROC_DB_LORDER>(value);
}
int Db::pagesize(uint32_t value) {
    return set_value<DBPROC_DB_PAGESIZE>(value);
}
int Db::re_delim(uint32_t value) {
    return set_value<DBPROC_DB_RE_DELIM>(value);
}
int Db::re_len(uint32_t value) {
    return set_value<DBPROC_DB_RE_LEN>(value);
}
int Db::re_pad(uint32_t value) {
    return set_value<DBPROC_DB_RE_PAD>(value);
}

int Db::open(const std::string &name, const std::string &subdb, int type, uint32_t flags,
             uint32_t mode, int *type_out, uint32_t *handle_flags) {
    __db_open_msg m = {id_, text(name), text(subdb), type, flags, mode};
    Reply<DBPROC_DB_OPEN> r;
    int status = call_status<DBPROC_DB_OPEN>(conn_, m, &r);
    if (status == EINVAL && type != VDB_UNKNOWN) explain_open(name, subdb, type);
    if (status != 0) return status;
    type_ = r->type;
    if (type_out != nullptr) *type_out = r->type;
    if (handle_flags != nullptr) *handle_flags = r->handle_flags;
    return 0;
}

void Db::explain_open(const std::string &name, const std::string &subdb, int type) {
    // The file's own type, through a second handle opened read-only as
    // whatever it holds; on the failure path only.
    __db_create_msg cm = {0, env_id_};
    Reply<DBPROC_DB_CREATE> cr;
    if (env_id_ == 0 || call_status<DBPROC_DB_CREATE>(conn_, cm, &cr) != 0) return;
    __db_open_msg om = {cr->db_id, text(name), text(subdb), VDB_UNKNOWN, VDB_RDONLY, 0};
    Reply<DBPROC_DB_OPEN> orp;
    int status = call_status<DBPROC_DB_OPEN>(conn_, om, &orp);
    int found = status == 0 ? orp->type : 0;
    (void)db_close_call(conn_, cr->db_id, 0);
    std::string what = subdb.empty() ? name : name + " (" + subdb + ")";
    if (found != 0 && found != type)
        conn_->set_reason("db_open", EINVAL,
                          what + " holds a " + type_name(found) + " database, not " +
                              type_name(type) + " (VDB_UNKNOWN opens it as it is)");
    else
        conn_->set_reason("db_open", EINVAL, "");
}

int Db::close(uint32_t flags) {
    int status = db_close_call(conn_, id_, flags);
    if (conn_ != nullptr) release();
    return status;
}

int Db::remove(const std::string &name, const std::string &subdb, uint32_t flags) {
    __db_remove_msg m = {id_, text(name), text(subdb), flags};
    Reply<DBPROC_DB_REMOVE> r;
    int status = call_status<DBPROC_DB_REMOVE>(conn_, m, &r);
    // Remove uses up the handle as close does, whether or not it succeeded; rename does the same.
    // A further operation needs a newly created Db.
    if (conn_ != nullptr) release();
    return status;
}

int Db::rename(const std::string &name, const std::string &subdb, const std::string &newname,
               uint32_t flags) {
    __db_rename_msg m = {id_, text(name), text(subdb), text(newname), flags};
    Reply<DBPROC_DB_RENAME> r;
    int status = call_status<DBPROC_DB_RENAME>(conn_, m, &r);
    if (conn_ != nullptr) release();
    return status;
}

int Db::sync(uint32_t flags) {
    __db_sync_msg m = {id_, flags};
    Reply<DBPROC_DB_SYNC> r;
    return call_status<DBPROC_DB_SYNC>(conn_, m, &r);
}

int Db::stat(uint32_t flags, std::vector<uint32_t> *values) {
    __db_stat_msg m = {id_, flags};
    Reply<DBPROC_DB_STAT> r;
    int status = call_status<DBPROC_DB_STAT>(conn_, m, &r);
    if (status != 0) return status;
    // The values are gathered in a local vector, so a malformed entry halfway through the list
    // leaves the caller's vector untouched.
    std::vector<uint32_t> decoded;
    for (const stat_value_node *node = r->stats; node != nullptr; node = node->next) {
        uint32_t value;
        // Each entry must be exactly four bytes; any other length is reported as a failed call,
        // not read short or past its end.
        if (node->entry.entry_len != sizeof value) return VDB_CLIENT_RPC_ERROR;
        // Copied with memcpy because a char pointer promises no alignment for a uint32_t; the
        // bytes are taken in this host's order.
        memcpy(&value, node->entry.entry_val, sizeof value);
        decoded.push_back(value);
    }
    *values = std::move(decoded);
    return 0;
}

int Db::swapped(int *answer) {
    __db_swapped_msg m = {id_};
    Reply<DBPROC_DB_SWAPPED> r;
    int status = call_status<DBPROC_DB_SWAPPED>(conn_, m, &r);
    // The reply's status doubles as the answer here, so only these cases are passed on as errors.
    // The null connection is tested by itself because its EINVAL is made locally and would
    // otherwise be stored as an answer.
    if (status == DB_SRV_BAD_ID || status == VDB_CLIENT_RPC_ERROR || conn_ == nullptr) {
        return status;
    }
    *answer = status;
    return 0;
}

int Db::get(const Txn *txn, const std::string &key, const std::string &data, uint32_t flags,
            std::string *key_out, std::string *data_out, const Item &key_item,
            const Item &data_item) {
    __db_get_msg m;
    // Zeroed first so that a field not set below goes out as 0 rather than as stack contents.
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    fill_data(&m, data, data_item);
    m.flags = flags;
    Reply<DBPROC_DB_GET> r;
    int status = call_status<DBPROC_DB_GET>(conn_, m, &r);
    if (status != 0) return status;
    take_key(*r, key_out);
    take_data(*r, data_out);
    return 0;
}

int Db::put(const Txn *txn, const std::string &key, const std::string &data, uint32_t flags,
            std::string *key_out, const Item &key_item, const Item &data_item) {
    __db_put_msg m;
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    fill_data(&m, data, data_item);
    m.flags = flags;
    Reply<DBPROC_DB_PUT> r;
    int status = call_status<DBPROC_DB_PUT>(conn_, m, &r);
    if (status == 0) take_key(*r, key_out);
    if (status == EINVAL && (type_ == VDB_RECNO || type_ == VDB_QUEUE) &&
        (flags & VDB_APPEND) == 0 && key.size() != sizeof(uint32_t))
        conn_->set_reason("db_put", status,
                          std::string("a ") + type_name(type_) +
                              " database's keys are 4-byte record numbers, not " +
                              std::to_string(key.size()) + "-byte keys");
    return status;
}

int Db::del(const Txn *txn, const std::string &key, uint32_t flags, const Item &key_item) {
    __db_del_msg m;
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    m.flags = flags;
    Reply<DBPROC_DB_DEL> r;
    return call_status<DBPROC_DB_DEL>(conn_, m, &r);
}

int Db::key_range(const Txn *txn, const std::string &key, uint32_t flags, KeyRange *range,
                  const Item &key_item) {
    __db_key_range_msg m;
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    m.flags = flags;
    Reply<DBPROC_DB_KEY_RANGE> r;
    int status = call_status<DBPROC_DB_KEY_RANGE>(conn_, m, &r);
    if (status != 0) return status;
    range->below = r->below;
    range->at = r->at;
    range->above = r->above;
    return 0;
}

int Db::cursor(const Txn *txn, uint32_t flags, Cursor *out) {
    __db_cursor_msg m = {id_, txn == nullptr ? 0 : txn->id(), flags};
    Reply<DBPROC_DB_CURSOR> r;
    int status = call_status<DBPROC_DB_CURSOR>(conn_, m, &r);
    if (status == 0) *out = Cursor(conn_, r->cursor_id);
    return status;
}

int Db::join(const std::vector<int> &cursor_ids, uint32_t flags, Cursor *out) {
    // Each entry holds one ID as it lies in memory: the server reads it in
    // its own byte order, which the client takes to be this host's.
    std::vector<int32_t> ids(cursor_ids.begin(), cursor_ids.end());
    // Both vectors have their final size before any address is taken: the nodes point into ids and
    // at each other, so growing either one later would leave dangling pointers.
    std::vector<join_id_node> nodes(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
        nodes[i].entry.entry_len = sizeof(int32_t);
        nodes[i].entry.entry_val = reinterpret_cast<char *>(&ids[i]);
        // Links the array into a list: for cursors 7 and 9, the first node points to the second
        // and the second ends the list with null.
        nodes[i].next = i + 1 < ids.size() ? &nodes[i + 1] : nullptr;
    }
    __db_join_msg m = {id_, nodes.empty() ? nullptr : &nodes[0], flags};
    Reply<DBPROC_DB_JOIN> r;
    int status = call_status<DBPROC_DB_JOIN>(conn_, m, &r);
    if (status == 0) *out = Cursor(conn_, r->cursor_id);
    return status;
}

// ---- Cursors ---------------------------------------------------------------------

Cursor Cursor::adopt(Connection *conn, int id) {
    return Cursor(conn, id);
}

int Cursor::close() {
    int status = dbc_close_call(conn_, id_, 0);
    if (conn_ != nullptr) release();
    return status;
}

int Cursor::count(uint32_t flags, uint32_t *count) {
    __dbc_count_msg m = {id_, flags};
    Reply<DBPROC_DBC_COUNT> r;
    int status = call_status<DBPROC_DBC_COUNT>(conn_, m, &r);
    if (status == 0) *count = r->count;
    return status;
}

int Cursor::del(uint32_t flags) {
    __dbc_del_msg m = {id_, flags};
    Reply<DBPROC_DBC_DEL> r;
    return call_status<DBPROC_DBC_DEL>(conn_, m, &r);
}

int Cursor::dup(uint32_t flags, Cursor *out) {
    __dbc_dup_msg m = {id_, flags};
    Reply<DBPROC_DBC_DUP> r;
    int status = call_status<DBPROC_DBC_DUP>(conn_, m, &r);
    if (status == 0) *out = Cursor(conn_, r->cursor_id);
    return status;
}

int Cursor::get(const std::string &key, const std::string &data, uint32_t flags,
                std::string *key_out, std::string *data_out, const Item &key_item,
                const Item &data_item) {
    __dbc_get_msg m;
    memset(&m, 0, sizeof m);
    // The record names only the cursor; a transaction ID is sent when Db::cursor opens it, not
    // with each step.
    m.cursor_id = id_;
    fill_key(&m, key, key_item);
    fill_data(&m, data, data_item);
    m.flags = flags;
    Reply<DBPROC_DBC_GET> r;
    int status = call_status<DBPROC_DBC_GET>(conn_, m, &r);
    if (status != 0) return status;
    take_key(*r, key_out);
    take_data(*r, data_out);
    return 0;
}

int Cursor::put(const std::string &key, const std::string &data, uint32_t flags,
                std::string *key_out, const Item &key_item, const Item &data_item) {
    __dbc_put_msg m;
    memset(&m, 0, sizeof m);
    m.cursor_id = id_;
    fill_key(&m, key, key_item);
    fill_data(&m, data, data_item);
    m.flags = flags;
    Reply<DBPROC_DBC_PUT> r;
    int status = call_status<DBPROC_DBC_PUT>(conn_, m, &r);
    if (status == 0) take_key(*r, key_out);
    return status;
}

// ---- Pipelined walks and puts ------------------------------------------------------

Walk::Walk(Cursor *cursor, uint32_t op, size_t window, uint64_t limit, size_t max_bytes)
    : cursor_(cursor),
      op_(op),
      left_(limit == 0 ? UINT64_MAX : limit),
      window_(window == 0 ? 1 : window),
      max_bytes_(max_bytes),
      pipe_(cursor->connection(), window_, 0) {
    // With ended_ set at once, next() returns EINVAL without sending. The cursor pointer itself
    // must not be null, since it was already used to build pipe_, and window_ must be declared
    // ahead of pipe_, which is built from it.
    if (!cursor->held()) ended_ = EINVAL;
}

size_t Walk::window_now() const {
    // No record has been measured yet, so at most 8 steps go out until a size is known.
    if (largest_ == 0) return std::min<size_t>(window_, 8);
    // Sizes the window by the largest record so far. With max_bytes 1,000,000 and a window of 256,
    // records of 110 bytes keep 256, one of 100,000 cuts it to 10, and one of 2,000,000 gives 0,
    // which is raised to 1; at 0 nothing would be sent and the walk would seem finished.
    size_t fit = max_bytes_ == 0 ? window_ : max_bytes_ / largest_;
    return std::max<size_t>(1, std::min(window_, fit));
}

// Hands out one record per call while sending the same cursor step ahead of need. The server's
// cursor may therefore already stand beyond the record just returned, so the cursor should not be
// used for its position during a walk.
int Walk::next(std::string *key, std::string *data) {
    if (ended_ != 0) return ended_;
    __dbc_get_msg m;
    memset(&m, 0, sizeof m);
    m.cursor_id = cursor_->id();
    m.flags = op_;
    // The window is filled again once half of it has been taken, so that
    // the calls go out many to a write and the server reads and answers
    // them many to a turn.
    size_t window = window_now();
    // With a window of 8, the first call sends 8 steps; the next refill comes when 4 are left and
    // sends 4. With a window of 1, a step is sent only when none is in flight.
    bool refill = pipe_.in_flight() <= window / 2;
    while (refill && left_ > 0 && pipe_.in_flight() < window) {
        if (pipe_.send<DBPROC_DBC_GET>(m) != RPC_SUCCESS) {
            ended_ = VDB_CLIENT_RPC_ERROR;
            stop();
            return ended_;
        }
        // The limit counts steps sent, not records returned, so no step beyond it reaches the
        // server. UINT64_MAX means no limit and is not counted down.
        if (left_ != UINT64_MAX) left_--;
    }
    // Reached when the limit is used up and all replies are taken: with a limit of 3, the fourth
    // call returns VDB_NOTFOUND without asking the server.
    if (pipe_.in_flight() == 0) return ended_ = VDB_NOTFOUND;
    if (pipe_.receive(&reply_) != RPC_SUCCESS) {
        ended_ = VDB_CLIENT_RPC_ERROR;
    } else if (reply_->status != 0) {
        // Running off the end of the data arrives here as a status too, usually with further steps
        // already in flight behind it; stop() below drains them.
        ended_ = reply_->status;
    } else {
        // The largest size only grows, so one big record keeps the window narrow for the rest of
        // the walk. The cast makes the sum a size_t instead of a u_int.
        largest_ = std::max<size_t>(
            largest_, reply_->key_bytes.key_bytes_len + size_t(reply_->data_bytes.data_bytes_len));
        take_key(*reply_, key);
        take_data(*reply_, data);
        return 0;
    }
    stop();
    return ended_;
}

int Walk::stop() {
    // Keeps a reason that next() has already recorded; a walk stopped early by the caller reads as
    // VDB_NOTFOUND from then on.
    if (ended_ == 0) ended_ = VDB_NOTFOUND;
    left_ = 0;
    reply_.clear();
    // The result tells only whether draining worked, not why the walk ended; next() ignores it and
    // returns ended_.
    return pipe_.drain() == RPC_SUCCESS ? 0 : VDB_CLIENT_RPC_ERROR;
}

PutBatch::PutBatch(Db *db, const Txn *txn, size_t window, size_t max_bytes)
    : db_(db), txn_(txn), pipe_(db->connection(), window, max_bytes) {
    if (!db->held()) status_ = EINVAL;
}

// Takes the oldest outstanding reply. Only the first failure is kept, and taken_ goes on counting,
// so failed_ is the zero-based place of the failed put: if the third reply fails, taken_ is 2 and
// failed_ becomes 2. It returns the batch's status, not this reply's, which is what ends the loops
// in put().
int PutBatch::take() {
    Reply<DBPROC_DB_PUT> r;
    int status = pipe_.receive(&r) == RPC_SUCCESS ? r->status : VDB_CLIENT_RPC_ERROR;
    if (status != 0 && status_ == 0) {
        status_ = status;
        failed_ = taken_;
    }
    taken_++;
    return status_;
}

// A return of 0 means the put was sent, not that it succeeded. Its own failure shows up in a later
// put() or in finish(), and from then on nothing more is sent.
int PutBatch::put(const std::string &key, const std::string &data, uint32_t flags) {
    if (status_ != 0) return status_;
    __db_put_msg m;
    memset(&m, 0, sizeof m);
    m.db_id = db_->id();
    m.txn_id = txn_ == nullptr ? 0 : txn_->id();
    fill_key(&m, key, Item());
    fill_data(&m, data, Item());
    m.flags = flags;
    // The encoded size is needed because room() judges the bytes in flight as well as the number
    // of calls.
    size_t bytes = Pipeline::arg_size<DBPROC_DB_PUT>(m);
    // A full window is taken down to half, so that the puts go out many to
    // a write (as the walk's steps do).
    if (!pipe_.room(bytes)) {
        // With max_calls() of 64 and 64 puts in flight, 32 replies are taken here, leaving room
        // for the next 32 puts to go out together.
        while (pipe_.in_flight() > pipe_.max_calls() / 2 && take() == 0) {
        }
        // Halving the number of calls may not free enough bytes for a large record, so replies are
        // taken one by one until it fits or a put has failed.
        while (!pipe_.room(bytes) && take() == 0) {
        }
    }
    // A failure found while making room belongs to an earlier put. The current one is not sent and
    // not counted in sent_.
    if (status_ != 0) return status_;
    if (pipe_.send<DBPROC_DB_PUT>(m) != RPC_SUCCESS) {
        status_ = VDB_CLIENT_RPC_ERROR;
        // sent_ has not been raised yet, so it is the zero-based place of this very put.
        failed_ = sent_;
        return status_;
    }
    sent_++;
    return 0;
}

// Must be called before the batch's outcome is known. It goes on reading after a failure, because
// puts sent behind the failed one still have replies due; the status returned is that of the first
// failure recorded.
int PutBatch::finish() {
    while (pipe_.in_flight() > 0) take();
    return status_;
}

}  // namespace vdb
