// The server's answers byte for byte, call header by call header: the null
// call, served calls, every accept status that the service gives itself,
// the credentials it accepts and those it rejects, and the messages that
// end a connection instead of an answer. Each case runs on a connection of
// its own; a connection that answered must answer a null call after it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "raw_rpc.h"
#include "running_server.h"
#include "vdb_rpc.h"

namespace vdb_test {
namespace {

using WireReplies = RunningServer;

const uint32_t kProg = DB_SERVERPROG;
// Not a hex string, so no reply can match it by chance. A case that wants it passes when no record
// comes back.
constexpr const char *kClosed = "closed";
// MSG_DENIED, RPC_MISMATCH, lowest and highest RPC version served: 2 and 2.
constexpr const char *kRpcMismatch = "00001234 00000001 00000001 00000000 00000002 00000002";

// Gives program, version and procedure freely so that cases can miss each in turn, such as kProg +
// 1 for a program not served. The args go in as raw bytes, which lets a case send "ab", too short
// for the one word env_create decodes, and get accept status 4.
std::string call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args) {
    // The fixed xid 0x1234 is why every expected reply starts with 00001234.
    return rpc_record(rpc_call_body(0x1234, prog, vers, proc, args));
}

// Varies the RPC version and the two auth fields while program and version stay at kProg and 1, so
// whatever differs in the reply comes from the header. A case that needs a bad credential and
// another program together has to call rpc_call_body_auth itself.
std::string call_auth(uint32_t rpc_vers, uint32_t proc, uint32_t cred_flavor,
                      const std::string &cred, uint32_t verf_flavor, const std::string &verf,
                      const std::string &args = "") {
    return rpc_record(rpc_call_body_auth(0x1234, rpc_vers, kProg, 1, proc, cred_flavor, cred,
                                         verf_flavor, verf, args));
}

// Only the machine name and the number of groups vary, because those are the two limits probed:
// 255 bytes and 16 groups pass, 256 and 17 are rejected.
std::string sys_cred(const std::string &machine, size_t groups) {
    // Names of 255 and 256 bytes both pad to 256, so with no groups both credentials encode to 276
    // bytes. The rejection of the second therefore comes from the name's length and not from the
    // credential's size.
    return auth_sys_cred(77, machine, 1000, 100, std::vector<uint32_t>(groups, 5));
}

// A header whose opaque at offset claims length bytes (more than may be).
std::string oversized_auth(bool in_verifier) {
    // RPC allows at most 400 bytes in an auth body, so 401 is the smallest length over it. The 404
    // bytes that follow are 401 rounded up to a multiple of four, so the record is complete and
    // only the claimed length is wrong.
    std::string big = xdr_uint(401) + std::string(404, 'a');
    // The words are xid, CALL (0), RPC version 2, program, version 1, procedure 0 and credential
    // flavor 1 (AUTH_SYS). The credential's length must come next.
    std::string body = xdr_uint(0x1234) + xdr_uint(0) + xdr_uint(2) + xdr_uint(kProg) +
                       xdr_uint(1) + xdr_uint(0) + xdr_uint(1);
    // With in_verifier the credential is an empty AUTH_SYS one, which alone would earn an auth
    // error. The expected close shows that the whole header is decoded before the credential is
    // judged.
    body += in_verifier ? xdr_opaque("") + xdr_uint(0) + big : big + xdr_uint(0) + xdr_opaque("");
    return rpc_record(body);
}

// An accepted reply is the xid, REPLY (1), MSG_ACCEPTED (0), the verifier
// (flavor, length, bytes), the accept status and the results; a rejected
// one the xid, REPLY, MSG_DENIED (1), AUTH_ERROR (1) and the auth status.
TEST_F(WireReplies, AnswersAreUnchangedByteForByte) {
    struct Case {
        const char *name;
        std::string record;
        const char *want;  // the reply in hex, or kClosed
    };
    // Two zero words, a handle ID and a flags word; env_flags takes one word more. ID 0 names no
    // handle, so the call is accepted and the result is the single status word ffff86f0, which is
    // -30992 as a signed 32-bit number.
    const std::string bad_id = xdr_uint(0) + xdr_uint(0);
    // Some rows fix the order of the checks. Version 0 with a served procedure answers the version
    // mismatch, and an empty AUTH_SYS credential sent to another program answers the auth error,
    // not the unknown program. Verifier bytes come back in the reply under AUTH_SYS but are
    // dropped under AUTH_NONE.
    const Case cases[] = {
        {"null call", call(kProg, 1, 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"null call with argument bytes", call(kProg, 1, 0, "abcdefgh"),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"env_close of no handle", call(kProg, 1, 2, bad_id),
         "00001234 00000001 00000000 00000000 00000000 00000000 ffff86f0"},
        {"env_flags of no handle", call(kProg, 1, 4, bad_id + xdr_uint(0)),
         "00001234 00000001 00000000 00000000 00000000 00000000 ffff86f0"},
        {"env_create cut short", call(kProg, 1, 3, "ab"),
         "00001234 00000001 00000000 00000000 00000000 00000004"},
        {"other program", call(kProg + 1, 1, 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000001"},
        {"version 2", call(kProg, 2, 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000002 00000001 00000001"},
        {"version 0, served procedure", call(kProg, 0, 3, xdr_uint(0)),
         "00001234 00000001 00000000 00000000 00000000 00000002 00000001 00000001"},
        {"procedure 41", call(kProg, 1, 41, ""),
         "00001234 00000001 00000000 00000000 00000000 00000003"},
        {"procedure 0xFFFFFFFF", call(kProg, 1, 0xFFFFFFFFu, ""),
         "00001234 00000001 00000000 00000000 00000000 00000003"},
        {"AUTH_NONE with credential bytes", call_auth(2, 0, 0, "12345678", 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"AUTH_NONE with verifier bytes", call_auth(2, 0, 0, "", 0, "1234"),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"AUTH_SYS", call_auth(2, 2, 1, sys_cred("host", 2), 0, "", bad_id),
         "00001234 00000001 00000000 00000000 00000000 00000000 ffff86f0"},
        {"AUTH_SYS, 16 groups", call_auth(2, 0, 1, sys_cred("host", 16), 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"AUTH_SYS, verifier bytes", call_auth(2, 0, 1, sys_cred("h", 0), 0, "abcd"),
         "00001234 00000001 00000000 00000000 00000004 61626364 00000000"},
        {"AUTH_SYS, AUTH_SYS verifier", call_auth(2, 0, 1, sys_cred("h", 0), 1, "abcd"),
         "00001234 00000001 00000000 00000001 00000004 61626364 00000000"},
        {"AUTH_SYS, trailing bytes", call_auth(2, 0, 1, sys_cred("h", 1) + "zzzz", 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"AUTH_SYS, 255-byte machine",
         call_auth(2, 0, 1, sys_cred(std::string(255, 'm'), 0), 0, ""),
         "00001234 00000001 00000000 00000000 00000000 00000000"},
        {"AUTH_SYS, 256-byte machine",
         call_auth(2, 0, 1, sys_cred(std::string(256, 'm'), 0), 0, ""),
         "00001234 00000001 00000001 00000001 00000001"},
        {"AUTH_SYS, 17 groups", call_auth(2, 0, 1, sys_cred("host", 17), 0, ""),
         "00001234 00000001 00000001 00000001 00000001"},
        {"AUTH_SYS, cut short", call_auth(2, 0, 1, sys_cred("host", 2).substr(0, 20), 0, ""),
         "00001234 00000001 00000001 00000001 00000001"},
        {"AUTH_SYS, empty", call_auth(2, 0, 1, "", 0, ""),
         "00001234 00000001 00000001 00000001 00000001"},
        {"AUTH_SYS rejected before the program",
         rpc_record(rpc_call_body_auth(0x1234, 2, kProg + 1, 1, 0, 1, "", 0, "", "")),
         "00001234 00000001 00000001 00000001 00000001"},
        {"AUTH_SHORT", call_auth(2, 0, 2, "abcd", 0, ""),
         "00001234 00000001 00000001 00000001 00000002"},
        {"AUTH_DH", call_auth(2, 0, 3, "abcd", 0, ""),
         "00001234 00000001 00000001 00000001 00000007"},
        {"RPCSEC_GSS", call_auth(2, 0, 6, "abcdefgh", 0, ""),
         "00001234 00000001 00000001 00000001 00000001"},
        {"flavor 0x12345678", call_auth(2, 0, 0x12345678, "", 0, ""),
         "00001234 00000001 00000001 00000001 00000002"},
        {"credential of 401 bytes", oversized_auth(false), kClosed},
        {"verifier of 401 bytes", oversized_auth(true), kClosed},
        {"REPLY message",
         rpc_record(xdr_uint(0x1234) + xdr_uint(1) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0) +
                    xdr_uint(0)),
         kClosed},
        {"header cut short", rpc_record(rpc_call_body(0x1234, kProg, 1, 0, "").substr(0, 30)),
         kClosed},
        {"empty record", rpc_record(""), kClosed},
        {"RPC version 3", call_auth(3, 0, 0, "", 0, ""), kRpcMismatch},
        {"RPC version 0", call_auth(0, 0, 0, "", 0, ""), kRpcMismatch},
        {"RPC version 1", call_auth(1, 0, 0, "", 0, ""), kRpcMismatch},
        {"RPC version 0xFFFFFFFF", call_auth(0xFFFFFFFFu, 0, 0, "", 0, ""), kRpcMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection per case keeps one that the server closed from failing the cases
        // after it.
        int fd = tcp_connect_local(server_.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.record));
        std::string reply;
        bool answered = read_record(fd, &reply, kCallMs);
        // Compares text, not pointers: the conditional yields a std::string on both branches, and
        // a mismatch prints both hex strings.
        EXPECT_EQ(std::string(c.want), answered ? hex(reply) : kClosed);
        // An error reply must leave the stream in step, so the same connection has to take another
        // call. Here only the arrival of a reply counts, not its bytes.
        if (answered) {
            ASSERT_TRUE(send_all(fd, call(kProg, 1, 0, "")));
            EXPECT_TRUE(read_record(fd, &reply, kCallMs));
        }
        close(fd);
        // Checked even after a closed connection, since a bad message may cost its sender the
        // connection but must not stop the server. ASSERT ends the test here, so later cases are
        // not blamed for a server already gone.
        ASSERT_TRUE(still_serving());
    }
}

}  // namespace
}  // namespace vdb_test
