// The stubs' shared parts: the release step that frees a previous reply's
// buffers and always empties its byte fields, the empty-string rule, and the
// join list turned into a zero-terminated ID array.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db_server_stubs.h"
#include "vdb.h"

namespace {

char *malloc_copy(const char *text) {
    char *p = static_cast<char *>(malloc(strlen(text)));
    memcpy(p, text, strlen(text));
    return p;
}

TEST(StubRelease, FreesOnlyWhenFlaggedButAlwaysEmpties) {
    __db_get_reply reply = {};
    int free_reply = 1;
    reply.key_bytes = {3, malloc_copy("key")};
    reply.data_bytes = {4, malloc_copy("data")};
    stub_release(&reply, &free_reply);  // frees both (a leak checker sees it otherwise)
    EXPECT_EQ(free_reply, 0);
    EXPECT_EQ(reply.key_bytes.key_bytes_len, 0u);
    EXPECT_EQ(reply.key_bytes.key_bytes_val, nullptr);
    EXPECT_EQ(reply.data_bytes.data_bytes_len, 0u);
    EXPECT_EQ(reply.data_bytes.data_bytes_val, nullptr);

    // Unflagged: the fields point at memory the reply does not own (the
    // request's own buffer, say); it must be dropped, never freed.
    char borrowed[] = "borrowed";
    __dbc_put_reply put = {};
    put.key_bytes = {8, borrowed};
    stub_release(&put, &free_reply);
    EXPECT_EQ(put.key_bytes.key_bytes_len, 0u);
    EXPECT_EQ(put.key_bytes.key_bytes_val, nullptr);
}

TEST(StubRelease, StatListIsFreedAndEmptied) {
    __db_stat_reply reply = {};
    stat_value_node **link = &reply.stats;
    for (int i = 0; i < 3; ++i) {
        *link = static_cast<stat_value_node *>(calloc(1, sizeof(stat_value_node)));
        (*link)->entry = {4, static_cast<char *>(malloc(4))};
        link = &(*link)->next;
    }
    int free_reply = 1;
    stub_release(&reply, &free_reply);
    EXPECT_EQ(reply.stats, nullptr);
    EXPECT_EQ(free_reply, 0);
}

TEST(StubString, EmptyOrAbsentIsNone) {
    EXPECT_EQ(stub_string(nullptr), nullptr);
    EXPECT_EQ(stub_string(""), nullptr);
    const char *home = "h1";
    EXPECT_EQ(stub_string(home), home);
}

// Builds a wire list from IDs; an entry length other than 4 can be forced.
struct id_list {
    std::vector<int32_t> ids;
    std::vector<join_id_node> nodes;
    id_list(std::vector<int32_t> v, u_int len = 4) : ids(std::move(v)), nodes(ids.size()) {
        for (size_t i = 0; i < ids.size(); ++i) {
            nodes[i].entry = {len, reinterpret_cast<char *>(&ids[i])};
            nodes[i].next = i + 1 < ids.size() ? &nodes[i + 1] : nullptr;
        }
    }
    join_id_list head() { return nodes.empty() ? nullptr : &nodes[0]; }
};

TEST(JoinIds, BuildsAZeroTerminatedArray) {
    struct row {
        std::vector<int32_t> ids;
        std::vector<int32_t> want;  // the words up to and including the first 0
    };
    const row rows[] = {
        {{101, 102, 103}, {101, 102, 103, 0}},
        {{101, 0, 103}, {101, 0}},  // an ID of 0 ends the array for the handler
        {{7}, {7, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ids.size());
        id_list list(r.ids);
        int32_t *array = nullptr;
        size_t words = 0;
        ASSERT_EQ(join_ids_build(list.head(), &array, &words), 0);
        for (size_t i = 0; i < r.want.size(); ++i) EXPECT_EQ(array[i], r.want[i]) << i;
        // The release is told what has been allocated, not what precedes a 0.
        EXPECT_EQ(words, r.ids.size() + 1);
        EXPECT_EQ(array[r.ids.size()], 0);
        join_ids_free(array, words);
    }
    join_ids_free(nullptr, 0);
}

TEST(JoinIds, RefusesWhatHoldsNoWholeId) {
    id_list empty({});
    id_list short_entry({101, 102}, 3);
    int32_t *array = nullptr;
    size_t words = 0;
    EXPECT_EQ(join_ids_build(empty.head(), &array, &words), EINVAL);
    EXPECT_EQ(join_ids_build(short_entry.head(), &array, &words), EINVAL);
    EXPECT_EQ(array, nullptr);

    id_list list({101, 102});
    __os_malloc_fail_at(1);
    EXPECT_EQ(join_ids_build(list.head(), &array, &words), ENOMEM);
    EXPECT_TRUE(__os_malloc_fail_fired());
    __os_malloc_fail_at(0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(words, 0u);
}

}  // namespace
