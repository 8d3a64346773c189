// Who may reach what, from outside, with clients on different loopback
// addresses (127.0.0.1, 127.0.0.2, ::1): the access rules (allowed, refused,
// "*", first match wins, read-only homes refusing every kind of write, a
// peer named by no rule closed at accept, SIGHUP with a good and a bad
// file), handles answering only their owner, IDs above an earlier run's
// after a restart, a newcomer refused at once when one peer holds every
// descriptor, the per-peer cap, and --end-on-disconnect.
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_server.h"
#include "raw_rpc.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_rpc.h"

namespace vdb_test {
namespace {

constexpr unsigned kCallMs = 5000;
const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;

// Where the server listens for a client of this address's family.
std::string server_for(const std::string &from) {
    return from.find(':') != std::string::npos ? "::1" : "127.0.0.1";
}

// Connects conn from the address from; with uid >= 0 its calls carry
// AUTH_SYS credentials of that uid. 0, or -1 when no connection is made.
int connect_from(vdb::Connection *conn, const std::string &from, unsigned short port,
                 int uid = -1) {
    int fd = tcp_connect_from(from, server_for(from), port);
    if (fd < 0) return -1;
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len);
    struct netbuf where = {len, len, &peer};
    CLIENT *client = clnt_vc_create(fd, &where, DB_SERVERPROG, DB_SERVERVERS, 0, 0);
    if (client == nullptr) {
        close(fd);
        return -1;
    }
    (void)clnt_control(client, CLSET_FD_CLOSE, nullptr);
    if (uid >= 0) {
        auth_destroy(client->cl_auth);
        client->cl_auth = authunix_create(const_cast<char *>("client"), uid, uid, 0, nullptr);
    }
    conn->attach(client, kCallMs);
    return 0;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The status word of the reply to proc with these argument words (zero
// words follow, so that every field after them is empty) on fd; cred, when
// not empty, is sent as an AUTH_SYS credential. INT32_MIN when no reply.
int32_t raw_status(int fd, uint32_t proc, const std::vector<uint32_t> &words,
                   const std::string &cred = "") {
    static uint32_t xid = 1;
    std::string args;
    for (uint32_t w : words) args += xdr_uint(w);
    args += std::string(64, '\0');
    std::string body = cred.empty() ? rpc_call_body(xid, DB_SERVERPROG, DB_SERVERVERS, proc, args)
                                    : rpc_call_body_auth(xid, 2, DB_SERVERPROG, DB_SERVERVERS, proc,
                                                         AUTH_SYS, cred, 0, "", args);
    xid++;
    std::string reply;
    if (!send_all(fd, rpc_record(body)) || !read_record(fd, &reply, kCallMs) || reply.size() < 28)
        return INT32_MIN;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(reply.data()) + 24;
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
}

// A temporary directory with homes h1, h2 and h3 in it.
class Homes {
  public:
    Homes() {
        for (const char *h : {"h1", "h2", "h3"}) mkdir(dir_.file(h).c_str(), 0755);
    }
    std::vector<std::string> args() const {
        return {"-h", dir_.file("h1"), "-h", dir_.file("h2"), "-h", dir_.file("h3")};
    }
    std::string file(const std::string &name) const { return dir_.file(name); }

  private:
    TempDir dir_;
};

// An environment opened in home over conn, and its database "d" opened
// with flags; statuses of each step in *env_status and *db_status.
struct Opened {
    vdb::Env env;
    vdb::Db db;
    int env_status = -1;
    int db_status = -1;
};

void open_in(vdb::Connection *conn, const std::string &home, uint32_t db_flags, Opened *o) {
    ASSERT_EQ(0, vdb::Env::create(conn, 0, &o->env));
    o->env_status = o->env.open(home, kOpenFlags, 0);
    if (o->env_status != 0) return;
    ASSERT_EQ(0, vdb::Db::create(o->env, 0, &o->db));
    o->db_status = o->db.open("d", "", VDB_BTREE, db_flags, 0);
}

TEST(Access, RulesDecideWhoReachesWhichHomeAndHow) {
    Homes homes;
    const std::string rules = homes.file("rules");
    write_file(rules, "# everyone writes while the homes are seeded\n*  *  rw\n");
    std::vector<std::string> args = homes.args();
    args.insert(args.end(), {"--access", rules});
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
    vdb::Connection seed;
    ASSERT_EQ(0, connect_from(&seed, "127.0.0.1", server.port()));
    Opened kept;  // in h2, which the reread takes from 127.0.0.1
    for (const char *h : {"h1", "h2", "h3"}) {
        Opened o;
        open_in(&seed, h, VDB_CREATE, &o);
        ASSERT_EQ(0, o.db_status) << h;
        ASSERT_EQ(0, o.db.put(nullptr, "k", "v", 0));
        ASSERT_EQ(0, o.db.put(nullptr, "k2", "v2", 0));
    }
    open_in(&seed, "h2", 0, &kept);
    ASSERT_EQ(0, kept.db_status);
    // A reread takes effect for the calls after it.
    write_file(rules,
               "# home  clients          access\n"
               "h1      127.0.0.2        ro   # first match: 127.0.0.2 only reads h1\n"
               "h1      127.0.0.0/30     rw   # ... though this rule names it too\n"
               "h2      127.0.0.2,::1    rw\n"
               "\n"
               "*       ::1              ro\n");
    ASSERT_EQ(0, kill(server.pid(), SIGHUP));
    struct Case {
        const char *from;
        const char *home;
        int open;   // env_open's status
        int write;  // a creating db_open's status, once the home opened
    };
    const Case cases[] = {
        {"127.0.0.1", "h1", 0, 0},
        {"127.0.0.1", "h2", DB_SRV_BAD_HOME, 0},  // no rule: as if unregistered
        {"127.0.0.1", "h3", DB_SRV_BAD_HOME, 0},
        {"127.0.0.1", "h9", DB_SRV_BAD_HOME, 0},  // not registered at all
        {"127.0.0.2", "h1", 0, EACCES},           // the first matching rule wins
        {"127.0.0.2", "h2", 0, 0},
        {"127.0.0.2", "h3", DB_SRV_BAD_HOME, 0},
        {"::1", "h1", 0, EACCES},  // through "*"
        {"::1", "h2", 0, 0},       // its own rule comes ahead of "*"
        {"::1", "h3", 0, EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.home);
        vdb::Connection conn;
        ASSERT_EQ(0, connect_from(&conn, c.from, server.port()));
        Opened o;
        open_in(&conn, c.home, VDB_CREATE, &o);
        EXPECT_EQ(c.open, o.env_status);
        if (o.env_status != 0) continue;
        EXPECT_EQ(c.write, o.db_status);
        if (c.write == 0) continue;
        // Reads work where writes are refused.
        ASSERT_EQ(0, o.db.open("d", "", VDB_BTREE, 0, 0));
        std::string data;
        EXPECT_EQ(0, o.db.get(nullptr, "k", "", 0, nullptr, &data));
        EXPECT_EQ("v", data);
    }
    // What 127.0.0.1 opened in h2 ahead of the reread is hidden from it too,
    // except for giving it back.
    std::string data;
    EXPECT_EQ(DB_SRV_BAD_ID, kept.db.get(nullptr, "k", "", 0, nullptr, &data));
    vdb::Txn txn;
    EXPECT_EQ(DB_SRV_BAD_ID, vdb::Txn::begin(kept.env, nullptr, 0, &txn));
    EXPECT_EQ(0, kept.db.close());
    EXPECT_EQ(0, kept.env.close());
    // A peer that no rule names, for any home, is closed at accept.
    int stranger = tcp_connect_from("127.0.0.9", "127.0.0.1", server.port());
    ASSERT_GE(stranger, 0);
    send_all(stranger, rpc_record(rpc_call_body(1, DB_SERVERPROG, DB_SERVERVERS, 0, "")));
    EXPECT_TRUE(wait_peer_closed(stranger, kCallMs));
    close(stranger);
}

// A server on homes whose h1 the writer (127.0.0.1) may write and the
// reader (127.0.0.2) only read, with both connected.
void start_writer_reader(const Homes &homes, TestServer *server, vdb::Connection *writer,
                         vdb::Connection *reader) {
    const std::string rules = homes.file("rules");
    write_file(rules, "h1 127.0.0.1 rw\nh1 127.0.0.2 ro\n");
    std::vector<std::string> args = homes.args();
    args.insert(args.end(), {"--access", rules});
    ASSERT_EQ(TestServer::kReady, server->start(args)) << server->err();
    ASSERT_EQ(0, connect_from(writer, "127.0.0.1", server->port()));
    ASSERT_EQ(0, connect_from(reader, "127.0.0.2", server->port()));
}

TEST(Access, ReadOnlyHomeRefusesEveryWriteAndWritesNothing) {
    Homes homes;
    TestServer server;
    vdb::Connection writer, reader;
    start_writer_reader(homes, &server, &writer, &reader);
    if (::testing::Test::HasFatalFailure()) return;
    Opened w;
    open_in(&writer, "h1", VDB_CREATE, &w);
    ASSERT_EQ(0, w.db_status);
    ASSERT_EQ(0, w.db.put(nullptr, "k", "v", 0));
    // A queue of five records, which a consume would take from.
    vdb::Db wq;
    ASSERT_EQ(0, vdb::Db::create(w.env, 0, &wq));
    ASSERT_EQ(0, wq.re_len(4));
    ASSERT_EQ(0, wq.open("q", "", VDB_QUEUE, VDB_CREATE, 0));
    std::string recno;
    for (int i = 0; i < 5; i++) ASSERT_EQ(0, wq.put(nullptr, "", "rec", VDB_APPEND, &recno));
    Opened r;
    open_in(&reader, "h1", 0, &r);
    ASSERT_EQ(0, r.db_status);
    vdb::Db rq;
    ASSERT_EQ(0, vdb::Db::create(r.env, 0, &rq));
    ASSERT_EQ(0, rq.open("q", "", VDB_QUEUE, 0, 0));
    vdb::Txn txn;
    ASSERT_EQ(0, vdb::Txn::begin(r.env, nullptr, 0, &txn));
    vdb::Cursor cursor;
    ASSERT_EQ(0, r.db.cursor(nullptr, 0, &cursor));
    ASSERT_EQ(0, cursor.get("", "", VDB_FIRST, nullptr, nullptr));
    struct Write {
        const char *name;
        std::function<int()> call;
    };
    const Write writes[] = {
        {"db_put", [&] { return r.db.put(nullptr, "k", "x", 0); }},
        {"db_put in a transaction", [&] { return r.db.put(&txn, "new", "x", 0); }},
        {"db_del", [&] { return r.db.del(nullptr, "k", 0); }},
        {"db_del in a transaction", [&] { return r.db.del(&txn, "k", 0); }},
        {"dbc_put", [&] { return cursor.put("", "x", VDB_CURRENT); }},
        {"dbc_del", [&] { return cursor.del(0); }},
        {"creating db_open",
         [&] {
             vdb::Db db;
             EXPECT_EQ(0, vdb::Db::create(r.env, 0, &db));
             return db.open("other", "", VDB_BTREE, VDB_CREATE, 0);
         }},
        {"truncating db_open",
         [&] {
             vdb::Db db;
             EXPECT_EQ(0, vdb::Db::create(r.env, 0, &db));
             return db.open("d", "", VDB_BTREE, VDB_TRUNCATE, 0);
         }},
        {"db_remove",
         [&] {
             vdb::Db db;
             EXPECT_EQ(0, vdb::Db::create(r.env, 0, &db));
             return db.remove("d", "", 0);
         }},
        {"db_rename",
         [&] {
             vdb::Db db;
             EXPECT_EQ(0, vdb::Db::create(r.env, 0, &db));
             return db.rename("d", "", "e", 0);
         }},
        {"env_remove",
         [&] {
             vdb::Env env;
             EXPECT_EQ(0, vdb::Env::create(&reader, 0, &env));
             return env.remove("h1", VDB_FORCE);
         }},
        // Reads that delete or take a write lock are writes too.
        {"db_get VDB_CONSUME",
         [&] { return rq.get(nullptr, "", "", VDB_CONSUME, nullptr, nullptr); }},
        {"db_get VDB_CONSUME_WAIT",
         [&] { return rq.get(nullptr, "", "", VDB_CONSUME_WAIT, nullptr, nullptr); }},
        {"db_get VDB_CONSUME in a transaction",
         [&] { return rq.get(&txn, "", "", VDB_CONSUME | VDB_RMW, nullptr, nullptr); }},
        {"db_get VDB_RMW in a transaction",
         [&] { return r.db.get(&txn, "k", "", VDB_RMW, nullptr, nullptr); }},
        {"db_get VDB_RMW", [&] { return r.db.get(nullptr, "k", "", VDB_RMW, nullptr, nullptr); }},
        {"dbc_get VDB_RMW",
         [&] { return cursor.get("", "", VDB_FIRST | VDB_RMW, nullptr, nullptr); }},
        {"db_cursor VDB_WRITECURSOR",
         [&] {
             vdb::Cursor c;
             return r.db.cursor(nullptr, VDB_WRITECURSOR, &c);
         }},
    };
    for (const Write &wr : writes) {
        SCOPED_TRACE(wr.name);
        EXPECT_EQ(EACCES, wr.call());
    }
    EXPECT_EQ(0, txn.commit(0));
    EXPECT_EQ(0, cursor.close());
    // Nothing has been written: the writer sees the one record unchanged, the
    // database under its name and no other.
    std::string key, data;
    vdb::Cursor walk;
    ASSERT_EQ(0, w.db.cursor(nullptr, 0, &walk));
    ASSERT_EQ(0, walk.get("", "", VDB_FIRST, &key, &data));
    EXPECT_EQ("k", key);
    EXPECT_EQ("v", data);
    EXPECT_EQ(VDB_NOTFOUND, walk.get("", "", VDB_NEXT, &key, &data));
    vdb::Db other;
    ASSERT_EQ(0, vdb::Db::create(w.env, 0, &other));
    EXPECT_EQ(ENOENT, other.open("other", "", VDB_BTREE, 0, 0));
    std::vector<uint32_t> stat;
    ASSERT_EQ(0, wq.stat(0, &stat));
    EXPECT_EQ(5u, stat[3]) << "the queue keeps its five records";
}

// The fault: a transaction of a client that may only read took shared
// locks on what it read, and a writer's put of those keys answered
// VDB_LOCK_DEADLOCK until the reader ended it. Its reads go through a
// snapshot instead: they hold nobody up, and they repeat.
TEST(Access, ReadsOfAReadOnlyClientHoldNoWriterUp) {
    Homes homes;
    TestServer server;
    vdb::Connection writer, reader;
    start_writer_reader(homes, &server, &writer, &reader);
    if (::testing::Test::HasFatalFailure()) return;
    Opened w, r;
    open_in(&writer, "h1", VDB_CREATE, &w);
    ASSERT_EQ(0, w.db_status);
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(0, w.db.put(nullptr, k, "old", 0));
    open_in(&reader, "h1", 0, &r);
    ASSERT_EQ(0, r.db_status);
    vdb::Txn txn;
    ASSERT_EQ(0, vdb::Txn::begin(r.env, nullptr, 0, &txn));
    std::string data;
    ASSERT_EQ(0, r.db.get(&txn, "a", "", 0, nullptr, &data));
    vdb::Cursor walk;
    ASSERT_EQ(0, r.db.cursor(&txn, 0, &walk));
    std::string key;
    int walked = 0;
    for (uint32_t op = VDB_FIRST; walk.get("", "", op, &key, &data) == 0; op = VDB_NEXT) walked++;
    EXPECT_EQ(3, walked);
    // The writer changes every key the reader's transaction has read.
    for (const char *k : {"a", "b", "c"}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(0, w.db.put(nullptr, k, "new", 0));
    }
    // The reader's transaction still sees what it saw.
    ASSERT_EQ(0, r.db.get(&txn, "b", "", 0, nullptr, &data));
    EXPECT_EQ("old", data);
    ASSERT_EQ(0, walk.get("", "", VDB_FIRST, &key, &data));
    EXPECT_EQ("old", data);
    EXPECT_EQ(0, walk.close());
    EXPECT_EQ(0, txn.commit(0));
    ASSERT_EQ(0, r.db.get(nullptr, "b", "", 0, nullptr, &data));
    EXPECT_EQ("new", data);
}

TEST(Access, BadRulesStopStartUpAndABadRereadKeepsTheOldRules) {
    Homes homes;
    const std::string rules = homes.file("rules");
    struct Bad {
        const char *text;
        const char *message;
    };
    const Bad bad[] = {
        {"h1 127.0.0.1\n", "line 1: expected three fields"},
        {"# fine\nh1 127.0.0.1 rx\n", "line 2: access must be rw, ro, rw+tls or ro+tls"},
        {"h1 127.0.0.1/33 rw\n", "line 1: not an address"},
        {"h1 ::1/129 rw\n", "line 1: not an address"},
        {"h1 localhost rw\n", "line 1: not an address"},
        {"h1 127.0.0.1,,::1 rw\n", "line 1: not an address"},
        {"h1 *,::1 rw\n", "line 1: \"*\" stands alone"},
        {"\n\nh9 * rw\n", "line 3: no home h9 is registered"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        write_file(rules, b.text);
        std::vector<std::string> args = homes.args();
        args.insert(args.end(), {"--access", rules});
        TestServer server;
        ASSERT_EQ(TestServer::kExited, server.start(args));
        EXPECT_EQ(1, server.exit_status());
        EXPECT_NE(std::string::npos, server.err().find(b.message)) << server.err();
    }
    // A missing file stops start-up as well.
    TestServer missing;
    std::vector<std::string> args = homes.args();
    args.insert(args.end(), {"--access", homes.file("none")});
    ASSERT_EQ(TestServer::kExited, missing.start(args));
    EXPECT_EQ(1, missing.exit_status());

    // Running: a bad reread says why and changes nothing.
    write_file(rules, "h1 127.0.0.1 rw\n");
    args = homes.args();
    args.insert(args.end(), {"--access", rules});
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
    write_file(rules, "h1 127.0.0.2 rw\nh2 127.0.0.1 maybe\n");
    ASSERT_EQ(0, kill(server.pid(), SIGHUP));
    for (int i = 0; i < 500 && server.err().find("line 2") == std::string::npos; i++)
        usleep(10 * 1000);
    EXPECT_NE(std::string::npos,
              server.err().find("line 2: access must be rw, ro, rw+tls or ro+tls"))
        << server.err();
    for (const char *from : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(from);
        vdb::Connection conn;
        int fd = tcp_connect_from(from, "127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        bool old_rules_allow = std::string(from) == "127.0.0.1";
        if (!old_rules_allow) {
            send_all(fd, rpc_record(rpc_call_body(1, DB_SERVERPROG, DB_SERVERVERS, 0, "")));
            EXPECT_TRUE(wait_peer_closed(fd, kCallMs));
            close(fd);
            continue;
        }
        close(fd);
        ASSERT_EQ(0, connect_from(&conn, from, server.port()));
        Opened o;
        open_in(&conn, "h1", VDB_CREATE, &o);
        EXPECT_EQ(0, o.env_status);
        EXPECT_EQ(0, o.db_status);
    }
}

TEST(Owner, HandlesAnswerOnlyTheirOwnerInEveryProcedure) {
    Homes homes;
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(homes.args())) << server.err();
    vdb::Connection a_conn;
    ASSERT_EQ(0, connect_from(&a_conn, "127.0.0.1", server.port()));
    Opened a;
    open_in(&a_conn, "h1", VDB_CREATE, &a);
    ASSERT_EQ(0, a.db_status);
    ASSERT_EQ(0, a.db.put(nullptr, "k", "v", 0));
    vdb::Txn a_txn;
    ASSERT_EQ(0, vdb::Txn::begin(a.env, nullptr, 0, &a_txn));
    vdb::Cursor a_cursor;
    ASSERT_EQ(0, a.db.cursor(nullptr, 0, &a_cursor));
    ASSERT_EQ(0, a_cursor.get("", "", VDB_FIRST, nullptr, nullptr));
    const uint32_t env = static_cast<uint32_t>(a.env.id()), db = static_cast<uint32_t>(a.db.id()),
                   txn = static_cast<uint32_t>(a_txn.id()),
                   cur = static_cast<uint32_t>(a_cursor.id());

    // B, on another address, with handles of its own for the second ID of
    // calls that take two.
    vdb::Connection b_conn;
    ASSERT_EQ(0, connect_from(&b_conn, "127.0.0.2", server.port()));
    Opened b;
    open_in(&b_conn, "h1", VDB_CREATE, &b);
    ASSERT_EQ(0, b.db_status);
    vdb::Cursor b_cursor;
    ASSERT_EQ(0, b.db.cursor(nullptr, 0, &b_cursor));
    const uint32_t b_env = static_cast<uint32_t>(b.env.id()),
                   b_db = static_cast<uint32_t>(b.db.id());
    // A join list entry is an ID's bytes in the client's order.
    const uint32_t b_cur_entry = htonl(static_cast<uint32_t>(b_cursor.id())),
                   a_cur_entry = htonl(cur);
    struct Call {
        uint32_t proc;
        std::vector<uint32_t> words;
    };
    const Call calls[] = {
        {1, {env}},         // env_cachesize
        {2, {env}},         // env_close
        {4, {env}},         // env_flags
        {5, {env}},         // env_open
        {6, {env}},         // env_remove
        {7, {txn}},         // txn_abort
        {8, {env}},         // txn_begin
        {8, {b_env, txn}},  // txn_begin, nested in A's transaction
        {9, {txn}},         // txn_commit
        {10, {db}},
        {11, {db}},
        {12, {db}},      // bt_maxkey, bt_minkey, db_close
        {13, {0, env}},  // db_create
        {14, {db}},
        {14, {b_db, txn}},  // db_del, in A's transaction
        {15, {db}},
        {16, {db}},
        {17, {db}},
        {17, {b_db, txn}},  // extentsize, flags, db_get
        {18, {db}},
        {19, {db}},
        {20, {db}},
        {20, {b_db, txn}},  // h_ffactor, h_nelem, key_range
        {21, {db}},
        {22, {db}},
        {23, {db}},
        {24, {db}},
        {24, {b_db, txn}},  // ..., db_put
        {25, {db}},
        {26, {db}},
        {27, {db}},
        {28, {db}},
        {29, {db}},
        {30, {db}},
        {31, {db}},
        {32, {db}},
        {33, {db}},
        {33, {b_db, txn}},                   // ..., db_cursor
        {34, {db, 1, 4, b_cur_entry, 0}},    // db_join over A's database
        {34, {b_db, 1, 4, a_cur_entry, 0}},  // db_join of A's cursor
        {35, {cur}},
        {36, {cur}},
        {37, {cur}},
        {38, {cur}},
        {39, {cur}},
        {40, {cur}},
    };
    int fd = tcp_connect_from("127.0.0.2", "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    for (const Call &c : calls) {
        SCOPED_TRACE("procedure " + std::to_string(c.proc) + ", last word " +
                     std::to_string(c.words.back()));
        EXPECT_EQ(DB_SRV_BAD_ID, raw_status(fd, c.proc, c.words));
    }
    close(fd);
    // Nothing happened to A's handles: its cursor stays where it stood, its
    // transaction and environment live on.
    std::string key;
    EXPECT_EQ(0, a_cursor.get("", "", VDB_CURRENT, &key, nullptr));
    EXPECT_EQ("k", key);
    EXPECT_EQ(0, a.db.put(&a_txn, "t", "1", 0));
    EXPECT_EQ(0, a_txn.commit(0));
    EXPECT_EQ(0, a_cursor.close());

    // On one address, the uid of AUTH_SYS credentials decides too.
    int same = tcp_connect_from("127.0.0.1", "127.0.0.1", server.port());
    ASSERT_GE(same, 0);
    const std::string uid7 = auth_sys_cred(1, "m", 7, 7, {});
    const std::string uid8 = auth_sys_cred(1, "m", 8, 8, {});
    EXPECT_EQ(0, raw_status(same, 32, {db}));  // db_sync without credentials, like A's calls
    EXPECT_EQ(DB_SRV_BAD_ID, raw_status(same, 32, {db}, uid7));
    vdb::Connection u7;
    ASSERT_EQ(0, connect_from(&u7, "127.0.0.1", server.port(), 7));
    vdb::Env e7;
    ASSERT_EQ(0, vdb::Env::create(&u7, 0, &e7));
    const uint32_t id7 = static_cast<uint32_t>(e7.id());
    EXPECT_EQ(DB_SRV_BAD_ID, raw_status(same, 2, {id7}, uid8));  // env_close
    EXPECT_EQ(DB_SRV_BAD_ID, raw_status(same, 2, {id7}));
    EXPECT_EQ(0, raw_status(same, 2, {id7}, uid7));
    e7.release();
    close(same);
}

TEST(Owner, SharedHandlesLetAnyClientUseAnyHandle) {
    Homes homes;
    std::vector<std::string> args = homes.args();
    args.push_back("--shared-handles");
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
    vdb::Connection a_conn, b_conn;
    ASSERT_EQ(0, connect_from(&a_conn, "127.0.0.1", server.port()));
    ASSERT_EQ(0, connect_from(&b_conn, "::1", server.port()));
    Opened a;
    open_in(&a_conn, "h1", VDB_CREATE, &a);
    ASSERT_EQ(0, a.db_status);
    vdb::Db theirs = vdb::Db::adopt(&b_conn, a.db.id());
    EXPECT_EQ(0, theirs.put(nullptr, "k", "from b", 0));
    std::string data;
    EXPECT_EQ(0, a.db.get(nullptr, "k", "", 0, nullptr, &data));
    EXPECT_EQ("from b", data);
    theirs.release();
}

TEST(Ids, ARestartGivesIdsAboveEveryIdOfTheRunBefore) {
    Homes homes;
    TestServer server;
    const time_t before = time(nullptr);
    ASSERT_EQ(TestServer::kReady, server.start(homes.args())) << server.err();
    int highest = 0;
    {
        vdb::Connection conn;
        ASSERT_EQ(0, connect_from(&conn, "127.0.0.1", server.port()));
        // A fresh server on fresh homes starts at the clock.
        vdb::Env first;
        ASSERT_EQ(0, vdb::Env::create(&conn, 0, &first));
        EXPECT_GE(first.id(), before);
        EXPECT_LE(first.id(), time(nullptr));
        // Many more IDs than seconds pass, so the run gets ahead of the clock.
        std::vector<vdb::Env> envs(5000);
        for (vdb::Env &e : envs) ASSERT_EQ(0, vdb::Env::create(&conn, 0, &e));
        highest = envs.back().id();
        EXPECT_GT(highest, time(nullptr) + 1000);
        server.stop();
        for (vdb::Env &e : envs) e.release();
        first.release();
    }
    ASSERT_EQ(TestServer::kReady, server.start(homes.args())) << server.err();
    vdb::Connection conn;
    ASSERT_EQ(0, connect_from(&conn, "127.0.0.1", server.port()));
    vdb::Env env;
    ASSERT_EQ(0, vdb::Env::create(&conn, 0, &env));
    EXPECT_GT(env.id(), highest);
}

TEST(Ids, AReservationThatCannotBeReadStopsStartUp) {
    Homes homes;
    write_file(homes.file("h2") + "/varnholt_db_svc.ids", "not a number\n");
    TestServer server;
    ASSERT_EQ(TestServer::kExited, server.start(homes.args()));
    EXPECT_EQ(1, server.exit_status());
    EXPECT_NE(std::string::npos, server.err().find("h2/varnholt_db_svc.ids: Invalid argument"))
        << server.err();
}

// The TCP port that the port mapper gives for the program over netid
// (tcp or tcp6); 0 when none.
unsigned short port_for(const char *netid, const char *host) {
    struct netconfig *nconf = getnetconfigent(netid);
    if (nconf == nullptr) return 0;
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    struct netbuf where = {sizeof addr, sizeof addr, &addr};
    bool_t found = rpcb_getaddr(DB_SERVERPROG, DB_SERVERVERS, nconf, &where, host);
    freenetconfigent(nconf);
    if (!found) return 0;
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in *>(&addr)->sin_port);
}

// Whether a connection from from to to:port answers a null call.
bool served_at(const std::string &from, const std::string &to, unsigned short port) {
    int fd = tcp_connect_from(from, to, port);
    if (fd < 0) return false;
    std::string reply;
    bool ok = send_all(fd, rpc_record(rpc_call_body(7, DB_SERVERPROG, DB_SERVERVERS, 0, ""))) &&
              read_record(fd, &reply, kCallMs);
    close(fd);
    return ok;
}

TEST(Listen, EveryAddressByDefaultOrOnlyThoseGiven) {
    struct Case {
        std::vector<std::string> args;
        bool v4_1, v4_2, v6;  // served at 127.0.0.1, 127.0.0.2, ::1
        bool tcp6;            // registered for tcp6
    };
    const Case cases[] = {
        {{}, true, true, true, true},
        {{"--listen", "127.0.0.2"}, false, true, false, false},
        {{"--listen", "::1", "--listen", "127.0.0.1"}, true, false, true, true},
    };
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        TestServer server;
        ASSERT_EQ(TestServer::kReady, server.start(c.args)) << server.err();
        EXPECT_EQ(c.v4_1, served_at("127.0.0.1", "127.0.0.1", server.port()));
        EXPECT_EQ(c.v4_2, served_at("127.0.0.2", "127.0.0.2", server.port()));
        EXPECT_EQ(c.v6, served_at("::1", "::1", server.port()));
        EXPECT_EQ(c.tcp6 ? server.port() : 0, port_for("tcp6", "::1"));
    }
    TestServer bad;
    ASSERT_EQ(TestServer::kExited, bad.start({"--listen", "localhost"}));
    EXPECT_EQ(1, bad.exit_status());
    EXPECT_NE(std::string::npos, bad.err().find("--listen localhost")) << bad.err();
}

TEST(Options, HelpListsEveryLongOption) {
    TestServer server;
    ASSERT_EQ(TestServer::kExited, server.start({"--help"}));
    EXPECT_EQ(0, server.exit_status());
    for (const char *option :
         {"--access", "--listen", "--shared-handles", "--max-connections-per-peer",
          "--end-on-disconnect", "--etcd", "--advertise", "--etcd-ttl", "--standby", "--help",
          "-h home", "-L logfile"}) {
        EXPECT_NE(std::string::npos, server.out().find(option)) << option << server.out();
    }
    // An unknown long option is refused like an unknown letter.
    ASSERT_EQ(TestServer::kExited, server.start({"--no-such-option"}));
    EXPECT_EQ(1, server.exit_status());
    EXPECT_NE(std::string::npos, server.err().find("usage: ")) << server.err();
}

// How many descriptors the server may still open once it holds open_now.
void limit_descriptors(pid_t pid, int open_now, int room, struct rlimit *old) {
    ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, nullptr, old));
    struct rlimit tight = {static_cast<rlim_t>(open_now + room), old->rlim_max};
    ASSERT_EQ(0, prlimit(pid, RLIMIT_NOFILE, &tight, nullptr));
}

