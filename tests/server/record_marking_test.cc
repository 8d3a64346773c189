// The socket-free layers of the service loop: the record assembler under
// every fragmenting and every way of cutting its input, its bound decided on
// a mark alone, and the call layer turning whole records into reply records
// or a close.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db_server.h"
#include "raw_rpc.h"
#include "server/db_server_call.h"

namespace vdb_test {
namespace {

// Serves body as a call that came on no connection.
call_verdict serve(const std::string &body, conn_buf *out) {
    const call_origin none = {-1, nullptr, CALL_IN_PROCESS};
    call_held held;
    return call_serve(body.data(), body.size(), &none, out, &held);
}

// Feeds input in pieces of chunk bytes (0: all at once) and collects the
// records; *closed tells whether the assembler asked for a close.
std::vector<std::string> assemble(rec_assembler *a, size_t max, const std::string &input,
                                  size_t chunk, bool *closed) {
    std::vector<std::string> records;
    *closed = false;
    // The outer loop stops once a close is asked for, so the pieces after it are not fed. Within a
    // piece rec_feed moves p and left itself and is called again for as long as it hands out
    // records, since one piece may hold several.
    for (size_t at = 0; at < input.size() && !*closed;) {
        size_t n = chunk == 0 ? input.size() - at : std::min(chunk, input.size() - at);
        const char *p = input.data() + at;
        size_t left = n;
        for (;;) {
            const char *rec;
            size_t rec_len;
            rec_verdict v = rec_feed(a, max, &p, &left, &rec, &rec_len);
            if (v == REC_CLOSE) *closed = true;
            if (v != REC_RECORD) break;
            records.emplace_back(rec, rec_len);
        }
        // The whole piece counts as used, whatever is in left. An assembler that stopped in the
        // middle of a piece without a close would lose bytes here, and the record comparisons
        // would fail.
        at += n;
    }
    return records;
}

// The byte at i is the low eight bits of i * 131 + i / 251. The second term keeps the pattern from
// repeating every 256 bytes: byte 0 is 0 and byte 256 is 1, so a block lost or moved shows in the
// comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + i / 251);
    return s;
}

TEST(RecordMarking, EveryFragmentingOfEveryCutGivesTheRecordsBack) {
    const std::string body = pattern(150000);
    const std::string next = pattern(40);
    struct Case {
        const char *name;
        std::vector<size_t> fragments;  // non-last fragments; the rest is last
    };
    // What the listed fragments leave over goes into the last one: 37 fragments of 4,000 leave
    // 2,000 of the 150,000 bytes, two of 65,536 leave 18,928, and 150,000 of one byte leave it
    // empty.
    const Case cases[] = {
        {"one fragment", {}},
        {"1 byte each", std::vector<size_t>(body.size(), 1)},
        {"7 + 13", {7, 13}},
        {"4,000 each", std::vector<size_t>(body.size() / 4000, 4000)},
        {"65,536 each", {65536, 65536}},
        {"zero-length first and between", {0, 10, 0, 0, 100}},
        {"all but an empty last", {body.size()}},
    };
    for (const Case &c : cases) {
        const std::string input = rpc_fragments(body, c.fragments) + rpc_record(next);
        // Pieces of 1 and 3 bytes cut every four-byte mark in two or more, and 4,093 makes the
        // cuts drift against the 4,000-byte fragments; 0 feeds both records in one piece.
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}, size_t{4093}}) {
            SCOPED_TRACE(std::string(c.name) + ", fed " + std::to_string(chunk));
            rec_assembler a = {};
            bool closed;
            std::vector<std::string> records =
                assemble(&a, DB_SERVER_MAXREC, input, chunk, &closed);
            EXPECT_FALSE(closed);
            ASSERT_EQ(2u, records.size());
            EXPECT_TRUE(records[0] == body);
            EXPECT_EQ(next, records[1]);
            EXPECT_EQ(0u, rec_held(&a));
            rec_reset(&a);
        }
    }
}

