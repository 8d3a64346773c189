// Who a client is, proven, from outside: the RPC-with-TLS probe byte for
// byte and a whole session inside TLS, --tls-required refusing calls in the
// clear, client certificates of another CA refused, the certificates reread
// on SIGHUP, the local socket (registered under the netid local, its AUTH_SYS
// checked against the kernel's uid), cert: and uid: rules with another user
// by setpriv, handles of one verified identity refused to another on the
// same address, and vdb --tls giving an impostor registered under the
// program nothing but the probe. Certificates are made by the test
// (test_certs.h).
#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_server.h"
#include "raw_rpc.h"
#include "test_certs.h"
#include "test_server.h"
#include "vdb.h"
#include "vdb_client.h"
#include "vdb_rpc.h"
#include "vdb_transport.h"

namespace vdb_test {
namespace {

constexpr unsigned kCallMs = 5000;
constexpr uint32_t kAuthTls = 7;
const uint32_t kOpenFlags =
    VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN;
constexpr uid_t kNobody = 65534;

// One directory for the certificates, the homes h1 and h2, the local
// socket and the rules; all of it reachable by another user (the local
// socket must be).
class Workspace {
  public:
    Workspace() {
        chmod(dir_.path().c_str(), 0755);
        why_ = make_test_certs(dir_.path());
        for (const char *h : {"h1", "h2"}) mkdir(dir_.file(h).c_str(), 0755);
    }
    const std::string &why() const { return why_; }
    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string sock() const { return dir_.file("rpc.sock"); }
    // The server's arguments: both homes, the local socket, TLS with the CA.
    std::vector<std::string> args() const {
        return {"-h",         file("h1"),
                "-h",         file("h2"),
                "--local",    sock(),
                "--tls-cert", file("server.pem"),
                "--tls-key",  file("server.key"),
                "--tls-ca",   file("ca.pem")};
    }
    // TLS with the test CA and, when who is given, that client's certificate.
    vdb::TransportOptions tls(const std::string &who = "") const {
        vdb::TransportOptions o;
        o.local_path = "none";
        o.tls = true;
        o.tls_ca = file("ca.pem");
        if (!who.empty()) {
            o.tls_cert = file(who + ".pem");
            o.tls_key = file(who + ".key");
        }
        return o;
    }

  private:
    TempDir dir_;
    std::string why_;
};

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An environment in home and database "d" in it over conn; the statuses of
// env_open and of a creating db_open.
struct Opened {
    vdb::Env env;
    vdb::Db db;
    int env_status = -1;
    int db_status = -1;
};

void open_in(vdb::Connection *conn, const std::string &home, Opened *o) {
    ASSERT_EQ(0, vdb::Env::create(conn, 0, &o->env));
    o->env_status = o->env.open(home, kOpenFlags, 0);
    if (o->env_status != 0) return;
    ASSERT_EQ(0, vdb::Db::create(o->env, 0, &o->db));
    o->db_status = o->db.open("d", "", VDB_BTREE, VDB_CREATE, 0);
}

uint32_t word(const std::string &body, size_t i) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.data()) + 4 * i;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The reply body to a null call with credential flavor cred (an empty
// body, or bytes) on fd; "" when none came.
std::string null_reply(int fd, uint32_t xid, uint32_t cred, const std::string &bytes = "") {
    std::string reply;
    if (!send_all(fd, rpc_record(rpc_call_body_auth(xid, 2, DB_SERVERPROG, DB_SERVERVERS, 0, cred,
                                                    bytes, AUTH_NONE, "", ""))) ||
        !read_record(fd, &reply, kCallMs))
        return "";
    return reply;
}

// The words of a call refused for its authentication: xid, REPLY,
// MSG_DENIED, AUTH_ERROR, why.
std::vector<uint32_t> denied(uint32_t xid, uint32_t why) {
    return {xid, REPLY, MSG_DENIED, AUTH_ERROR, why};
}

std::vector<uint32_t> words_of(const std::string &body) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 4 <= body.size(); i += 4) w.push_back(word(body, i / 4));
    return w;
}

