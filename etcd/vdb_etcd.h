// A small client of etcd's v3 API through its JSON gateway: each request is
// one HTTP POST of a JSON body to /v3/..., with keys and values in base64
// and 64-bit numbers as decimal text, over libcurl. It covers what homes
// placed through etcd need: leases (grant, keep-alive, revoke), a put that
// succeeds only while the key is absent, a put and a delete that succeed
// only while the key holds a given value, and reads of one key or of a
// prefix.
//
// One object holds one curl handle, and so one kept-alive connection. It
// tries the endpoints in turn, starting with the one that answered last, and
// moves on only when an endpoint cannot be reached; an answer from etcd (an
// error included) is final. Every request is bounded by the object's
// timeout. An object is used by one thread at a time; objects on several
// threads are independent (etcd_global_init must have run first).
#ifndef VDB_CLIENT_VDB_ETCD_H
#define VDB_CLIENT_VDB_ETCD_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace vdb {

// Initialises libcurl for the process; idempotent, and thread-safe after
// the first call. A program that starts threads calls it ahead of starting them.
void etcd_global_init();

// Splits "URL[,URL...]" into its URLs; empty pieces are dropped.
std::vector<std::string> etcd_split_urls(const std::string &list);

class Etcd {
  public:
    // urls: "http://HOST:PORT" each; timeout_ms bounds each request
    // (connecting included).
    Etcd(std::vector<std::string> urls, unsigned timeout_ms);
    ~Etcd();
    Etcd(const Etcd &) = delete;
    Etcd &operator=(const Etcd &) = delete;

    // Every method returns 0 on success; -1 when no endpoint answered in
    // time or etcd answered an error, with the reason in error(). The
    // out-parameters are written only on success.

    // A new lease of ttl seconds: its ID and the TTL etcd granted (etcd
    // raises a TTL below its minimum).
    int lease_grant(int64_t ttl, int64_t *id, int64_t *granted);
    // Renews the lease: *ttl the seconds it has left, 0 when the lease
    // does not exist.
    int lease_keepalive(int64_t id, int64_t *ttl);
    // Ends the lease and deletes every key attached to it. A lease that no
    // longer exists is not an error.
    int lease_revoke(int64_t id);

    // Puts key = value attached to lease (0: none) in one transaction that
    // succeeds only when the key does not exist. *created true then;
    // otherwise false, with the value the key holds in *holder and, when
    // holder_lease is not null, the lease it is attached to (0: none) there.
    int create(const std::string &key, const std::string &value, int64_t lease, bool *created,
               std::string *holder, int64_t *holder_lease = nullptr);
    // Deletes key in one transaction that succeeds only while it holds
    // value; *deleted tells whether it did.
    int remove_if(const std::string &key, const std::string &value, bool *deleted);
    // Puts key = value attached to lease (0: none) in one transaction that
    // succeeds only while key holds old; *replaced tells whether it did.
    int replace_if(const std::string &key, const std::string &old, const std::string &value,
                   int64_t lease, bool *replaced);
    // *found and the value of key (empty when not found).
    int get(const std::string &key, bool *found, std::string *value);
    // Every key starting with prefix and its value, in key order.
    int list(const std::string &prefix, std::vector<std::pair<std::string, std::string>> *pairs);

    const std::string &error() const { return error_; }

  private:
    // POSTs body to path on the first endpoint that answers; the reply body
    // in *reply when etcd answered 200.
    int post(const char *path, const std::string &body, std::string *reply);

    std::vector<std::string> urls_;
    size_t current_ = 0;
    unsigned timeout_ms_;
    void *curl_ = nullptr;
    std::string error_;
};

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_ETCD_H
