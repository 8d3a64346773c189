// Replies held for a log sync (db_server_hold.h).
#include "db_server_hold.h"

#include <errno.h>

bool hold_take(reply_hold *h, conn_buf *out, size_t start) {
    uint64_t seq = 0;
    vdb_sync *sync = vdb_sync_take(&seq);
    if (sync == nullptr) return false;
    h->sync = sync;
    h->seq = seq;
    // A reply that could not be appended is not there to hold; the call
    // still waits for its sync, so the connection's order stays.
    if (out->len > start && buf_append(&h->reply, out->data + start, out->len - start) == 0)
        out->len = start;
    return true;
}

int hold_release(reply_hold *h, conn_buf *out) {
    int state = vdb_sync_state(h->sync, h->seq, 0);
    if (state == EINPROGRESS) return EINPROGRESS;
    conn_buf *reply = &h->reply;
    if (state != 0 && reply->len >= 8) {
        // The status word, big-endian as XDR writes it; the record mark
        // before it is unchanged.
        uint32_t v = static_cast<uint32_t>(state);
        char *p = reply->data + reply->len - 4;
        p[0] = static_cast<char>(v >> 24);
        p[1] = static_cast<char>(v >> 16);
        p[2] = static_cast<char>(v >> 8);
        p[3] = static_cast<char>(v);
    }
    int err = buf_append(out, reply->data, reply->len);
    hold_drop(h);
    return err;
}

void hold_drop(reply_hold *h) {
    vdb_sync_release(h->sync);
    buf_release(&h->reply);
    *h = reply_hold{nullptr, 0, conn_buf{nullptr, 0, 0}};
}
