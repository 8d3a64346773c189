// The page and level figures of a database's statistics: estimates from the
// engine's sizes that grow with the data, and the figures of an empty tree
// when there is none. Another database in the same home does not count.
#include "storage_fixture.h"

namespace storage_test {
namespace {

using SizesTest = StorageTest;

struct Figures {
    uint32_t levels, int_pg, leaf_pg;
};

Figures btree_figures(vdb_db *d) {
    uint32_t *w = nullptr;
    EXPECT_EQ(vdb_db_stat(d, &w, nullptr, 0), 0);
    if (w == nullptr) return {0, 0, 0};
    Figures f = {w[8], w[9], w[10]};
    __os_free(w, 0);
    return f;
}

uint32_t queue_pages(vdb_db *d) {
    uint32_t *w = nullptr;
    EXPECT_EQ(vdb_db_stat(d, &w, nullptr, 0), 0);
    uint32_t pages = w != nullptr ? w[6] : 0;
    __os_free(w, 0);
    return pages;
}

TEST_F(SizesTest, PageFiguresGrowWithTheData) {
    vdb_db *d = db("grow.db", VDB_BTREE);
    vdb_db *other = db("other.db", VDB_BTREE);
    vdb_db *q = db("queue.db", VDB_QUEUE, 0, 100);
    Figures empty = btree_figures(d);
    EXPECT_EQ(empty.levels, 1u);
    EXPECT_EQ(empty.int_pg, 0u);
    EXPECT_EQ(empty.leaf_pg, 1u);
    // Values that do not compress, so the engine's bytes on disk stay near
    // the bytes put.
    uint64_t seed = 88172645463325252ull;
    auto value = [&seed]() {
        std::string v(100, '\0');
        for (char &c : v) {
            seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
            c = static_cast<char>(seed);
        }
        return v;
    };
    for (int i = 0; i < 20000; i++) ASSERT_EQ(put(other, "o" + std::to_string(i), value()), 0);
    EXPECT_EQ(btree_figures(d).leaf_pg, 1u) << "another database's records counted";

    uint32_t last = 0, last_queue = 0;
    EXPECT_EQ(queue_pages(q), 1u);
    for (int n : {2000, 20000}) {
        SCOPED_TRACE(n);
        for (int i = 0; i < n; i++) {
            char key[32];
            snprintf(key, sizeof key, "k%08d-%d", i, n);
            ASSERT_EQ(put(d, key, value()), 0);
            ASSERT_EQ(put(q, rec(static_cast<uint32_t>(i + 1 + n)), value()), 0);
        }
        Figures f = btree_figures(d);
        uint32_t pages = f.int_pg + f.leaf_pg;
        EXPECT_GE(f.levels, 1u);
        // Ten times the records: well over twice the pages.
        EXPECT_GT(pages, 2 * last);
        // Within a wide factor of the bytes put, over 4096-byte pages.
        double raw_pages = (n == 2000 ? 2000.0 : 22000.0) * 112 / 4096;
        EXPECT_GT(pages, raw_pages / 10);
        EXPECT_LT(pages, raw_pages * 10);
        uint32_t qp = queue_pages(q);
        EXPECT_GT(qp, 2 * last_queue);
        last = pages;
        last_queue = qp;
    }
    vdb_db_close(q, 0);
    vdb_db_close(other, 0);
    vdb_db_close(d, 0);
}

}  // namespace
}  // namespace storage_test