// Whether a connection from from answers a null call.
bool served_from(const std::string &from, unsigned short port) {
    return served_at(from, server_for(from), port);
}

TEST(Connections, OnePeerHoldingEveryDescriptorLocksNobodyOut) {
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({})) << server.err();
    const int open_now = server.fd_count();
    struct rlimit old;
    limit_descriptors(server.pid(), open_now, 20, &old);
    std::vector<int> greedy;
    std::string reply;
    for (int i = 0; i < 20; i++) {
        int fd = tcp_connect_from("127.0.0.1", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            send_all(fd, rpc_record(rpc_call_body(i, DB_SERVERPROG, DB_SERVERVERS, 0, ""))));
        ASSERT_TRUE(read_record(fd, &reply, kCallMs)) << i;
        greedy.push_back(fd);
    }
    // The newcomer sees its connection closed, within a second.
    int newcomer = tcp_connect_from("127.0.0.2", "127.0.0.1", server.port());
    ASSERT_GE(newcomer, 0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_TRUE(wait_peer_closed(newcomer, 1000));
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (!vdb_test::kSanitized) {
        EXPECT_LT((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 1000);
    }
    close(newcomer);
    // Once the greedy peer lets one go, the next newcomer is served. (The
    // server may take a newcomer ahead of seeing the close, so a refused one
    // tries again.)
    close(greedy.back());
    greedy.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        served = served_from("127.0.0.2", server.port());
        if (!served) usleep(20 * 1000);
    }
    EXPECT_TRUE(served);
    ASSERT_EQ(0, prlimit(server.pid(), RLIMIT_NOFILE, &old, nullptr));
    for (int fd : greedy) close(fd);
}

