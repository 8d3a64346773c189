// Replies held for a log sync (db_server_hold.h).
#include "server/db_server_hold.h"

#include <errno.h>

uint64_t (*hold_log_point)(void) = nullptr;
int (*hold_log_state)(uint64_t point) = nullptr;

bool hold_take(reply_hold *h, const call_held *left, conn_buf *out, size_t start) {
    if (left->hold.sync == nullptr) return false;
    h->sync = left->hold.sync;
    h->seq = left->hold.seq;
    h->call = left->call;
    h->log_point = hold_log_point != nullptr ? hold_log_point() : 0;
    // A reply that could not be appended is not there to hold; the call
    // still waits for its sync, so the connection's order stays.
    if (out->len > start && buf_append(&h->reply, out->data + start, out->len - start) == 0)
        out->len = start;
    return true;
}

namespace {

uint32_t word_at(const char *b, size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// The record: its mark, xid, REPLY, MSG_ACCEPTED, the verifier (flavor,
// length, bytes), SUCCESS, then the results, whose first word is the
// status in every procedure's reply.
void reply_record_set_status(char *record, size_t len, int status) {
    if (len < 32 || word_at(record, 12) != 0) return;
    size_t verifier = word_at(record, 20);
    if (verifier > len) return;
    size_t accept = 24 + ((verifier + 3) & ~size_t{3});
    if (len < accept + 8 || word_at(record, accept) != 0) return;
    uint32_t v = static_cast<uint32_t>(status);
    char *p = record + accept + 4;
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

namespace {

void hold_clear(reply_hold *h) {
    vdb_sync_release(h->sync);
    buf_release(&h->reply);
    *h = reply_hold{nullptr, 0, 0, conn_buf{nullptr, 0, 0}, metrics_call_record{}};
}

}  // namespace

int hold_release(reply_hold *h, conn_buf *out) {
    int state = vdb_sync_state(h->sync, h->seq);
    if (state == EINPROGRESS) return EINPROGRESS;
    if (state == 0 && h->log_point != 0) {
        int logged = hold_log_state(h->log_point);
        if (logged == EINPROGRESS) return EINPROGRESS;
        if (logged != 0) {
            hold_drop(h);
            return logged;
        }
    }
    // Every reply that can be held is a status alone.
    if (state != 0) reply_record_set_status(h->reply.data, h->reply.len, state);
    int err = buf_append(out, h->reply.data, h->reply.len);
    metrics_call_end(&h->call, state != 0 ? state : h->call.status);
    hold_clear(h);
    return err;
}

void hold_drop(reply_hold *h) {
    if (hold_waits(h)) metrics_call_end(&h->call, h->call.status);
    hold_clear(h);
}
