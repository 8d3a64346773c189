// Databases: the flag rules of open, settings kept in the catalog, names
// confined to the home, sub-databases and their listing, remove and rename,
// temporary databases, truncate/exclusive/read-only opens, key range and stat.
#include <stdint.h>

#include <memory>

#include <rocksdb/db.h>

#include <functional>

#include "storage_fixture.h"

namespace storage_test {
namespace {

// Turns a status into text so that one string comparison can expect either data or a failure: a
// status of 22 becomes "#22", the form the get results are compared with below.
std::string st(int status) {
    return "#" + std::to_string(status);
}

using DbTest = StorageTest;

// Runs each row on a file name of its own, so no row sees a database left by an earlier one. A row
// that wants 0 also has its flags and type read back from the new handle.
TEST_F(DbTest, OpenFollowsTheFlagRules) {
    struct Case {
        const char *what;
        int type;
        uint32_t set_flags;
        uint32_t re_len;
        uint32_t open_flags;
        int want;
        // Rows that give six values leave this null, which opens the file itself rather than a
        // sub-database in it.
        const char *subdb = nullptr;
    };
    const Case cases[] = {
        {"dup on recno", VDB_RECNO, VDB_DUP, 0, VDB_CREATE, EINVAL},
        {"dupsort on queue", VDB_QUEUE, VDB_DUPSORT, 8, VDB_CREATE, EINVAL},
        {"dup with recnum", VDB_BTREE, VDB_DUP | VDB_RECNUM, 0, VDB_CREATE, EINVAL},
        {"recnum on hash", VDB_HASH, VDB_RECNUM, 0, VDB_CREATE, EINVAL},
        {"renumber on btree", VDB_BTREE, VDB_RENUMBER, 0, VDB_CREATE, EINVAL},
        {"queue without re_len", VDB_QUEUE, 0, 0, VDB_CREATE, EINVAL},
        {"unknown type for a new database", VDB_UNKNOWN, 0, 0, VDB_CREATE, EINVAL},
        {"no such type", 6, 0, 0, VDB_CREATE, EINVAL},
        {"absent without create", VDB_BTREE, 0, 0, 0, ENOENT},
        {"unknown open flag", VDB_BTREE, 0, 0, VDB_CREATE | VDB_RECOVER, EINVAL},
        {"dup on hash", VDB_HASH, VDB_DUP, 0, VDB_CREATE, 0},
        {"dupsort alone", VDB_BTREE, VDB_DUPSORT, 0, VDB_CREATE, 0},
        {"recnum on btree", VDB_BTREE, VDB_RECNUM, 0, VDB_CREATE, 0},
        {"renumber on recno", VDB_RECNO, VDB_RENUMBER, 0, VDB_CREATE, 0},
        {"queue sub-database", VDB_QUEUE, 0, 8, VDB_CREATE, EINVAL, "q"},
        {"recno sub-database", VDB_RECNO, 0, 8, VDB_CREATE, 0, "r"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "rules" + std::to_string(n++) + ".db";
        vdb_db *d = nullptr;
        EXPECT_EQ(open_db(&d, name.c_str(), c.type, c.set_flags, c.re_len, c.open_flags, c.subdb),
                  c.want);
        // The null handle is the sign of a refused open. The second open asks for VDB_UNKNOWN
        // without VDB_CREATE, so it would take a database of whatever type was left behind, and
        // for the queue sub-database row it would find the listing of the file.
        if (d == nullptr) {
            // A refused open creates nothing, not even the file's listing.
            EXPECT_EQ(open_db(&d, name.c_str(), VDB_UNKNOWN, 0, 0, 0), ENOENT);
            continue;
        }
        EXPECT_EQ(vdb_db_flags(d), c.set_flags);
        EXPECT_EQ(vdb_db_get_type(d), c.type);
        vdb_db_close(d, 0);
    }
}

// One handle goes through three opens. The ENOENT leaves it unopened, so the next open can still
// succeed; the third is refused because the handle is open by then, and that refusal does not stop
// the close from returning 0.
TEST_F(DbTest, FailedOpenLeavesTheHandleUsable) {
    vdb_db *d = nullptr;
    ASSERT_EQ(db_create(&d, env_, 0), 0);
    EXPECT_EQ(vdb_db_get_type(d), VDB_UNKNOWN);
    EXPECT_EQ(vdb_db_open(d, "later.db", nullptr, VDB_BTREE, 0, 0), ENOENT);
    EXPECT_EQ(vdb_db_open(d, "later.db", nullptr, VDB_BTREE, VDB_CREATE, 0), 0);
    EXPECT_EQ(vdb_db_open(d, "later.db", nullptr, VDB_BTREE, VDB_CREATE, 0), EINVAL);
    EXPECT_EQ(vdb_db_close(d, 0), 0);
}

// Each setter must refuse a bad value and then take a good one on the same unopened handle. The
// rows share that handle, so the later of two values for one setting wins: pagesize is set to
// 8192, then 512, and 512 is what the stat after the reopen must show.
TEST_F(DbTest, SettersCheckTheirValueAndOnlyWorkBeforeOpen) {
    vdb_db *d = nullptr;
    ASSERT_EQ(db_create(&d, env_, 0), 0);
    struct Case {
        const char *what;
        // All the tested setters share this signature, which lets one loop drive them through a
        // pointer.
        int (*set)(vdb_db *, uint32_t);
        uint32_t bad, good;
    };
    const Case cases[] = {
        {"bt_minkey", vdb_db_set_bt_minkey, 1, 4},
        {"lorder", vdb_db_set_lorder, 1000, 4321},
        {"pagesize", vdb_db_set_pagesize, 1000, 8192},
        {"pagesize too big", vdb_db_set_pagesize, 131072, 512},
        {"flags", vdb_db_set_flags, 0x40, VDB_REVSPLITOFF},
        // A record length past the record bound made one put fill 4 GiB.
        {"re_len beyond the record bound", vdb_db_set_re_len, (64u << 20) + 1, 64u << 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.set(d, c.bad), EINVAL);
        EXPECT_EQ(c.set(d, c.good), 0);
    }
    // The last row left a record length of 64 MiB, to which every record would be padded. Setting
    // 4 keeps the puts small and is the length the checks after the reopen rely on.
    ASSERT_EQ(vdb_db_set_re_len(d, 4), 0);
    ASSERT_EQ(vdb_db_set_re_pad(d, '.'), 0);
    ASSERT_EQ(vdb_db_open(d, "set.db", nullptr, VDB_RECNO, VDB_CREATE, 0), 0);
    // These values were all accepted before the open, so EINVAL here can only come from the handle
    // being open.
    for (const Case &c : cases) EXPECT_EQ(c.set(d, c.good), EINVAL) << c.what;
    // An lorder of 4321 denotes big-endian order, so a result of 1 presumes that the test runs on
    // a little-endian host.
    EXPECT_EQ(vdb_db_get_byteswapped(d), 1);
    // Two bytes in a record of length 4 are filled up with the pad byte, so this record must read
    // back as "ab.." below. A record that is too long is not cut: the five bytes put into record 2
    // are refused.
    EXPECT_EQ(put(d, rec(1), "ab"), 0);
    vdb_db_close(d, 0);
    // Reopened without setters, the stored settings hold.
    ASSERT_EQ(open_db(&d, "set.db", VDB_UNKNOWN, 0, 0, 0), 0);
    EXPECT_EQ(vdb_db_get_type(d), VDB_RECNO);
    // The refused 0x40 must have left no trace in the flags that were stored.
    EXPECT_EQ(vdb_db_flags(d), static_cast<uint32_t>(VDB_REVSPLITOFF));
    EXPECT_EQ(get(d, rec(1)), "ab..");
    EXPECT_EQ(put(d, rec(2), "abcde"), EINVAL);
    // The statistics come back as an array of words known only by position, and the layout depends
    // on the database type. The caller owns the array and gives it back with __os_free.
    uint32_t *words = nullptr;
    ASSERT_EQ(vdb_db_stat(d, &words, nullptr, 0), 0);
    EXPECT_EQ(words[3], 512u);  // pagesize
    EXPECT_EQ(words[5], 4u);    // minkey
    EXPECT_EQ(words[6], 4u);    // re_len
    EXPECT_EQ(words[7], static_cast<uint32_t>('.'));
    __os_free(words, 0);
    vdb_db_close(d, 0);
}

// The rows run in order against one file in which k holds "v". The truncating row must stay last,
// since it removes the record the others expect to find.
TEST_F(DbTest, ReopenChecksTypeExclusiveTruncateAndReadOnly) {
    vdb_db *d = db("re.db", VDB_HASH);
    ASSERT_EQ(put(d, "k", "v"), 0);
    vdb_db_close(d, 0);
    struct Case {
        const char *what;
        int type;
        uint32_t open_flags;
        int want;
        std::string after;  // what k holds afterwards
    };
    const Case cases[] = {
        {"another type", VDB_BTREE, 0, EINVAL, "v"},
        {"exclusive", VDB_HASH, VDB_CREATE | VDB_EXCL, EEXIST, "v"},
        {"read-only may not truncate", VDB_UNKNOWN, VDB_RDONLY | VDB_TRUNCATE, EINVAL, "v"},
        {"read-only", VDB_UNKNOWN, VDB_RDONLY, 0, "v"},
        {"truncate", VDB_HASH, VDB_TRUNCATE, 0, st(VDB_NOTFOUND)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // open_db has to null d when it fails: d still carries the pointer closed in the round
        // before, and both checks below use it to decide whether there is a handle to use and
        // close.
        EXPECT_EQ(open_db(&d, "re.db", c.type, 0, 0, c.open_flags), c.want);
        if (d != nullptr && (c.open_flags & VDB_RDONLY) != 0) {
            EXPECT_EQ(put(d, "k", "w"), EACCES);
            db_datum key = in("k");
            EXPECT_EQ(vdb_db_del(d, nullptr, &key, 0), EACCES);
        }
        if (d != nullptr) vdb_db_close(d, 0);
        // The outcome is read through a fresh handle, opened without a type or flags, so it shows
        // what is stored and not what the handle under test believed.
        ASSERT_EQ(open_db(&d, "re.db", VDB_UNKNOWN, 0, 0, 0), 0);
        EXPECT_EQ(get(d, "k"), c.after);
        vdb_db_close(d, 0);
    }
}

// A name is refused when it is empty, absolute or has ".." as one of its path parts. Each such
// name is tried in four places: open, remove, the source of a rename and its target.
TEST_F(DbTest, NamesStayInsideTheHome) {
    const char *refused[] = {"/etc/passwd", "..", "../up.db", "a/../b.db", "a/..", "", nullptr};
    for (const char *name : refused) {
        // A null name is not a refused one: on open it asks for a temporary database.
        if (name == nullptr) continue;
        SCOPED_TRACE(name);
        vdb_db *d = nullptr;
        EXPECT_EQ(open_db(&d, name, VDB_BTREE), EINVAL);
        // Remove and rename use up their handle whether they succeed or fail, so each call gets a
        // new one and none is closed afterwards.
        ASSERT_EQ(db_create(&d, env_, 0), 0);
        EXPECT_EQ(vdb_db_remove(d, name, nullptr, 0), EINVAL);
        ASSERT_EQ(db_create(&d, env_, 0), 0);
        EXPECT_EQ(vdb_db_rename(d, name, nullptr, "x.db", 0), EINVAL);
    }
    // The accepted side of the rule: two dots within a longer part are an ordinary name, and a
    // subdirectory of the home is allowed.
    vdb_db *d = db("a..b.db", VDB_BTREE);
    vdb_db_close(d, 0);
    d = db("dir/inner.db", VDB_BTREE);
    vdb_db_close(d, 0);
    for (const char *name : refused) {
        if (name == nullptr) continue;
        SCOPED_TRACE(std::string("rename onto ") + name);
        ASSERT_EQ(db_create(&d, env_, 0), 0);
        // The source exists and is closed, so EINVAL can only be about the new name.
        EXPECT_EQ(vdb_db_rename(d, "a..b.db", nullptr, name, 0), EINVAL);
    }
}

TEST_F(DbTest, RemoveAndRename) {
    vdb_db *d = db("one.db", VDB_BTREE);
    ASSERT_EQ(put(d, "k", "v"), 0);
    vdb_db *h = nullptr;
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    // The handle d is still open on one.db, and an open database cannot be removed.
    EXPECT_EQ(vdb_db_remove(h, "one.db", nullptr, 0), EBUSY);
    vdb_db_close(d, 0);
    d = db("two.db", VDB_BTREE);
    vdb_db_close(d, 0);
    struct Case {
        const char *what;
        bool rename;
        const char *name, *newname;
        int want;
    };
    // The rows form a script, each building on the ones before. The contents of one.db move to
    // three.db and are then removed, while two.db ends as five.db, so reordering rows changes the
    // expected results.
    const Case cases[] = {
        {"rename onto an existing name", true, "one.db", "two.db", EEXIST},
        {"rename an absent database", true, "none.db", "three.db", ENOENT},
        {"rename", true, "one.db", "three.db", 0},
        {"the old name is gone", true, "one.db", "four.db", ENOENT},
        {"remove", false, "three.db", nullptr, 0},
        {"remove again", false, "three.db", nullptr, ENOENT},
        {"rename flags", true, "two.db", "five.db", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(db_create(&h, env_, 0), 0);
        EXPECT_EQ(c.rename ? vdb_db_rename(h, c.name, nullptr, c.newname, 0)
                           : vdb_db_remove(h, c.name, nullptr, 0),
                  c.want);
    }
    EXPECT_EQ(open_db(&d, "three.db", VDB_UNKNOWN, 0, 0, 0), ENOENT);
    ASSERT_EQ(open_db(&d, "five.db", VDB_UNKNOWN, 0, 0, 0), 0);
    // A handle that has been opened is closed by remove, which answers EINVAL.
    EXPECT_EQ(vdb_db_remove(d, "five.db", nullptr, 0), EINVAL);
    // That this open succeeds shows the refused remove left the database in place.
    ASSERT_EQ(open_db(&d, "five.db", VDB_UNKNOWN, 0, 0, 0), 0);
    vdb_db_close(d, 0);
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    EXPECT_EQ(vdb_db_remove(h, "five.db", nullptr, 1), EINVAL);
}

// The records the engine holds for every database of a closed home, with
// the index entries of their duplicates.
size_t stored_records(const std::string &home) {
    std::string store = home + "/__vdb_store";
    std::vector<std::string> names;
    rocksdb::DB::ListColumnFamilies(rocksdb::Options(), store, &names);
    std::vector<rocksdb::ColumnFamilyDescriptor> descs;
    // RocksDB cannot resolve stored merge operands without a merge operator. An iterator would
    // stop at the first such record and the count would come out too low.
    rocksdb::ColumnFamilyOptions merging;
    merging.merge_operator = std::make_shared<LastOperand>();
    for (const std::string &n : names) descs.emplace_back(n, merging);
    std::vector<rocksdb::ColumnFamilyHandle *> handles;
    rocksdb::DB *raw = nullptr;
    // A store that cannot be opened yields SIZE_MAX, so it can never pass for an empty one in the
    // comparison with 0.
    if (!rocksdb::DB::OpenForReadOnly(rocksdb::Options(), store, descs, &handles, &raw).ok())
        return SIZE_MAX;
    size_t n = 0;
    // Only the default column family and "vdb.index" are counted. Entries elsewhere are skipped,
    // so they do not disturb the expected zero.
    for (rocksdb::ColumnFamilyHandle *h : handles) {
        if (h->GetName() != rocksdb::kDefaultColumnFamilyName && h->GetName() != "vdb.index")
            continue;
        // The iterator is released at the end of each round, because RocksDB requires iterators to
        // be gone before their column family handle and the database are destroyed.
        std::unique_ptr<rocksdb::Iterator> it(raw->NewIterator(rocksdb::ReadOptions(), h));
        for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
    }
    for (rocksdb::ColumnFamilyHandle *h : handles) raw->DestroyColumnFamilyHandle(h);
    delete raw;
    return n;
}

// A database removed, or a temporary one closed, while a live transaction
// holds a write of its: that write must not outlive the database on disk
// once the transaction ends, committed or not.
TEST_F(DbTest, RemovedDatabaseKeepsNoRecordsOfLiveTransactions) {
    struct Case {
        const char *what;
        // With a null name the database is temporary: closing it is what removes it, so the
        // explicit remove is skipped for those rows.
        const char *name, *subdb;
        bool commit;
        uint32_t flags = 0;
    };
    const Case cases[] = {
        {"removed, then committed", "gone.db", nullptr, true},
        {"removed, then aborted", "gone.db", nullptr, false},
        {"sub-database removed, then committed", "multi.db", "sub", true},
        {"temporary closed, then committed", nullptr, nullptr, true},
        {"sub-database of duplicates removed", "multi.db", "sub", true, VDB_DUP},
        {"temporary of duplicates closed", nullptr, nullptr, true, VDB_DUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vdb_db *d = nullptr, *h = nullptr;
        ASSERT_EQ(open_db(&d, c.name, VDB_BTREE, c.flags, 0, VDB_CREATE, c.subdb), 0);
        // This put has no transaction and the next one does, so the database holds both a settled
        // record and a pending one when it goes away.
        ASSERT_EQ(put(d, "before", "v"), 0);
        vdb_txn *txn = nullptr;
        ASSERT_EQ(txn_begin(env_, nullptr, &txn, 0), 0);
        ASSERT_EQ(put(d, "written", "v", 0, txn), 0);
        // The close has to come before the remove, which would otherwise answer EBUSY. The
        // transaction stays live through both.
        vdb_db_close(d, 0);
        if (c.name != nullptr) {
            ASSERT_EQ(db_create(&h, env_, 0), 0);
            ASSERT_EQ(vdb_db_remove(h, c.name, c.subdb, 0), 0);
            EXPECT_EQ(open_db(&d, c.name, VDB_UNKNOWN, 0, 0, 0, c.subdb), ENOENT);
        }
        ASSERT_EQ(c.commit ? txn_commit(txn, 0) : txn_abort(txn), 0);
        // The records are counted on disk from a closed home. Clearing env_ keeps it from naming a
        // closed environment if a later step ends the test early. A count of zero also means that
        // the next row may use the same file name again.
        ASSERT_EQ(vdb_env_close(env_, 0), 0);
        env_ = nullptr;
        EXPECT_EQ(stored_records(home_), 0u);
        ASSERT_EQ(open_env(&env_), 0);
    }
}

// Two sub-databases of different types share one file. Opening that file without a sub-database
// name gives a listing of them, which reads as a btree and refuses writes.
TEST_F(DbTest, SubDatabasesAndTheirListing) {
    vdb_db *a = nullptr, *b = nullptr, *list = nullptr;
    ASSERT_EQ(open_db(&a, "multi.db", VDB_BTREE, 0, 0, VDB_CREATE, "alpha"), 0);
    ASSERT_EQ(open_db(&b, "multi.db", VDB_RECNO, 0, 0, VDB_CREATE, "beta"), 0);
    ASSERT_EQ(put(a, "k", "in alpha"), 0);
    ASSERT_EQ(put(b, rec(1), "in beta"), 0);
    EXPECT_EQ(get(a, "k"), "in alpha");
    ASSERT_EQ(open_db(&list, "multi.db", VDB_UNKNOWN, 0, 0, 0), 0);
    EXPECT_EQ(vdb_db_get_type(list), VDB_BTREE);
    std::vector<std::string> names;
    // An item from walk has the form key=value; the part before the first "=" is the sub-database
    // name. The listing is expected in key order, alpha before beta.
    for (const std::string &item : walk(list)) names.push_back(item.substr(0, item.find('=')));
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(put(list, "gamma", "x"), EACCES);
    vdb_db_close(list, 0);
    // A file holding one plain database takes no sub-databases.
    vdb_db *plain = db("plain.db", VDB_BTREE), *sub = nullptr;
    EXPECT_EQ(open_db(&sub, "plain.db", VDB_BTREE, 0, 0, VDB_CREATE, "s"), EINVAL);
    vdb_db_close(plain, 0);
    vdb_db *h = nullptr;
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    // Both sub-databases are open here, yet the answer is EEXIST: the clash of names is reported
    // ahead of the open handles.
    EXPECT_EQ(vdb_db_rename(h, "multi.db", "alpha", "beta", 0), EEXIST);
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    EXPECT_EQ(vdb_db_remove(h, "multi.db", "alpha", 0), EBUSY);
    vdb_db_close(a, 0);
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    // Only handles on the sub-database itself stand in the way of its rename. The handle b on beta
    // is still open and does not matter here.
    EXPECT_EQ(vdb_db_rename(h, "multi.db", "alpha", "first", 0), 0);
    ASSERT_EQ(open_db(&a, "multi.db", VDB_BTREE, 0, 0, 0, "first"), 0);
    EXPECT_EQ(get(a, "k"), "in alpha");
    vdb_db_close(a, 0);
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    // Removing the whole file is stricter: one open sub-database, here b, is enough to block it.
    // Once b is closed, the remove takes the file and every sub-database with it.
    EXPECT_EQ(vdb_db_remove(h, "multi.db", nullptr, 0), EBUSY);
    vdb_db_close(b, 0);
    ASSERT_EQ(db_create(&h, env_, 0), 0);
    EXPECT_EQ(vdb_db_remove(h, "multi.db", nullptr, 0), 0);
    EXPECT_EQ(open_db(&a, "multi.db", VDB_BTREE, 0, 0, 0, "first"), ENOENT);
    EXPECT_EQ(open_db(&a, "multi.db", VDB_UNKNOWN, 0, 0, 0), ENOENT);
}

// The home's listing, "FILE[/SUBDB] TYPE RECORDS" each.
std::vector<std::string> listing(vdb_env *env) {
    std::vector<std::string> out;
    auto visit = [](const vdb_database_entry *e, void *arg) {
        std::string name = e->file;
        if (e->subdb != nullptr) name += std::string("/") + e->subdb;
        static_cast<std::vector<std::string> *>(arg)->push_back(
            name + " " + std::to_string(e->type) + " " + std::to_string(e->records));
        return 0;
    };
    EXPECT_EQ(vdb_env_list_databases(env, visit, &out), 0);
    return out;
}

TEST_F(DbTest, ListingNamesEveryDatabaseWithTypeAndCount) {
    EXPECT_EQ(listing(env_), std::vector<std::string>{});
    vdb_db *b = db("b.db", VDB_BTREE, VDB_DUP), *h = db("h.db", VDB_HASH);
    vdb_db *r = db("r.db", VDB_RECNO), *q = db("q.db", VDB_QUEUE, 0, 4);
    vdb_db *s1 = nullptr, *s2 = nullptr, *gone = db("gone.db", VDB_BTREE);
    ASSERT_EQ(open_db(&s1, "m.db", VDB_BTREE, 0, 0, VDB_CREATE, "one"), 0);
    ASSERT_EQ(open_db(&s2, "m.db", VDB_HASH, 0, 0, VDB_CREATE, "two"), 0);
    for (const char *d : {"1", "2", "3"}) ASSERT_EQ(put(b, "k", d), 0);
    ASSERT_EQ(put(h, "k", "v"), 0);
    ASSERT_EQ(put(r, rec(1), "x"), 0);
    ASSERT_EQ(put(r, rec(2), "y"), 0);
    ASSERT_EQ(put(q, rec(1), "ab"), 0);
    ASSERT_EQ(put(s2, "k", "v"), 0);
    ASSERT_EQ(put(gone, "k", "v"), 0);
    // An open transaction's writes are not counted; a temporary database is
    // not listed.
    vdb_txn *t = nullptr;
    ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
    ASSERT_EQ(put(h, "other", "v", 0, t), 0);
    vdb_db *tmp = nullptr;
    ASSERT_EQ(open_db(&tmp, nullptr, VDB_BTREE), 0);
    for (vdb_db *d : {b, h, r, q, s1, s2, gone}) vdb_db_close(d, 0);
    vdb_db *x = nullptr;
    ASSERT_EQ(db_create(&x, env_, 0), 0);
    ASSERT_EQ(vdb_db_remove(x, "gone.db", nullptr, 0), 0);
    ASSERT_EQ(db_create(&x, env_, 0), 0);
    ASSERT_EQ(vdb_db_rename(x, "m.db", "one", "uno", 0), 0);
    ASSERT_EQ(db_create(&x, env_, 0), 0);
    ASSERT_EQ(vdb_db_rename(x, "r.db", nullptr, "renamed.db", 0), 0);
    const std::vector<std::string> want = {
        "b.db 1 3", "h.db 2 1", "m.db/two 2 1", "m.db/uno 1 0", "q.db 4 1", "renamed.db 3 2",
    };
    EXPECT_EQ(listing(env_), want);
    ASSERT_EQ(txn_commit(t, 0), 0);
    vdb_db_close(tmp, 0);
    EXPECT_EQ(listing(env_)[1], "h.db 2 2");
    // The counts are the store's, not a cache's: they survive a reopen.
    reopen();
    EXPECT_EQ(listing(env_).size(), want.size());
    EXPECT_EQ(listing(env_)[1], "h.db 2 2");
    // A non-zero answer of visit stops the walk and is returned.
    int calls = 0;
    auto stop = [](const vdb_database_entry *, void *arg) { return ++*static_cast<int *>(arg), 7; };
    EXPECT_EQ(vdb_env_list_databases(env_, stop, &calls), 7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(vdb_env_list_databases(env_, nullptr, nullptr), EINVAL);
    EXPECT_EQ(vdb_env_list_databases(nullptr, stop, &calls), EINVAL);
}

// A null name gives a database private to its handle, so what is put into t cannot be seen through
// u. Such a database has no file that could hold sub-databases, hence the EINVAL for one.
TEST_F(DbTest, TemporaryDatabasesArePrivateAndVanish) {
    vdb_db *t = nullptr, *u = nullptr;
    EXPECT_EQ(open_db(&t, nullptr, VDB_BTREE, 0, 0, VDB_CREATE, "sub"), EINVAL);
    ASSERT_EQ(open_db(&t, nullptr, VDB_BTREE), 0);
    ASSERT_EQ(open_db(&u, nullptr, VDB_BTREE), 0);
    ASSERT_EQ(put(t, "k", "only in t"), 0);
    EXPECT_EQ(get(u, "k"), st(VDB_NOTFOUND));
    vdb_db_close(t, 0);
    vdb_db_close(u, 0);
    ASSERT_EQ(open_db(&t, nullptr, VDB_HASH), 0);
    EXPECT_EQ(walk(t).size(), 0u);
    vdb_db_close(t, 0);
}

TEST_F(DbTest, KeyRangeIsExactAndBtreeOnly) {
    vdb_db *d = db("range.db", VDB_BTREE, VDB_DUP);
    vdb_key_range r;
    db_datum key = in("c");
    ASSERT_EQ(vdb_db_key_range(d, nullptr, &key, &r, 0), 0);
    // With no records there is nothing to divide by, so all three fractions are 0 and do not add
    // up to 1.
    EXPECT_EQ(r.less + r.equal + r.greater, 0.0);
    // VDB_DUP keeps both "c" records although their data is the same, which makes five records in
    // all.
    for (const char *k : {"a", "b", "c", "c", "d"}) ASSERT_EQ(put(d, k, "x"), 0);
    struct Case {
        const char *key;
        double less, equal, greater;
    };
    // For "c", two of five records lie below, two match and one lies above: 0.4, 0.4, 0.2. The
    // absent "bb" has a and b below it and three records above. The empty key sorts before
    // everything, and "z" after.
    const Case cases[] = {{"c", 0.4, 0.4, 0.2}, {"bb", 0.4, 0, 0.6}, {"", 0, 0, 1}, {"z", 1, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        key = in(c.key);
        ASSERT_EQ(vdb_db_key_range(d, nullptr, &key, &r, 0), 0);
        EXPECT_DOUBLE_EQ(r.less, c.less);
        EXPECT_DOUBLE_EQ(r.equal, c.equal);
        EXPECT_DOUBLE_EQ(r.greater, c.greater);
    }
    vdb_db *h = db("range.h", VDB_HASH);
    EXPECT_EQ(vdb_db_key_range(h, nullptr, &key, &r, 0), EINVAL);
}

// A key range comes from the ranks of where the key's items start and end,
// so past 10,000 records its fractions are still the exact ones: with the
// records in memory or in files, with duplicates, and with a first part
// deleted (its tombstones still there).
TEST_F(DbTest, KeyRangeBeyondTenThousandRecordsIsExact) {
    // Deleting 4000 of the 15000 keys leaves 11000, so every row stays above ten thousand live
    // records.
    const int kKeys = 15000, kDeleted = 4000;
    struct Case {
        const char *what;
        uint32_t flags;
        int dups;
        bool flush_half, delete_half;
    };
    const Case cases[] = {
        {"in memory", 0, 1, false, false},
        {"half in files", 0, 1, true, false},
        {"duplicates", VDB_DUP, 2, true, false},
        {"a first part deleted", 0, 1, true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "estimate" + std::to_string(n++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_BTREE, c.flags);
        // The number is padded with zeros to seven digits so that byte order equals numeric order:
        // k0000009 sorts before k0000010. The expected ranks below depend on this.
        auto key_of = [](int i) {
            char b[16];
            snprintf(b, sizeof b, "k%07d", i);
            return std::string(b);
        };
        // A fixed shuffle: keys do not arrive in order.
        for (int step = 0; step < kKeys; ++step) {
            // 7919 shares no factor with 15000, so every key number from 0 to 14999 turns up
            // exactly once: step 1 gives 7919, step 2 gives 838. A key count that is a multiple of
            // 7919 would break this.
            int i = static_cast<int>((static_cast<uint64_t>(step) * 7919) % kKeys);
            for (int j = 0; j < c.dups; ++j) ASSERT_EQ(put(d, key_of(i), std::string(90, 'v')), 0);
            // This fires once, after 7501 keys are in. The old handle belongs to the closed
            // environment, so d is opened again by name, and the remaining keys are then written
            // through the new engine.
            if (c.flush_half && step == kKeys / 2) {
                // A new engine's recovery writes what the log holds into files.
                ASSERT_EQ(vdb_env_close(env_, 0), 0);
                vdb_engine_close_idle();
                ASSERT_EQ(open_env(&env_), 0);
                d = db(name.c_str(), VDB_BTREE, c.flags);
            }
        }
        int first = 0;
        if (c.delete_half) {
            for (int i = 0; i < kDeleted; ++i) {
                std::string k = key_of(i);
                db_datum key = in(k);
                ASSERT_EQ(vdb_db_del(d, nullptr, &key, 0), 0);
            }
            first = kDeleted;
        }
        // A double, so that the divisions below are not integer ones. Duplicates need no term
        // here: with two records for each key, numerator and denominator both double and the
        // fractions stay the same.
        double live = kKeys - first;
        // Nine probes, evenly spaced from the first live key up to 15000, one past the last key.
        // The step is 1875, or 1375 after the deletes.
        for (int probe = first; probe <= kKeys; probe += (kKeys - first) / 8) {
            SCOPED_TRACE("probe " + std::to_string(probe));
            std::string k = key_of(probe);
            db_datum key = in(k);
            vdb_key_range r;
            ASSERT_EQ(vdb_db_key_range(d, nullptr, &key, &r, 0), 0);
            // The last probe names a key that does not exist and matches nothing. For probe 5375
            // after the deletes, less is 1375/11000, equal is 1/11000 and greater is 9624/11000.
            int at = probe < kKeys ? 1 : 0;
            EXPECT_DOUBLE_EQ(r.less, (probe - first) / live);
            EXPECT_DOUBLE_EQ(r.equal, at / live);
            EXPECT_DOUBLE_EQ(r.greater, (kKeys - probe - at) / live);
        }
    }
}

TEST_F(DbTest, StatCountsAndLayoutPerType) {
    struct Case {
        const char *what;
        int type;
        uint32_t flags, re_len;
        // Index of the key count in the stat words, which differs by type: 1 for btree and recno,
        // 3 for hash and queue. The data count is the word after it.
        size_t nkeys_at;
        uint32_t nkeys, ndata;
    };
    const Case cases[] = {
        {"btree with duplicates", VDB_BTREE, VDB_DUP, 0, 1, 2, 3},
        {"hash", VDB_HASH, 0, 0, 3, 2, 2},
        {"recno", VDB_RECNO, 0, 0, 1, 2, 2},
        {"queue", VDB_QUEUE, 0, 4, 3, 2, 2},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "stat" + std::to_string(n++);
        vdb_db *d = db(name.c_str(), c.type, c.flags, c.re_len);
        bool numbered = c.type == VDB_RECNO || c.type == VDB_QUEUE;
        // Record 2 is left out on purpose: the expected counts of 2 show that a gap in the
        // numbering is not counted as a record.
        std::vector<std::string> keys = numbered ? std::vector<std::string>{rec(1), rec(3)}
                                                 : std::vector<std::string>{"a", "b"};
        for (const std::string &k : keys) ASSERT_EQ(put(d, k, "v"), 0);
        // A second item under "a" separates the two counts: two keys but three data items.
        if (c.flags == VDB_DUP) {
            ASSERT_EQ(put(d, "a", "w"), 0);
        }
        uint32_t *w = nullptr;
        EXPECT_EQ(vdb_db_stat(d, &w, nullptr, VDB_NEXT), EINVAL);
        ASSERT_EQ(vdb_db_stat(d, &w, nullptr, 0), 0);
        EXPECT_EQ(w[c.nkeys_at], c.nkeys);
        EXPECT_EQ(w[c.nkeys_at + 1], c.ndata);
        if (c.type == VDB_QUEUE) {
            // Matches the re_len of 4 from the table. In the queue layout it is word 7, whereas
            // the recno test above reads it from word 6.
            EXPECT_EQ(w[7], 4u);
            EXPECT_EQ(w[10], 1u);  // first_recno
            // One past the highest record number put, 3, even though only two records exist.
            EXPECT_EQ(w[11], 4u);  // cur_recno
        }
        __os_free(w, 0);
        vdb_db_close(d, 0);
    }
}

}  // namespace
// A put learns whether its key is there (the count moves only when it is
// not) and may keep that knowledge: every way the key can go or come back
// afterwards must leave the count exact, after the case's steps and after
// one more put of k, which must find it there or not as the steps left it.
TEST_F(DbTest, CountsStayExactWhereverAKeyGoesAndComesBack) {
    struct Tapped {
        std::vector<std::string> batches;
        static void take(void *arg, const char *, const char *batch, size_t len) {
            static_cast<Tapped *>(arg)->batches.emplace_back(batch, len);
        }
    };
    auto del = [](vdb_db *d, vdb_txn *txn) {
        db_datum key = in("k");
        return vdb_db_del(d, txn, &key, 0);
    };
    struct Case {
        const char *what;
        uint32_t items;  // after the steps, "other" included
        std::function<void(vdb_db *)> steps;
    };
    const Case cases[] = {
        {"deleted, then put again", 1,
         [&](vdb_db *d) {
             ASSERT_EQ(put(d, "k", "1"), 0);
             ASSERT_EQ(put(d, "k", "2"), 0);
             ASSERT_EQ(del(d, nullptr), 0);
         }},
        {"deleted in a transaction that aborts", 2,
         [&](vdb_db *d) {
             ASSERT_EQ(put(d, "k", "1"), 0);
             vdb_txn *t = nullptr;
             ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
             ASSERT_EQ(del(d, t), 0);
             ASSERT_EQ(txn_abort(t), 0);
         }},
        {"deleted and put again in one transaction", 2,
         [&](vdb_db *d) {
             ASSERT_EQ(put(d, "k", "1"), 0);
             vdb_txn *t = nullptr;
             ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
             ASSERT_EQ(del(d, t), 0);
             ASSERT_EQ(put(d, "k", "2", 0, t), 0);
             ASSERT_EQ(txn_commit(t, 0), 0);
         }},
        {"new, put twice in one transaction", 2,
         [&](vdb_db *d) {
             vdb_txn *t = nullptr;
             ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
             ASSERT_EQ(put(d, "k", "1", 0, t), 0);
             ASSERT_EQ(put(d, "k", "2", 0, t), 0);
             ASSERT_EQ(txn_commit(t, 0), 0);
         }},
        {"deleted outside, put again in a transaction", 2,
         [&](vdb_db *d) {
             ASSERT_EQ(put(d, "k", "1"), 0);
             ASSERT_EQ(del(d, nullptr), 0);
             vdb_txn *t = nullptr;
             ASSERT_EQ(txn_begin(env_, nullptr, &t, 0), 0);
             ASSERT_EQ(put(d, "k", "2", 0, t), 0);
             ASSERT_EQ(txn_commit(t, 0), 0);
         }},
        {"refused over itself, put after its delete", 2,
         [&](vdb_db *d) {
             ASSERT_EQ(put(d, "k", "1"), 0);
             EXPECT_EQ(put(d, "k", "2", VDB_NOOVERWRITE), VDB_KEYEXIST);
             ASSERT_EQ(del(d, nullptr), 0);
             ASSERT_EQ(put(d, "k", "3", VDB_NOOVERWRITE), 0);
         }},
        {"deleted by a copy's applied batch", 1,
         [&](vdb_db *d) {
             Tapped tapped;
             ASSERT_EQ(put(d, "k", "1"), 0);
             vdb_replica_tap(Tapped::take, &tapped);
             int ret = del(d, nullptr);
             vdb_replica_tap(nullptr, nullptr);
             ASSERT_EQ(ret, 0);
             ASSERT_EQ(tapped.batches.size(), 1u);
             ASSERT_EQ(put(d, "k", "2"), 0);
             ASSERT_EQ(put(d, "k", "3"), 0);
             const char *batch = tapped.batches[0].data();
             size_t len = tapped.batches[0].size();
             ASSERT_EQ(vdb_replica_apply(env_, &batch, &len, 1, 1), 0);
             ASSERT_EQ(get(d, "k"), "#" + std::to_string(VDB_NOTFOUND));
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "known" + std::to_string(n++) + ".db";
        vdb_db *d = db(name.c_str(), VDB_BTREE);
        ASSERT_EQ(put(d, "other", "v"), 0);
        auto items = [&] {
            uint32_t *w = nullptr, n = 0;
            EXPECT_EQ(vdb_db_stat(d, &w, nullptr, 0), 0);
            if (w != nullptr) n = w[2];
            __os_free(w, 0);
            return n;
        };
        c.steps(d);
        EXPECT_EQ(items(), c.items);
        ASSERT_EQ(put(d, "k", "last"), 0);
        EXPECT_EQ(items(), 2u);
        vdb_db_close(d, 0);
    }
}

}  // namespace storage_test
