// Fuzz target: raw bytes from a connection into the server's two layers
// below the dispatcher, the record-marking assembler and the call layer
// (db_server_call.h), over the real dispatcher, handlers, table and library.
//
// The first input byte picks the record bound (bit 0: 1 KiB or the server's
// own) and the sizes in which the rest arrives (the low bits of successive
// bytes of a small generator seeded by it), so that marks and records are
// split across reads at every point. Every complete record is served as a
// call. A verdict to close ends the connection: the assembler is reset and
// the bytes that follow arrive on a new one. After every call the output
// must be whole reply records and the handle table must hold its
// invariants; at the end the table is emptied as the call target's is.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "call_harness.h"
#include "server/db_server_call.h"
#include "server/db_server_loop.h"

namespace {

[[noreturn]] void breach(const std::string &what) {
    fprintf(stderr, "fuzz_records: %s\n", what.c_str());
    abort();
}

// Whether out holds nothing but whole records of one last fragment each.
bool whole_records(const conn_buf &out) {
    size_t at = 0;
    while (at < out.len) {
        if (out.len - at < 4) return false;
        const unsigned char *m = reinterpret_cast<const unsigned char *>(out.data + at);
        uint32_t mark = uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | m[3];
        size_t len = mark & 0x7fffffffu;
        if ((mark & 0x80000000u) == 0 || len < 12 || out.len - at - 4 < len) return false;
        at += 4 + len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *dir = getenv("VDB_FUZZ_DIR");
    std::string failed = vdb_test::harness_init(dir != nullptr ? dir : "/dev/shm");
    if (!failed.empty()) failed = vdb_test::harness_init();
    if (!failed.empty()) breach(failed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t max_record = (data[0] & 1) != 0 ? 1024 : loop_default_limits.max_record;
    uint32_t chunks = data[0] | 0x100u;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    rec_assembler a;
    memset(&a, 0, sizeof(a));
    conn_buf out = {nullptr, 0, 0};
    while (left > 0) {
        chunks = chunks * 1103515245u + 12345u;
        size_t n = 1 + ((chunks >> 16) % 64);
        if (n > left) n = left;
        const char *feed = rest;
        size_t feed_len = n;
        rest += n;
        left -= n;
        while (feed_len > 0) {
            const char *rec;
            size_t rec_len;
            rec_verdict v = rec_feed(&a, max_record, &feed, &feed_len, &rec, &rec_len);
            if (v == REC_MORE) break;
            bool close = v == REC_CLOSE;
            if (!close) {
                const call_origin none = {-1, nullptr, CALL_IN_PROCESS};
                call_held held;
                close = call_serve(rec, rec_len, &none, &out, &held) == CALL_CLOSE;
                if (!whole_records(out)) breach("the output is not whole reply records");
                std::string broken = vdb_test::handle_table_check();
                if (!broken.empty()) breach("after a call: " + broken);
            }
            if (close) {
                rec_reset(&a);
                feed_len = 0;  // the connection is gone, and what it had in flight
            }
        }
        // The loop sends the turn's replies and gives the buffer back.
        out.len = 0;
    }
    rec_reset(&a);
    buf_release(&out);
    std::string left_over = vdb_test::harness_reset();
    if (!left_over.empty()) breach(left_over);
    return 0;
}
