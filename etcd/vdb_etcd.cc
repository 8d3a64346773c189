// The etcd client over the JSON gateway (see vdb_etcd.h). The gateway
// leaves out every field that holds its zero value: a failed transaction has
// no "succeeded", a lease that is gone renews to no "TTL", an empty range
// has no "kvs". Numbers of 64 bits come as decimal text.
#include "etcd/vdb_etcd.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace vdb {

namespace {

using json = nlohmann::json;

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(const std::string &in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                     static_cast<uint8_t>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
    }
    size_t rest = in.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string b64_decode(const std::string &in) {
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (char ch : in) {
        const char *at = ch == '\0' ? nullptr : strchr(kB64, ch);
        if (at == nullptr) continue;  // padding
        v = v << 6 | static_cast<uint32_t>(at - kB64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

// A 64-bit field that the gateway writes as text, or 0 when it left it out.
int64_t field_num(const json &obj, const char *name) {
    auto it = obj.find(name);
    if (it == obj.end()) return 0;
    if (it->is_string()) return strtoll(it->get<std::string>().c_str(), nullptr, 10);
    if (it->is_number()) return it->get<int64_t>();
    return 0;
}

// The end of the range of keys that start with prefix: prefix with its last
// byte below 0xff raised by one (the gateway's "prefix" form).
std::string prefix_end(std::string prefix) {
    while (!prefix.empty()) {
        unsigned char last = static_cast<unsigned char>(prefix.back());
        if (last < 0xff) {
            prefix.back() = static_cast<char>(last + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return std::string(1, '\0');  // every key
}

size_t gather(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

// Parses a reply; false with the reason in *error when it is not JSON.
bool parse(const std::string &text, json *out, std::string *error) {
    *out = json::parse(text, nullptr, false);
    if (!out->is_discarded() && out->is_object()) return true;
    *error = "etcd: reply is not a JSON object";
    return false;
}

// The comparison that holds while key does not exist.
json compare_absent(const std::string &key) {
    return {{"key", b64_encode(key)},
            {"target", "CREATE"},
            {"result", "EQUAL"},
            {"create_revision", "0"}};
}

// A transaction's condition that key holds value.
json compare_value(const std::string &key, const std::string &value) {
    return {{"key", b64_encode(key)},
            {"target", "VALUE"},
            {"result", "EQUAL"},
            {"value", b64_encode(value)}};
}

}  // namespace

void etcd_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::vector<std::string> etcd_split_urls(const std::string &list) {
    std::vector<std::string> urls;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) urls.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return urls;
}

Etcd::Etcd(std::vector<std::string> urls, unsigned timeout_ms)
    : urls_(std::move(urls)), timeout_ms_(timeout_ms) {
    etcd_global_init();
    curl_ = curl_easy_init();
}

Etcd::~Etcd() {
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL *>(curl_));
}

int Etcd::post(const char *path, const std::string &body, std::string *reply) {
    CURL *curl = static_cast<CURL *>(curl_);
    if (curl == nullptr || urls_.empty()) {
        error_ = curl == nullptr ? "etcd: no curl handle" : "etcd: no endpoint";
        return -1;
    }
    struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    int result = -1;
    for (size_t tried = 0; tried < urls_.size(); tried++) {
        const std::string &base = urls_[current_];
        std::string url = base + path;
        std::string got;
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms_));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms_));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, gather);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
        CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK) {
            error_ = "etcd " + base + ": " + curl_easy_strerror(code);
            current_ = (current_ + 1) % urls_.size();
            continue;
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 200) {
            *reply = std::move(got);
            result = 0;
        } else {
            json err;
            std::string ignored;
            std::string why =
                parse(got, &err, &ignored) && err.contains("message") && err["message"].is_string()
                    ? err["message"].get<std::string>()
                    : "HTTP status " + std::to_string(status);
            error_ = "etcd " + base + ": " + why;
        }
        break;
    }
    curl_slist_free_all(headers);
    return result;
}

int Etcd::lease_grant(int64_t ttl, int64_t *id, int64_t *granted) {
    std::string text;
    json reply;
    if (post("/v3/lease/grant", json({{"TTL", ttl}}).dump(), &text) != 0) return -1;
    if (!parse(text, &reply, &error_)) return -1;
    if (field_num(reply, "ID") == 0) {
        error_ = "etcd: lease grant answered no ID";
        return -1;
    }
    *id = field_num(reply, "ID");
    *granted = field_num(reply, "TTL");
    return 0;
}