int local_connect(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs the vdb tool with args as uid (-1: as we are), its output and error
// in *out; its exit status.
int run_vdb(const std::string &args, std::string *out, long uid = -1) {
    std::string cmd = uid < 0 ? std::string(VDB_TOOL_BIN)
                              : "setpriv --reuid=" + std::to_string(uid) +
                                    " --regid=" + std::to_string(uid) + " --clear-groups " +
                                    VDB_TOOL_BIN;
    cmd += " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Identity, TheProbeThenAWholeSessionInsideTls) {
    Workspace setup;
    ASSERT_EQ("", setup.why());
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(setup.args())) << server.err();

    // The probe, byte for byte: accepted, AUTH_NONE verifier "STARTTLS",
    // SUCCESS and no results.
    int fd = tcp_connect_local(server.port());
    ASSERT_GE(fd, 0);
    std::string reply = null_reply(fd, 77, kAuthTls);
    EXPECT_EQ(hex(xdr_uint(77) + xdr_uint(REPLY) + xdr_uint(MSG_ACCEPTED) + xdr_uint(AUTH_NONE) +
                  xdr_opaque("STARTTLS") + xdr_uint(SUCCESS)),
              hex(reply));
    // Plaintext after the probe is no TLS client: the server hangs up.
    send_all(fd, rpc_record(rpc_call_body(78, DB_SERVERPROG, DB_SERVERVERS, 0, "")));
    EXPECT_TRUE(wait_peer_closed(fd, kCallMs));
    close(fd);

    // A whole session inside TLS, beside a plain one (TLS is offered, not
    // required).
    vdb::Connection tls, plain;
    ASSERT_EQ(0, vdb::transport_connect(&tls, "127.0.0.1", setup.tls(), kCallMs))
        << tls.last_error();
    ASSERT_EQ(0, plain.connect("127.0.0.1", kCallMs));
    EXPECT_EQ(RPC_SUCCESS, plain.call_null());
    Opened o;
    open_in(&tls, "h1", &o);
    ASSERT_EQ(0, o.db_status);
    std::string big(200000, 'x');  // many TLS records in each direction
    ASSERT_EQ(0, o.db.put(nullptr, "k", big, 0));
    std::string data;
    ASSERT_EQ(0, o.db.get(nullptr, "k", "", 0, nullptr, &data));
    EXPECT_EQ(big, data);
    // The host name is checked too: the certificate names localhost.
    vdb::Connection named;
    EXPECT_EQ(0, vdb::transport_connect(&named, "localhost", setup.tls(), kCallMs))
        << named.last_error();

    // ... and 127.0.0.2, which reaches the same server, is not among them.
    vdb::Connection unnamed;
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR,
              vdb::transport_connect(&unnamed, "127.0.0.2", setup.tls(), kCallMs));
    EXPECT_NE(std::string::npos, unnamed.last_error().find("does not verify"))
        << unnamed.last_error();

    // The client refuses a server whose certificate does not chain to its CA.
    vdb::TransportOptions wrong_ca = setup.tls();
    wrong_ca.tls_ca = setup.file("ca2.pem");
    vdb::Connection refused;
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR,
              vdb::transport_connect(&refused, "127.0.0.1", wrong_ca, kCallMs));
    EXPECT_EQ(RPC_AUTHERROR, refused.last_stat());
    EXPECT_NE(std::string::npos, refused.last_error().find("does not verify"))
        << refused.last_error();

    // The server refuses a client certificate of another CA: in TLS 1.3 the
    // client learns it at its first read at the latest.
    vdb::Connection mallory;
    if (vdb::transport_connect(&mallory, "127.0.0.1", setup.tls("mallory"), kCallMs) == 0) {
        EXPECT_NE(RPC_SUCCESS, mallory.call_null());
    }

    // SIGHUP rereads the certificate files: new sessions get the new one,
    // the session in TLS goes on.
    ASSERT_EQ(0, rename(setup.file("server2.pem").c_str(), setup.file("server.pem").c_str()));
    ASSERT_EQ(0, rename(setup.file("server2.key").c_str(), setup.file("server.key").c_str()));
    ASSERT_EQ(0, kill(server.pid(), SIGHUP));
    vdb::TransportOptions new_ca = setup.tls();
    new_ca.tls_ca = setup.file("ca2.pem");
    vdb::Connection after;
    int connected = -1;
    for (int i = 0; i < 100 && connected != 0; i++) {
        connected = vdb::transport_connect(&after, "127.0.0.1", new_ca, kCallMs);
        if (connected != 0) sleep_ms(20);
    }
    EXPECT_EQ(0, connected) << after.last_error();
    EXPECT_EQ(0, o.db.get(nullptr, "k", "", 0, nullptr, &data));
}