TEST(RecordMarking, RecordPastTheBoundClosesOnItsMark) {
    const size_t max = 1000;
    struct Case {
        const char *name;
        std::string input;
        bool closes;
        size_t held;  // bytes held when it closes, or of the record
    };
    // The bound is on the sum over the fragments: 600 + 400 is exactly 1,000 and passes, while 600
    // + 401 closes on the second mark, before a byte of that fragment has come.
    const Case cases[] = {
        {"last fragment of max", rpc_record(pattern(max)), false, 0},
        {"last fragment of max + 1, mark alone", xdr_uint(0x80000000u | (max + 1)), true, 0},
        {"2^31 - 1 announced", xdr_uint(0xFFFFFFFFu), true, 0},
        {"600 + 401", xdr_uint(600) + pattern(600) + xdr_uint(0x80000000u | 401), true, 600},
        {"600 + 400", xdr_uint(600) + pattern(600) + rpc_record(pattern(400)), false, 0},
        {"zero-length fragments do not count", xdr_uint(0) + xdr_uint(0) + rpc_record(pattern(max)),
         false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec_assembler a = {};
        bool closed;
        std::vector<std::string> records = assemble(&a, max, c.input, 0, &closed);
        EXPECT_EQ(c.closes, closed);
        EXPECT_EQ(c.closes ? 0u : 1u, records.size());
        // Held bytes are compared only after a close: the 600 of the first fragment are still
        // counted, and the refused mark has added nothing.
        if (c.closes) {
            EXPECT_EQ(c.held, rec_held(&a));
        }
        rec_reset(&a);
    }
}

TEST(RecordMarking, MemoryFollowsWhatArrivedNotWhatTheMarkAnnounced) {
    rec_assembler a = {};
    bool closed;
    // The mark announces 60 MiB, which is within DB_SERVER_MAXREC since no close is expected, but
    // only 10 bytes follow. The buffer must be sized by those 10.
    const std::string start = xdr_uint(0x80000000u | (60u << 20)) + pattern(10);
    EXPECT_TRUE(assemble(&a, DB_SERVER_MAXREC, start, 0, &closed).empty());
    EXPECT_FALSE(closed);
    EXPECT_EQ(10u, rec_held(&a));
    EXPECT_LT(a.record.cap, 4096u);
    rec_reset(&a);
    EXPECT_EQ(0u, rec_held(&a));
    EXPECT_EQ(nullptr, a.record.data);
}

TEST(RecordMarking, WholeRecordInOneFeedIsNotCopied) {
    const std::string input = rpc_record(pattern(100));
    rec_assembler a = {};
    // rec_feed is called directly because assemble copies each record, which would hide where rec
    // points.
    const char *p = input.data();
    size_t left = input.size();
    const char *rec;
    size_t rec_len;
    ASSERT_EQ(REC_RECORD, rec_feed(&a, DB_SERVER_MAXREC, &p, &left, &rec, &rec_len));
    // The record lies in the caller's input just behind its four-byte mark, so it lasts only as
    // long as that input. The assembler has allocated nothing, hence no rec_reset here.
    EXPECT_EQ(input.data() + 4, rec);
    EXPECT_EQ(100u, rec_len);
    EXPECT_EQ(0u, left);
    EXPECT_EQ(nullptr, a.record.data);
}

// The call layer without a socket: records in, reply records out.
TEST(CallLayer, RecordsInRepliesOut) {
    const std::string null_reply =
        xdr_uint(1) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0) + xdr_uint(0);
    struct Case {
        const char *name;
        std::string body;
        call_verdict verdict;
        std::string reply;  // without its xid and mark
    };
    const Case cases[] = {
        {"null call", rpc_call_body(7, DB_SERVERPROG, DB_SERVERVERS, 0, ""), CALL_DONE, null_reply},
        {"RPC version 3",
         rpc_call_body_auth(7, 3, DB_SERVERPROG, DB_SERVERVERS, 0, 0, "", 0, "", ""), CALL_DONE,
         xdr_uint(1) + xdr_uint(1) + xdr_uint(0) + xdr_uint(2) + xdr_uint(2)},
        {"REPLY message", xdr_uint(7) + null_reply, CALL_CLOSE, ""},
        {"eleven bytes", rpc_call_body(7, DB_SERVERPROG, 1, 0, "").substr(0, 11), CALL_CLOSE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        conn_buf out = {nullptr, 0, 0};
        ASSERT_EQ(0, buf_append(&out, "old", 3));
        EXPECT_EQ(c.verdict, serve(c.body, &out));
        std::string got(out.data, out.len);
        EXPECT_EQ(hex(c.reply.empty() ? "old" : "old" + rpc_record(xdr_uint(7) + c.reply)),
                  hex(got));
        buf_release(&out);
    }
}

// Call headers of every shape, cut anywhere: each is answered with exactly
// one reply record carrying its xid, or refused with nothing written. Only
// the null procedure and numbers without a stub are called, so no handler
// runs.
TEST(CallLayer, RandomHeadersAreAnsweredOnceOrRefused) {
    const unsigned seed = 20261223;
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](std::vector<uint32_t> values) { return values[rng() % values.size()]; };
    auto bytes = [&](size_t n) {
        std::string b(n, '\0');
        for (char &c : b) c = static_cast<char>(rng());
        return b;
    };
    for (int i = 0; i < 20000; i++) {
        const uint32_t xid = rng();
        std::string cred = rng() % 2 == 0 ? auth_sys_cred(rng(), bytes(rng() % 300), rng(), rng(),
                                                          std::vector<uint32_t>(rng() % 20, 1))
                                          : bytes(rng() % 420);
        std::string body = rpc_call_body_auth(
            xid, pick({2, 2, 2, 0, 1, 3}), pick({DB_SERVERPROG, DB_SERVERPROG, 1, 0xFFFFFFFFu}),
            pick({1, 1, 0, 2}), pick({0, 41, 1000}), pick({0, 1, 2, 3, 6, 0x12345678}),
            cred.substr(0, rng() % 2 == 0 ? cred.size() : rng() % (cred.size() + 1)),
            pick({0, 1, 6}), bytes(rng() % 8 == 0 ? 401 : rng() % 40), bytes(rng() % 16));
        if (rng() % 4 == 0) body.resize(rng() % (body.size() + 1));
        conn_buf out = {nullptr, 0, 0};
        call_verdict verdict = serve(body, &out);
        const std::string reply(out.data, out.len);
        buf_release(&out);
        if (verdict == CALL_CLOSE) {
            ASSERT_EQ("", reply) << "case " << i;
            continue;
        }
        ASSERT_GE(reply.size(), 8u) << "case " << i;
        EXPECT_EQ(xdr_uint(0x80000000u | static_cast<uint32_t>(reply.size() - 4)),
                  reply.substr(0, 4))
            << "case " << i;
        EXPECT_EQ(xdr_uint(xid), reply.substr(4, 4)) << "case " << i;
    }
}

}  // namespace
}  // namespace vdb_test
