// A program of one's own against the Varnholt DB server: open an
// environment in a served home, a database in it, store three records in a
// transaction, read one back and walk them all with a cursor.
//
//   quickstart [HOST [HOME]]     (defaults: 127.0.0.1, default)
#include <stdio.h>

#include <string>

#include <varnholt-db/vdb_client.h>
#include <varnholt-db/vdb_status.h>

namespace {

int fail(const char *what, int status) {
    fprintf(stderr, "quickstart: %s: %s\n", what, vdb::status_text(status));
    return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
    const char *host = argc > 1 ? argv[1] : "127.0.0.1";
    const char *home = argc > 2 ? argv[2] : "default";

    vdb::Connection conn;
    int ret = conn.connect(host);
    if (ret != 0) return fail(conn.last_error().c_str(), ret);

    vdb::Env env;
    if ((ret = vdb::Env::create(&conn, 0, &env)) != 0) return fail("env create", ret);
    ret = env.open(home, VDB_CREATE | VDB_INIT_LOCK | VDB_INIT_LOG | VDB_INIT_MPOOL | VDB_INIT_TXN,
                   0);
    if (ret != 0) return fail("env open", ret);

    vdb::Db db;
    if ((ret = vdb::Db::create(env, 0, &db)) != 0) return fail("db create", ret);
    if ((ret = db.open("fruit.db", "", VDB_BTREE, VDB_CREATE, 0644)) != 0)
        return fail("db open", ret);

    vdb::Txn txn;
    if ((ret = vdb::Txn::begin(env, nullptr, 0, &txn)) != 0) return fail("txn begin", ret);
    const char *const records[][2] = {{"apple", "red"}, {"banana", "yellow"}, {"cherry", "dark"}};
    for (const auto &r : records)
        if ((ret = db.put(&txn, r[0], r[1], 0)) != 0) return fail("put", ret);
    if ((ret = txn.commit()) != 0) return fail("commit", ret);

    std::string key, data;
    if ((ret = db.get(nullptr, "banana", "", 0, &key, &data)) != 0) return fail("get", ret);
    printf("get banana: %s\n", data.c_str());

    vdb::Cursor cursor;
    if ((ret = db.cursor(nullptr, 0, &cursor)) != 0) return fail("cursor", ret);
    while ((ret = cursor.get("", "", VDB_NEXT, &key, &data)) == 0)
        printf("%s=%s\n", key.c_str(), data.c_str());
    if (ret != VDB_NOTFOUND) return fail("cursor get", ret);
    // The handles close as they go out of scope: cursor, database,
    // environment.
    return 0;
}