TEST(Identity, TlsRequiredRefusesCallsInTheClearButNotOnTheLocalSocket) {
    Workspace setup;
    ASSERT_EQ("", setup.why());
    std::vector<std::string> args = setup.args();
    args.push_back("--tls-required");
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
    int fd = tcp_connect_local(server.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(denied(5, AUTH_TOOWEAK), words_of(null_reply(fd, 5, AUTH_NONE)));
    EXPECT_EQ(denied(6, AUTH_TOOWEAK),
              words_of(null_reply(fd, 6, AUTH_SYS, auth_sys_cred(1, "m", 0, 0, {}))));
    close(fd);
    vdb::Connection plain;
    ASSERT_EQ(0, plain.connect("127.0.0.1", kCallMs));
    EXPECT_EQ(RPC_AUTHERROR, plain.call_null());
    vdb::Connection tls, local;
    ASSERT_EQ(0, vdb::transport_connect(&tls, "127.0.0.1", setup.tls(), kCallMs))
        << tls.last_error();
    EXPECT_EQ(RPC_SUCCESS, tls.call_null());
    ASSERT_EQ(0, vdb::transport_connect(&local, "unix:" + setup.sock(), {}, kCallMs))
        << local.last_error();
    EXPECT_EQ(RPC_SUCCESS, local.call_null());
    // A second server sees this one through its answer in the clear.
    TestServer second;
    ASSERT_EQ(TestServer::kExited, second.start({"-h", setup.file("h2"), "--local", "none"}));
    EXPECT_NE(std::string::npos, second.err().find("already running")) << second.err();
}

TEST(Identity, TheLocalSocketKnowsItsClientsByTheKernel) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user by setpriv or setuid";
    Workspace setup;
    ASSERT_EQ("", setup.why());
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(setup.args())) << server.err();
    // Registered under the netid local: the RPC library's own client finds
    // it through the port mapper (clnt_create takes no netid, only nettypes,
    // of which none means local alone).
    struct netconfig *nconf = getnetconfigent("local");
    ASSERT_NE(nullptr, nconf);
    CLIENT *client = clnt_tp_create("localhost", DB_SERVERPROG, DB_SERVERVERS, nconf);
    freenetconfigent(nconf);
    ASSERT_NE(nullptr, client) << clnt_spcreateerror("local");
    struct timeval tv = {5, 0};
    EXPECT_EQ(RPC_SUCCESS, clnt_call(client, NULLPROC, vdb::as_xdrproc(&xdr_void), nullptr,
                                     vdb::as_xdrproc(&xdr_void), nullptr, tv));
    clnt_destroy(client);
    struct stat st;
    ASSERT_EQ(0, lstat(setup.sock().c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    // AUTH_SYS must tell the kernel's uid; the probe is no business of it.
    int fd = local_connect(setup.sock());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(denied(1, AUTH_BADCRED),
              words_of(null_reply(fd, 1, AUTH_SYS, auth_sys_cred(1, "m", 1000, 1000, {}))));
    std::vector<uint32_t> own =
        words_of(null_reply(fd, 2, AUTH_SYS, auth_sys_cred(1, "m", 0, 0, {})));
    ASSERT_GE(own.size(), 3u);
    EXPECT_EQ(MSG_ACCEPTED, own[2]);
    std::vector<uint32_t> probe = words_of(null_reply(fd, 3, kAuthTls));
    ASSERT_GE(probe.size(), 4u);
    EXPECT_EQ(MSG_DENIED, probe[2]);
    close(fd);
    // The client checks who listens: a socket of nobody's is no server of
    // ours, unless nobody's uid is named.
    const std::string theirs = setup.file("nobody");
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, chown(theirs.c_str(), kNobody, kNobody));
    const std::string fake = theirs + "/fake.sock";
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", fake.c_str());
        if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0)
            _exit(3);
        pause();
        _exit(0);
    }
    for (int i = 0; i < 500 && lstat(fake.c_str(), &st) != 0; i++) sleep_ms(10);
    vdb::Connection to_fake;
    EXPECT_EQ(VDB_CLIENT_RPC_ERROR, vdb::transport_connect(&to_fake, "unix:" + fake, {}, kCallMs));
    EXPECT_NE(std::string::npos, to_fake.last_error().find("runs as uid 65534"))
        << to_fake.last_error();
    vdb::TransportOptions named;
    named.server_uid = kNobody;
    EXPECT_EQ(0, vdb::transport_connect(&to_fake, "unix:" + fake, named, kCallMs))
        << to_fake.last_error();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // A clean stop takes the socket away.
    ASSERT_TRUE(server.signal_and_wait(SIGTERM, 15000));
    EXPECT_NE(0, lstat(setup.sock().c_str(), &st));
}

