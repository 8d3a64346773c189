// The typed layer's calls: each method fills one argument record from its
// parameters, makes one call through the connection, and turns the reply
// into a status and out-parameters. Request records only point at the
// caller's strings (the records are encoded before the method returns);
// replies are held by Reply<P>, so nothing decoded outlives its method.
#include "vdb_client.h"

#include <errno.h>

namespace vdb {

namespace {

// One call of procedure P: the reply's status, or VDB_CLIENT_RPC_ERROR when
// the call did not complete; EINVAL, without a call, for an empty object.
template <unsigned P>
int call_status(Connection *conn, const typename procedure<P>::msg &msg, Reply<P> *reply) {
    if (conn == nullptr) return EINVAL;
    if (conn->call<P>(msg, reply) != RPC_SUCCESS) return VDB_CLIENT_RPC_ERROR;
    return reply->get()->status;
}

// Records hold "" for none, never null; the string outlives the call.
char *text(const std::string &s) {
    return const_cast<char *>(s.c_str());
}

void fill_bytes(u_int *len, char **val, const std::string &s) {
    *len = static_cast<u_int>(s.size());
    *val = const_cast<char *>(s.data());
}

std::string bytes_of(u_int len, const char *val) {
    return val == nullptr ? std::string() : std::string(val, len);
}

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

int env_close_call(Connection *conn, int id, uint32_t flags) {
    __env_close_msg m = {id, flags};
    Reply<2> r;
    return call_status<2>(conn, m, &r);
}

int db_close_call(Connection *conn, int id, uint32_t flags) {
    __db_close_msg m = {id, flags};
    Reply<12> r;
    return call_status<12>(conn, m, &r);
}

int txn_abort_call(Connection *conn, int id, uint32_t) {
    __txn_abort_msg m = {id};
    Reply<7> r;
    return call_status<7>(conn, m, &r);
}

int dbc_close_call(Connection *conn, int id, uint32_t) {
    __dbc_close_msg m = {id};
    Reply<35> r;
    return call_status<35>(conn, m, &r);
}

// How a still-held handle of each kind is ended, in Handle::Kind order.
using end_call = int (*)(Connection *, int, uint32_t);
const end_call end_calls[] = {env_close_call, db_close_call, txn_abort_call, dbc_close_call};

}  // namespace

// ---- Handle ----------------------------------------------------------------

Handle::Handle(Handle &&other) noexcept : kind_(other.kind_), conn_(other.conn_), id_(other.id_) {
    other.conn_ = nullptr;
    other.id_ = 0;
}

Handle &Handle::operator=(Handle &&other) noexcept {
    if (this != &other) {
        end_quietly();
        take(other.conn_, other.id_);
        other.conn_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

Handle::~Handle() {
    end_quietly();
}

int Handle::release() {
    int id = id_;
    conn_ = nullptr;
    id_ = 0;
    return id;
}

void Handle::end_quietly() {
    // ID 0 names no handle on the server; an adopted 0 needs no ending.
    if (conn_ != nullptr && id_ != 0) (void)end_calls[kind_](conn_, id_, 0);
    release();
}

void Handle::take(Connection *conn, int id) {
    conn_ = conn;
    id_ = id;
}

// ---- Environments ------------------------------------------------------------

Env Env::adopt(Connection *conn, int id) {
    return Env(conn, id);
}

int Env::create(Connection *conn, uint32_t timeout, Env *out) {
    __env_create_msg m = {timeout};
    Reply<3> r;
    int status = call_status<3>(conn, m, &r);
    if (status == 0) *out = Env(conn, r->env_id);
    return status;
}

int Env::cachesize(uint32_t gbytes, uint32_t bytes, uint32_t count) {
    __env_cachesize_msg m = {id_, gbytes, bytes, count};
    Reply<1> r;
    return call_status<1>(conn_, m, &r);
}

int Env::flags(uint32_t flags, int enable) {
    __env_flags_msg m = {id_, flags, enable};
    Reply<4> r;
    return call_status<4>(conn_, m, &r);
}

int Env::open(const std::string &home, uint32_t flags, uint32_t mode) {
    __env_open_msg m = {id_, text(home), flags, mode};
    Reply<5> r;
    return call_status<5>(conn_, m, &r);
}

int Env::close(uint32_t flags) {
    int status = env_close_call(conn_, id_, flags);
    if (conn_ != nullptr) release();
    return status;
}

int Env::remove(const std::string &home, uint32_t flags) {
    __env_remove_msg m = {id_, text(home), flags};
    Reply<6> r;
    int status = call_status<6>(conn_, m, &r);
    if (status != DB_SRV_BAD_HOME && status != VDB_CLIENT_RPC_ERROR) release();
    return status;
}

// ---- Transactions ------------------------------------------------------------

Txn Txn::adopt(Connection *conn, int id) {
    return Txn(conn, id);
}

int Txn::begin(const Env &env, const Txn *parent, uint32_t flags, Txn *out) {
    __txn_begin_msg m = {env.id(), parent == nullptr ? 0 : parent->id(), flags};
    Reply<8> r;
    int status = call_status<8>(env.connection(), m, &r);
    if (status == 0) *out = Txn(env.connection(), r->txn_id);
    return status;
}

int Txn::commit(uint32_t flags) {
    __txn_commit_msg m = {id_, flags};
    Reply<9> r;
    int status = call_status<9>(conn_, m, &r);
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
    Reply<13> r;
    int status = call_status<13>(env.connection(), m, &r);
    if (status == 0) *out = Db(env.connection(), r->db_id);
    return status;
}

// The eleven setters share their records' shape (db_id, value; status).
template <unsigned P>
int Db::set_value(uint32_t value) {
    typename procedure<P>::msg m = {id_, value};
    Reply<P> r;
    return call_status<P>(conn_, m, &r);
}

int Db::bt_maxkey(uint32_t value) {
    return set_value<10>(value);
}
int Db::bt_minkey(uint32_t value) {
    return set_value<11>(value);
}
int Db::extentsize(uint32_t value) {
    return set_value<15>(value);
}
int Db::set_flags(uint32_t value) {
    return set_value<16>(value);
}
int Db::h_ffactor(uint32_t value) {
    return set_value<18>(value);
}
int Db::h_nelem(uint32_t value) {
    return set_value<19>(value);
}
int Db::lorder(uint32_t value) {
    return set_value<21>(value);
}
int Db::pagesize(uint32_t value) {
    return set_value<23>(value);
}
int Db::re_delim(uint32_t value) {
    return set_value<25>(value);
}
int Db::re_len(uint32_t value) {
    return set_value<26>(value);
}
int Db::re_pad(uint32_t value) {
    return set_value<27>(value);
}

int Db::open(const std::string &name, const std::string &subdb, int type, uint32_t flags,
             uint32_t mode, int *type_out, uint32_t *handle_flags) {
    __db_open_msg m = {id_, text(name), text(subdb), type, flags, mode};
    Reply<22> r;
    int status = call_status<22>(conn_, m, &r);
    if (status != 0) return status;
    if (type_out != nullptr) *type_out = r->type;
    if (handle_flags != nullptr) *handle_flags = r->handle_flags;
    return 0;
}

int Db::close(uint32_t flags) {
    int status = db_close_call(conn_, id_, flags);
    if (conn_ != nullptr) release();
    return status;
}

int Db::remove(const std::string &name, const std::string &subdb, uint32_t flags) {
    __db_remove_msg m = {id_, text(name), text(subdb), flags};
    Reply<28> r;
    int status = call_status<28>(conn_, m, &r);
    if (conn_ != nullptr) release();
    return status;
}

int Db::rename(const std::string &name, const std::string &subdb, const std::string &newname,
               uint32_t flags) {
    __db_rename_msg m = {id_, text(name), text(subdb), text(newname), flags};
    Reply<29> r;
    int status = call_status<29>(conn_, m, &r);
    if (conn_ != nullptr) release();
    return status;
}

int Db::sync(uint32_t flags) {
    __db_sync_msg m = {id_, flags};
    Reply<32> r;
    return call_status<32>(conn_, m, &r);
}

int Db::stat(uint32_t flags, std::vector<uint32_t> *values) {
    __db_stat_msg m = {id_, flags};
    Reply<30> r;
    int status = call_status<30>(conn_, m, &r);
    if (status != 0) return status;
    std::vector<uint32_t> decoded;
    for (const stat_value_node *node = r->stats; node != nullptr; node = node->next) {
        uint32_t value;
        if (node->entry.entry_len != sizeof value) return VDB_CLIENT_RPC_ERROR;
        memcpy(&value, node->entry.entry_val, sizeof value);
        decoded.push_back(value);
    }
    *values = std::move(decoded);
    return 0;
}

int Db::swapped(int *answer) {
    __db_swapped_msg m = {id_};
    Reply<31> r;
    int status = call_status<31>(conn_, m, &r);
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
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    fill_data(&m, data, data_item);
    m.flags = flags;
    Reply<17> r;
    int status = call_status<17>(conn_, m, &r);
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
    Reply<24> r;
    int status = call_status<24>(conn_, m, &r);
    if (status == 0) take_key(*r, key_out);
    return status;
}

int Db::del(const Txn *txn, const std::string &key, uint32_t flags, const Item &key_item) {
    __db_del_msg m;
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    m.flags = flags;
    Reply<14> r;
    return call_status<14>(conn_, m, &r);
}

int Db::key_range(const Txn *txn, const std::string &key, uint32_t flags, KeyRange *range,
                  const Item &key_item) {
    __db_key_range_msg m;
    memset(&m, 0, sizeof m);
    m.db_id = id_;
    m.txn_id = txn == nullptr ? 0 : txn->id();
    fill_key(&m, key, key_item);
    m.flags = flags;
    Reply<20> r;
    int status = call_status<20>(conn_, m, &r);
    if (status != 0) return status;
    range->below = r->below;
    range->at = r->at;
    range->above = r->above;
    return 0;
}

int Db::cursor(const Txn *txn, uint32_t flags, Cursor *out) {
    __db_cursor_msg m = {id_, txn == nullptr ? 0 : txn->id(), flags};
    Reply<33> r;
    int status = call_status<33>(conn_, m, &r);
    if (status == 0) *out = Cursor(conn_, r->cursor_id);
    return status;
}

int Db::join(const std::vector<int> &cursor_ids, uint32_t flags, Cursor *out) {
    // Each entry holds one ID as it lies in memory: the server reads it in
    // its own byte order, which the client takes to be this host's.
    std::vector<int32_t> ids(cursor_ids.begin(), cursor_ids.end());
    std::vector<join_id_node> nodes(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
        nodes[i].entry.entry_len = sizeof(int32_t);
        nodes[i].entry.entry_val = reinterpret_cast<char *>(&ids[i]);
        nodes[i].next = i + 1 < ids.size() ? &nodes[i + 1] : nullptr;
    }
    __db_join_msg m = {id_, nodes.empty() ? nullptr : &nodes[0], flags};
    Reply<34> r;
    int status = call_status<34>(conn_, m, &r);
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
    Reply<36> r;
    int status = call_status<36>(conn_, m, &r);
    if (status == 0) *count = r->count;
    return status;
}

int Cursor::del(uint32_t flags) {
    __dbc_del_msg m = {id_, flags};
    Reply<37> r;
    return call_status<37>(conn_, m, &r);
}

int Cursor::dup(uint32_t flags, Cursor *out) {
    __dbc_dup_msg m = {id_, flags};
    Reply<38> r;
    int status = call_status<38>(conn_, m, &r);
    if (status == 0) *out = Cursor(conn_, r->cursor_id);
    return status;
}

int Cursor::get(const std::string &key, const std::string &data, uint32_t flags,
                std::string *key_out, std::string *data_out, const Item &key_item,
                const Item &data_item) {
    __dbc_get_msg m;
    memset(&m, 0, sizeof m);
    m.cursor_id = id_;
    fill_key(&m, key, key_item);
    fill_data(&m, data, data_item);
    m.flags = flags;
    Reply<39> r;
    int status = call_status<39>(conn_, m, &r);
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
    Reply<40> r;
    int status = call_status<40>(conn_, m, &r);
    if (status == 0) take_key(*r, key_out);
    return status;
}

}  // namespace vdb
