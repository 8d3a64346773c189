// The wire records byte for byte: the worked encodings that peers depend on,
// the padding and empty forms, the hand-written lists in both directions,
// and the one procedure list against the interface definition.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db_server.h"
#include "db_server_procs.h"
#include "db_server_table.h"

namespace {

using bytes = std::vector<unsigned char>;

// Encodes a record with its routine into a byte vector.
template <typename T>
bytes encode(bool_t (*routine)(XDR *, T *), T *record) {
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), buf.size(), XDR_ENCODE);
    EXPECT_TRUE(routine(&xdrs, record));
    bytes out(buf.begin(), buf.begin() + xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

bytes be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

bytes host32(uint32_t v) {
    bytes b(4);
    memcpy(b.data(), &v, 4);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WireRecords, StatReplyWithTwoValues) {
    uint32_t five = 5, seven = 7;
    stat_value_node second = {{4, reinterpret_cast<char *>(&seven)}, nullptr};
    stat_value_node first = {{4, reinterpret_cast<char *>(&five)}, &second};
    __db_stat_reply reply = {0, &first};
    bytes want = cat({be32(0), be32(1), be32(4), host32(5), be32(1), be32(4), host32(7), be32(0)});
    EXPECT_EQ(encode(xdr___db_stat_reply, &reply), want);
    // On x86 a value arrives least significant byte first.
    EXPECT_EQ(host32(5), (bytes{5, 0, 0, 0}));
}

TEST(WireRecords, JoinMsgWithTwoCursors) {
    int32_t c1 = 1700000001, c2 = 1700000002;
    join_id_node second = {{4, reinterpret_cast<char *>(&c2)}, nullptr};
    join_id_node first = {{4, reinterpret_cast<char *>(&c1)}, &second};
    __db_join_msg msg = {1699999999, &first, 0x1};
    bytes want = cat({be32(1699999999), be32(1), be32(4), host32(c1), be32(1), be32(4), host32(c2),
                      be32(0), be32(1)});
    EXPECT_EQ(encode(xdr___db_join_msg, &msg), want);
}

TEST(WireRecords, EnvOpenMsgWithEmptyHome) {
    char empty[] = "";
    __env_open_msg msg = {42, empty, 0x4000, 0660};
    EXPECT_EQ(encode(xdr___env_open_msg, &msg), cat({be32(42), be32(0), be32(0x4000), be32(0660)}));
}

TEST(WireRecords, PaddingAndEmptyForms) {
    struct row {
        const char *text;
        bytes want;
    };
    const row rows[] = {
        {"", be32(0)},
        {"abcde", cat({be32(5), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}})},
        {"abcdefgh", cat({be32(8), {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        __env_remove_msg msg = {7, const_cast<char *>(r.text), 0};
        EXPECT_EQ(encode(xdr___env_remove_msg, &msg), cat({be32(7), r.want, be32(0)}));
    }
    __db_stat_reply no_stats = {0, nullptr};
    EXPECT_EQ(encode(xdr___db_stat_reply, &no_stats), cat({be32(0), be32(0)}));
    __db_create_msg create = {0, 9};  // flags lead, unlike every other handle record
    EXPECT_EQ(encode(xdr___db_create_msg, &create), cat({be32(0), be32(9)}));
}

TEST(WireRecords, DoublesGoMostSignificantFirst) {
    __db_key_range_reply reply = {0, 0.25, 0.5, 0.25};
    bytes got = encode(xdr___db_key_range_reply, &reply);
    ASSERT_EQ(got.size(), 28u);
    EXPECT_EQ(bytes(got.begin() + 4, got.begin() + 12), (bytes{0x3f, 0xd0, 0, 0, 0, 0, 0, 0}));
}

// A long list decodes and frees in a loop: a recursive routine would need
// one stack frame per node and fall over while the list is still far short
// of filling a record.
TEST(WireRecords, LongJoinListDecodesAndFreesWithoutRecursion) {
    const size_t n = 2000000;
    std::vector<char> buf(4 + n * 12 + 8);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), buf.size(), XDR_ENCODE);
    int32_t id = 1, flags = 0;
    ASSERT_TRUE(xdr_int(&xdrs, &id));
    for (size_t i = 0; i < n; ++i) {
        bool_t more = TRUE;
        u_int len = 4;
        int32_t v = int32_t(i + 1);
        ASSERT_TRUE(xdr_bool(&xdrs, &more) && xdr_u_int(&xdrs, &len) &&
                    xdr_opaque(&xdrs, reinterpret_cast<char *>(&v), 4));
    }
    bool_t end = FALSE;
    ASSERT_TRUE(xdr_bool(&xdrs, &end) && xdr_int(&xdrs, &flags));
    xdr_destroy(&xdrs);

    __db_join_msg msg = {};
    xdrmem_create(&xdrs, buf.data(), buf.size(), XDR_DECODE);
    ASSERT_TRUE(xdr___db_join_msg(&xdrs, &msg));
    xdr_destroy(&xdrs);
    size_t count = 0;
    for (join_id_node *node = msg.cursors; node != nullptr; node = node->next) ++count;
    EXPECT_EQ(count, n);
    xdr_free(DB_SERVER_XDRPROC(xdr___db_join_msg), reinterpret_cast<char *>(&msg));
    EXPECT_EQ(msg.cursors, nullptr);
}

// A list cut short decodes to a failure whose partial nodes can be freed.
TEST(WireRecords, TruncatedListFailsAndFreesCleanly) {
    bytes wire = cat({be32(5), be32(1), be32(4), host32(11), be32(1), be32(4)});
    __db_join_msg msg = {};
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
    EXPECT_FALSE(xdr___db_join_msg(&xdrs, &msg));
    xdr_destroy(&xdrs);
    xdr_free(DB_SERVER_XDRPROC(xdr___db_join_msg), reinterpret_cast<char *>(&msg));
    EXPECT_EQ(msg.cursors, nullptr);
}

// A string or opaque whose length claims more than any record can hold is
// refused as the length is read: no buffer is set aside for bytes that the
// record cannot contain (a forty-byte call once made the server allocate
// gigabytes).
TEST(WireRecords, LengthBeyondTheRecordBoundIsRefusedUnallocated) {
    const uint32_t claim = DB_SERVER_MAXITEM + 1;
    struct row {
        const char *what;
        bytes wire;
        std::function<bool(XDR *, db_server_args *)> decode;
        std::function<const void *(const db_server_args &)> buffer;
        xdrproc_t routine;
    };
    const row rows[] = {
        {"env_open home", cat({be32(1), be32(claim), be32(0)}),
         [](XDR *x, db_server_args *a) { return xdr___env_open_msg(x, &a->env_open) != 0; },
         [](const db_server_args &a) -> const void * { return a.env_open.home; },
         DB_SERVER_XDRPROC(xdr___env_open_msg)},
        {"db_put key_bytes", cat({be32(1), be32(0), be32(0), be32(0), be32(0), be32(claim)}),
         [](XDR *x, db_server_args *a) { return xdr___db_put_msg(x, &a->db_put) != 0; },
         [](const db_server_args &a) -> const void * { return a.db_put.key_bytes.key_bytes_val; },
         DB_SERVER_XDRPROC(xdr___db_put_msg)},
        {"db_join entry", cat({be32(1), be32(1), be32(claim), be32(0)}),
         [](XDR *x, db_server_args *a) { return xdr___db_join_msg(x, &a->db_join) != 0; },
         [](const db_server_args &a) -> const void * {
             return a.db_join.cursors == nullptr ? nullptr : a.db_join.cursors->entry.entry_val;
         },
         DB_SERVER_XDRPROC(xdr___db_join_msg)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        db_server_args args;
        memset(&args, 0, sizeof(args));
        bytes wire = r.wire;
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(wire.data()), wire.size(), XDR_DECODE);
        EXPECT_FALSE(r.decode(&xdrs, &args));
        xdr_destroy(&xdrs);
        EXPECT_EQ(r.buffer(args), nullptr);
        xdr_free(r.routine, reinterpret_cast<char *>(&args));
    }
}

// Every procedure of the interface definition has exactly one row, with
// its number, and row i of the dispatch table holds procedure i.
TEST(ProcedureTable, MatchesTheInterfaceDefinition) {
    std::ifstream in(DB_SERVER_X_PATH);
    ASSERT_TRUE(in) << DB_SERVER_X_PATH;
    std::stringstream text;
    text << in.rdbuf();
    std::string x = text.str();
    std::regex proc_re(R"(__(\w+)_reply\s+DBPROC_(\w+)\(__(\w+)_msg\)\s*=\s*(\d+);)");
    std::map<unsigned, std::string> defined;
    for (auto it = std::sregex_iterator(x.begin(), x.end(), proc_re); it != std::sregex_iterator();
         ++it) {
        std::string name = (*it)[1];
        EXPECT_EQ((*it)[3], name);
        unsigned num = std::stoul((*it)[4]);
        EXPECT_EQ(defined.count(num), 0u) << num;
        defined[num] = name;
    }
    std::map<unsigned, std::string> listed;
#define LIST_ROW(num, name) listed[num] = #name;
    DB_SERVER_PROCEDURES(LIST_ROW)
#undef LIST_ROW
    EXPECT_EQ(defined.size(), size_t(DB_SERVER_MAXPROC));
    EXPECT_EQ(listed, defined);
    for (unsigned i = 0; i <= DB_SERVER_MAXPROC; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(db_server_procs[i].number, i);
        if (i > 0) {
            EXPECT_EQ(db_server_procs[i].name, defined[i]);
        }
    }
}

}  // namespace