TEST(Identity, CertAndUidRulesAllowAndRefuseAsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user by setpriv or setuid";
    Workspace setup;
    ASSERT_EQ("", setup.why());
    write_file(setup.file("rules"),
               "h1  cert:alice.example,user:root  rw\n"
               "h1  cert:bob,uid:65534            ro\n"
               "h2  127.0.0.1                     rw+tls\n"
               "h2  127.0.0.1,group:nogroup       ro\n");
    std::vector<std::string> args = setup.args();
    args.insert(args.end(), {"--access", setup.file("rules")});
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(args)) << server.err();
    struct Case {
        const char
            *who;  // a certificate; "-": TCP in the clear; "local": uid 0 on the local socket
        const char *home;
        int open;
        int write;
    };
    const Case cases[] = {
        {"alice", "h1", 0, 0},
        {"bob", "h1", 0, EACCES},         // its common name, as it has no SAN
        {"", "h1", DB_SRV_BAD_HOME, 0},   // TLS without a certificate
        {"-", "h1", DB_SRV_BAD_HOME, 0},  // TCP in the clear, whatever it claims
        {"local", "h1", 0, 0},
        {"", "h2", 0, 0},        // rw+tls
        {"-", "h2", 0, EACCES},  // the same address in the clear
        {"local", "h2", DB_SRV_BAD_HOME, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.who) + " " + c.home);
        vdb::Connection conn;
        std::string who = c.who;
        int ret = who == "-" ? conn.connect("127.0.0.1", kCallMs)
                  : who == "local"
                      ? vdb::transport_connect(&conn, "unix:" + setup.sock(), {}, kCallMs)
                      : vdb::transport_connect(&conn, "127.0.0.1", setup.tls(who), kCallMs);
        ASSERT_EQ(0, ret) << conn.last_error();
        Opened o;
        open_in(&conn, c.home, &o);
        EXPECT_EQ(c.open, o.env_status);
        if (o.env_status == 0) {
            EXPECT_EQ(c.write, o.db_status);
        }
    }
    // Another user on the local socket, by setpriv: nobody reads h1, and
    // cannot write there.
    std::string out;
    const std::string target = "-H unix:" + setup.sock() + " -h h1 d ";
    ASSERT_EQ(0, run_vdb("--create " + target + "put k v", &out)) << out;
    EXPECT_EQ(0, run_vdb(target + "get k", &out, kNobody)) << out;
    EXPECT_EQ("v\n", out);
    EXPECT_EQ(1, run_vdb(target + "put k w", &out, kNobody)) << out;
    EXPECT_NE(std::string::npos, out.find(": 13: ")) << out;
    // h2 is nobody's by its group (setpriv gives it nogroup): read-only.
    const std::string h2 = "-H unix:" + setup.sock() + " -h h2 --create d put k v";
    EXPECT_EQ(1, run_vdb(h2, &out, kNobody)) << out;
    EXPECT_NE(std::string::npos, out.find(": 13: ")) << out;
}