TEST(Connections, APeerBeyondItsCapIsClosedAtAccept) {
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"--max-connections-per-peer", "3"}))
        << server.err();
    std::vector<int> held;
    std::string reply;
    for (int i = 0; i < 3; i++) {
        int fd = tcp_connect_from("127.0.0.1", "127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            send_all(fd, rpc_record(rpc_call_body(i, DB_SERVERPROG, DB_SERVERVERS, 0, ""))));
        ASSERT_TRUE(read_record(fd, &reply, kCallMs)) << i;
        held.push_back(fd);
    }
    int fourth = tcp_connect_from("127.0.0.1", "127.0.0.1", server.port());
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(wait_peer_closed(fourth, kCallMs));
    close(fourth);
    // Other peers are not counted against it.
    EXPECT_TRUE(served_from("127.0.0.2", server.port()));
    EXPECT_TRUE(served_from("::1", server.port()));
    close(held.back());
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        served = served_from("127.0.0.1", server.port());
        if (!served) usleep(20 * 1000);
    }
    EXPECT_TRUE(served);
    for (int fd : held) close(fd);
}

// A connection from from, answered once and held open; -1 when the server
// closed it instead.
int held_from(const std::string &from, unsigned short port) {
    int fd = tcp_connect_from(from, server_for(from), port);
    std::string reply;
    if (fd >= 0 &&
        send_all(fd, rpc_record(rpc_call_body(1, DB_SERVERPROG, DB_SERVERVERS, 0, ""))) &&
        read_record(fd, &reply, kCallMs))
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The fault: the cap was per address only, so six loopback addresses, or
// 66 addresses of one IPv6 /64, took every descriptor. A network's
// addresses are counted together: a /24, a /64, and every loopback address
// as one.
TEST(Connections, ANetworkBeyondItsCapIsClosedAtAccept) {
    if (getenv("VDB_ISOLATED") == nullptr) GTEST_SKIP() << "adds addresses to lo: isolated only";
    for (const char *a : {"10.1.1.1", "10.1.1.2", "10.1.1.3", "10.1.2.1"})
        ASSERT_EQ(
            0,
            system(("ip addr add " + std::string(a) + "/32 dev lo 2>/dev/null || true").c_str()));
    ASSERT_EQ(0, system("ip -6 addr add fd00:1:1:1::1/128 dev lo nodad 2>/dev/null; "
                        "ip -6 addr add fd00:1:1:1::2/128 dev lo nodad 2>/dev/null; "
                        "ip -6 addr add fd00:1:1:1::3/128 dev lo nodad 2>/dev/null; "
                        "ip -6 addr add fd00:1:1:2::1/128 dev lo nodad 2>/dev/null; true"));
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start({"--max-connections-per-prefix", "2"}))
        << server.err();
    struct Case {
        const char *from;
        bool served;
    };
    const Case cases[] = {
        {"10.1.1.1", true},       {"10.1.1.2", true},
        {"10.1.1.3", false},      {"10.1.2.1", true},
        {"fd00:1:1:1::1", true},  {"fd00:1:1:1::2", true},
        {"fd00:1:1:1::3", false}, {"fd00:1:1:2::1", true},
        {"127.0.0.1", true},      {"::1", true},
        {"127.0.0.2", false},
    };
    std::vector<int> held;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        int fd = held_from(c.from, server.port());
        EXPECT_EQ(c.served, fd >= 0);
        if (fd >= 0) held.push_back(fd);
    }
    // A connection let go makes room in its network.
    close(held.front());
    held.erase(held.begin());
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; attempt++) {
        int fd = held_from("10.1.1.3", server.port());
        served = fd >= 0;
        if (served)
            held.push_back(fd);
        else
            usleep(20 * 1000);
    }
    EXPECT_TRUE(served);
    for (int fd : held) close(fd);
}

