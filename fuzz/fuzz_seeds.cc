// Writes the seed corpora of both fuzz targets from the scripted sessions:
// for the call target each session in its input format; for the record
// target the same calls as RPC records, their handle references replaced by
// the IDs that a run of the session through the harness gives, and a few
// inputs on record marking and call headers. Usage: fuzz_seeds CALLS RECORDS.
#include <stdio.h>

#include <fstream>
#include <string>

#include "call_harness.h"
#include "call_sessions.h"
#include "raw_rpc.h"

namespace {

using vdb_test::rpc_call_body;
using vdb_test::rpc_record;
using vdb_test::xdr_uint;

constexpr uint32_t kProg = 351457;

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
}

// The session's calls as records; the clock does not move on this road.
std::string session_records(const vdb_test::session_script &script) {
    std::string out(1, '\0');  // the server's record bound, reads of 1 to 64 bytes
    uint32_t xid = 1;
    for (const vdb_test::session_step &s : script.steps) {
        if (s.proc == 0) continue;
        std::string args = vdb_test::harness_resolve(s.args);
        vdb_test::harness_call(s.proc, args.data(), args.size());
        out += rpc_record(rpc_call_body(xid++, kProg, 1, s.proc, args));
    }
    vdb_test::harness_reset();
    return out;
}

// Marks and headers: a call in three fragments (one empty), then a version,
// program, procedure and credential that are refused, and a reply message.
std::string headers() {
    std::string create = rpc_call_body(7, kProg, 1, 3, xdr_uint(0));
    std::string out(1, '\1');  // the 1 KiB record bound
    out += xdr_uint(5) + create.substr(0, 5) + xdr_uint(0) +
           xdr_uint(0x80000000u | static_cast<uint32_t>(create.size() - 5)) + create.substr(5);
    out += rpc_record(vdb_test::rpc_call_body_auth(8, 3, kProg, 1, 3, 0, "", 0, "", ""));
    out += rpc_record(rpc_call_body(9, 100000, 1, 0, ""));
    out += rpc_record(rpc_call_body(10, kProg, 2, 0, ""));
    out += rpc_record(rpc_call_body(11, kProg, 1, 41, ""));
    out += rpc_record(vdb_test::rpc_call_body_auth(
        12, 2, kProg, 1, 0, 1, vdb_test::auth_sys_cred(1, "host", 0, 0, {0}), 0, "", ""));
    out += rpc_record(rpc_call_body(13, kProg, 1, 5, xdr_uint(1) + xdr_uint(0x7fffffff)));
    out += rpc_record(xdr_uint(14) + xdr_uint(1) + xdr_uint(0));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fuzz_seeds CALLS RECORDS\n");
        return 2;
    }
    std::string failed = vdb_test::harness_init();
    if (!failed.empty()) {
        fprintf(stderr, "fuzz_seeds: %s\n", failed.c_str());
        return 1;
    }
    bool ok = write_file(std::string(argv[2]) + "/headers", headers());
    for (const vdb_test::session_script &s : vdb_test::call_sessions()) {
        ok &= write_file(std::string(argv[1]) + "/" + s.name, vdb_test::session_fuzz_input(s));
        ok &= write_file(std::string(argv[2]) + "/" + s.name, session_records(s));
    }
    return ok ? 0 : 1;
}