TEST(Identity, HandlesOfOneVerifiedIdentityAnswerNoOther) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user by setpriv or setuid";
    Workspace setup;
    ASSERT_EQ("", setup.why());
    TestServer server;
    ASSERT_EQ(TestServer::kReady, server.start(setup.args())) << server.err();
    vdb::Connection alice, bob, plain;
    ASSERT_EQ(0, vdb::transport_connect(&alice, "127.0.0.1", setup.tls("alice"), kCallMs))
        << alice.last_error();
    ASSERT_EQ(0, vdb::transport_connect(&bob, "127.0.0.1", setup.tls("bob"), kCallMs));
    ASSERT_EQ(0, plain.connect("127.0.0.1", kCallMs));
    Opened a;
    open_in(&alice, "h1", &a);
    ASSERT_EQ(0, a.db_status);
    ASSERT_EQ(0, a.db.put(nullptr, "k", "v", 0));
    std::string data;
    // Same address, other identities: bob's certificate, a client in the clear.
    for (vdb::Connection *other : {&bob, &plain}) {
        vdb::Db theirs = vdb::Db::adopt(other, a.db.id());
        EXPECT_EQ(DB_SRV_BAD_ID, theirs.get(nullptr, "k", "", 0, nullptr, &data));
    }
    // Alice again, on a connection of her own: her handle answers her.
    vdb::Connection again;
    ASSERT_EQ(0, vdb::transport_connect(&again, "127.0.0.1", setup.tls("alice"), kCallMs));
    vdb::Db mine = vdb::Db::adopt(&again, a.db.id());
    EXPECT_EQ(0, mine.get(nullptr, "k", "", 0, nullptr, &data));
    // On the local socket: root's handle does not answer nobody.
    vdb::Connection root_local;
    ASSERT_EQ(0, vdb::transport_connect(&root_local, "unix:" + setup.sock(), {}, kCallMs));
    Opened r;
    open_in(&root_local, "h2", &r);
    ASSERT_EQ(0, r.db_status);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        vdb::Connection conn;
        if (vdb::transport_connect(&conn, "unix:" + setup.sock(), {}, kCallMs) != 0) _exit(3);
        std::string got;
        vdb::Db theirs = vdb::Db::adopt(&conn, r.db.id());
        _exit(theirs.get(nullptr, "k", "", 0, nullptr, &got) == DB_SRV_BAD_ID ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Identity, VdbWithTlsGivesAnImpostorNothingButTheProbe) {
    Workspace setup;
    ASSERT_EQ("", setup.why());
    // The impostor: registered under the program, it answers the probe as a
    // server would, then takes whatever comes.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<struct sockaddr *>(&addr), len));
    ASSERT_EQ(0, listen(lfd, 4));
    ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<struct sockaddr *>(&addr), &len));
    ASSERT_TRUE(pmap_set(DB_SERVERPROG, DB_SERVERVERS, IPPROTO_TCP, ntohs(addr.sin_port)));
    std::string probe, after;
    std::thread impostor([&] {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        if (read_record(fd, &probe, kCallMs) && probe.size() >= 40)
            send_all(
                fd, rpc_record(xdr_uint(word(probe, 0)) + xdr_uint(REPLY) + xdr_uint(MSG_ACCEPTED) +
                               xdr_uint(AUTH_NONE) + xdr_opaque("STARTTLS") + xdr_uint(SUCCESS)));
        char buf[4096];
        ssize_t n;
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // What the client sends after the answer, until it gives up on us.
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            after.append(buf, static_cast<size_t>(n));
            // A ServerHello never comes: once the ClientHello is in, hang up.
            if (after.size() >= 5) break;
        }
        close(fd);
    });
    std::string out;
    int rc = run_vdb("--local none --tls --tls-ca " + setup.file("ca.pem") +
                         " -H 127.0.0.1 --create payroll.db put alice SALARY-120000",
                     &out);
    impostor.join();
    close(lfd);
    pmap_unset(DB_SERVERPROG, DB_SERVERVERS);
    EXPECT_EQ(1, rc) << out;
    ASSERT_GE(probe.size(), 40u);
    EXPECT_EQ(kAuthTls, word(probe, 6));  // the credential's flavor
    EXPECT_EQ(0u, word(probe, 5));        // the null procedure
    // What follows the probe is TLS (a handshake record), and nothing of
    // the command is anywhere in what the impostor got.
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(0x16, after[0]);
    for (const char *secret : {"SALARY", "payroll", "alice"}) {
        EXPECT_EQ(std::string::npos, probe.find(secret));
        EXPECT_EQ(std::string::npos, after.find(secret));
    }
}

}  // namespace
}  // namespace vdb_test