int Etcd::lease_keepalive(int64_t id, int64_t *ttl) {
    std::string text;
    json reply;
    if (post("/v3/lease/keepalive", json({{"ID", std::to_string(id)}}).dump(), &text) != 0)
        return -1;
    if (!parse(text, &reply, &error_)) return -1;
    // The gateway wraps each message of the keep-alive stream in "result".
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) {
        error_ = "etcd: keep-alive answered no result";
        return -1;
    }
    *ttl = field_num(*result, "TTL");
    return 0;
}

int Etcd::lease_revoke(int64_t id) {
    std::string text;
    if (post("/v3/lease/revoke", json({{"ID", std::to_string(id)}}).dump(), &text) == 0) return 0;
    return error_.find("lease not found") != std::string::npos ? 0 : -1;
}

int Etcd::create(const std::string &key, const std::string &value, int64_t lease, bool *created,
                 std::string *holder, int64_t *holder_lease) {
    json put = {{"key", b64_encode(key)}, {"value", b64_encode(value)}};
    if (lease != 0) put["lease"] = std::to_string(lease);
    json body = {{"compare", json::array({compare_absent(key)})},
                 {"success", json::array({{{"request_put", put}}})},
                 {"failure", json::array({{{"request_range", {{"key", b64_encode(key)}}}}})}};
    std::string text;
    json reply;
    if (post("/v3/kv/txn", body.dump(), &text) != 0) return -1;
    if (!parse(text, &reply, &error_)) return -1;
    bool ok = reply.value("succeeded", false);
    std::string present;
    int64_t present_lease = 0;
    if (!ok) {
        // The failure branch read the key in the same transaction.
        const json &responses = reply.value("responses", json::array());
        for (const json &r : responses) {
            const json &kvs = r.value("response_range", json::object()).value("kvs", json::array());
            if (kvs.empty()) continue;
            present = b64_decode(kvs[0].value("value", ""));
            present_lease = field_num(kvs[0], "lease");
        }
    }
    *created = ok;
    if (!ok) *holder = present;
    if (!ok && holder_lease != nullptr) *holder_lease = present_lease;
    return 0;
}

int Etcd::remove_if(const std::string &key, const std::string &value, bool *deleted) {
    json body = {
        {"compare", json::array({compare_value(key, value)})},
        {"success", json::array({{{"request_delete_range", {{"key", b64_encode(key)}}}}})}};
    std::string text;
    json reply;
    if (post("/v3/kv/txn", body.dump(), &text) != 0) return -1;
    if (!parse(text, &reply, &error_)) return -1;
    *deleted = reply.value("succeeded", false);
    return 0;
}

int Etcd::replace_if(const std::string &key, const std::string &old, const std::string &value,
                     int64_t lease, bool *replaced) {
    json put = {{"key", b64_encode(key)}, {"value", b64_encode(value)}};
    if (lease != 0) put["lease"] = std::to_string(lease);
    json body = {{"compare", json::array({compare_value(key, old)})},
                 {"success", json::array({{{"request_put", put}}})}};
    std::string text;
    json reply;
    if (post("/v3/kv/txn", body.dump(), &text) != 0) return -1;
    if (!parse(text, &reply, &error_)) return -1;
    *replaced = reply.value("succeeded", false);
    return 0;
}

int Etcd::get(const std::string &key, bool *found, std::string *value) {
    std::string text;
    json reply;
    if (post("/v3/kv/range", json({{"key", b64_encode(key)}}).dump(), &text) != 0) return -1;
    if (!parse(text, &reply, &error_)) return -1;
    const json &kvs = reply.value("kvs", json::array());
    *found = !kvs.empty();
    *value = kvs.empty() ? std::string() : b64_decode(kvs[0].value("value", ""));
    return 0;
}

int Etcd::list(const std::string &prefix, std::vector<std::pair<std::string, std::string>> *pairs) {
    json body = {{"key", b64_encode(prefix)}, {"range_end", b64_encode(prefix_end(prefix))}};
    std::string text;
    json reply;
    if (post("/v3/kv/range", body.dump(), &text) != 0) return -1;
    if (!parse(text, &reply, &error_)) return -1;
    pairs->clear();
    for (const json &kv : reply.value("kvs", json::array()))
        pairs->emplace_back(b64_decode(kv.value("key", "")), b64_decode(kv.value("value", "")));
    return 0;
}

}  // namespace vdb