TEST(Disconnect, AVanishedClientsTransactionEndsWithItsConnectionWhenAsked) {
    for (bool end : {true, false}) {
        SCOPED_TRACE(end ? "--end-on-disconnect" : "without the option");
        Homes homes;
        std::vector<std::string> args = homes.args();
        if (end) args.push_back("--end-on-disconnect");
        TestServer server;
        ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
        // A client process that is killed inside a transaction, holding a
        // written key and a cursor.
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            close(ready[0]);
            vdb::Connection gone;
            Opened o;
            vdb::Txn txn;
            vdb::Cursor cursor;
            bool ok = connect_from(&gone, "127.0.0.1", server.port()) == 0;
            if (ok) open_in(&gone, "h1", VDB_CREATE, &o);
            ok = ok && o.db_status == 0 && vdb::Txn::begin(o.env, nullptr, 0, &txn) == 0 &&
                 o.db.put(&txn, "k", "locked", 0) == 0 && o.db.cursor(&txn, 0, &cursor) == 0;
            char byte = ok ? 'y' : 'n';
            (void)!write(ready[1], &byte, 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(1, read(ready[0], &byte, 1));
        close(ready[0]);
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        ASSERT_EQ('y', byte);
        vdb::Connection next;
        ASSERT_EQ(0, connect_from(&next, "127.0.0.1", server.port()));
        Opened o;
        open_in(&next, "h1", VDB_CREATE, &o);
        ASSERT_EQ(0, o.db_status);
        int status = VDB_LOCK_DEADLOCK;
        struct timespec t0, now;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        long waited = 0;
        while (waited < 1000) {
            status = o.db.put(nullptr, "k", "mine", 0);
            if (status != VDB_LOCK_DEADLOCK) break;
            usleep(20 * 1000);
            clock_gettime(CLOCK_MONOTONIC, &now);
            waited = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        }
        EXPECT_EQ(end ? 0 : VDB_LOCK_DEADLOCK, status);
    }
}

}  // namespace
}  // namespace vdb_test
