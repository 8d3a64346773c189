// The client's raw layer: one TCP connection to program 351457 and calls of
// any procedure with its argument record, answering the RPC library's
// clnt_stat. The call table and the per-procedure traits are expanded from
// DB_SERVER_PROCEDURES, so the client names no procedure by hand.
//
// Decoded replies own memory that XDR allocated; a Reply<P> holds one record
// and releases it with xdr_free when it goes or is cleared. A Connection is
// neither copied nor moved: the typed handles of vdb_client.h point at it
// and are registered with it, so that one destroyed first empties them. A
// Connection belongs to one thread at a time; threads that call at once use
// a Connection each.
#ifndef VDB_CLIENT_VDB_RPC_H
#define VDB_CLIENT_VDB_RPC_H

#include <string.h>

#include <functional>
#include <string>

#include "db_server.h"
#include "db_server_procs.h"

// The status that a typed call answers when the call did not complete at the
// RPC level (no connection, timeout, PROC_UNAVAIL, undecodable reply...); the
// connection's last_stat() tells which. It lies outside the library's and
// the server's codes.
#define VDB_CLIENT_RPC_ERROR (-30900)

namespace vdb {

// Any XDR routine as the RPC library's xdrproc_t. The routines take a
// pointer to their own record type; the library calls them through this
// one variadic type, so the cast goes through the generic function type.
template <typename Fn>
xdrproc_t as_xdrproc(Fn *routine) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)(void)>(routine));
}

// The texts of a failed call and of a failed connection set-up, as the RPC
// library's clnt_sperror and clnt_spcreateerror word them, but made in
// memory of their own: the library's share one static buffer, so that two
// threads with two connections would write into each other's text.
std::string rpc_error_text(const struct rpc_err &err);
// For the calling thread's last failed clnt_create and the like.
std::string rpc_create_error_text(const char *host);

// The types and routines of procedure P (1..40): procedure<P>::msg and
// ::reply are the records, msg_xdr() and reply_xdr() their XDR routines,
// and name the procedure's name.
template <unsigned P>
struct procedure;

#define VDB_CLIENT_PROC_TRAITS(num, proc_name)                                          \
    template <>                                                                         \
    struct procedure<num> {                                                             \
        using msg = __##proc_name##_msg;                                                \
        using reply = __##proc_name##_reply;                                            \
        static constexpr const char *name = #proc_name;                                 \
        static xdrproc_t msg_xdr() { return as_xdrproc(&xdr___##proc_name##_msg); }     \
        static xdrproc_t reply_xdr() { return as_xdrproc(&xdr___##proc_name##_reply); } \
    };
DB_SERVER_PROCEDURES(VDB_CLIENT_PROC_TRAITS)
#undef VDB_CLIENT_PROC_TRAITS

// One row of the call table.
struct proc_row {
    unsigned number;
    const char *name;
    xdrproc_t msg_xdr;
    xdrproc_t reply_xdr;
    size_t msg_size;
    size_t reply_size;
};

// The row of procedure number 1..40; null for 0 (the null procedure has no
// records) and for any number above 40.
const proc_row *proc_find(unsigned number);

// One decoded reply record of procedure P, zeroed at first. The destructor
// and clear() release what decoding allocated (xdr_free accepts a zeroed or
// partly decoded record), so one holder can take several replies in turn.
template <unsigned P>
class Reply {
  public:
    using record = typename procedure<P>::reply;
    Reply() { memset(&rec_, 0, sizeof rec_); }
    ~Reply() { clear(); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;

    record *get() { return &rec_; }
    record *operator->() { return &rec_; }
    const record &operator*() const { return rec_; }
    void clear() {
        xdr_free(procedure<P>::reply_xdr(), &rec_);
        memset(&rec_, 0, sizeof rec_);
    }

  private:
    record rec_;
};

class Pipeline;
class Handle;

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects to program 351457 version 1 on host (a name or dotted
    // address), finding its TCP port through the host's port mapper, and sets
    // the call timeout in milliseconds; a connection already held is closed
    // first. Returns 0, or VDB_CLIENT_RPC_ERROR when no client can be made
    // (no port mapper, program not registered, unknown host, refused
    // connection): last_stat() then holds the reason and the object is
    // unconnected.
    int connect(const std::string &host = "127.0.0.1", unsigned timeout_ms = 10000);

    // As connect, but the calls carry another version number. The port is
    // the one registered for version 1, so that a server that serves only
    // version 1 can answer PROG_MISMATCH. Same returns as connect.
    int connect_version(const std::string &host, unsigned version, unsigned timeout_ms = 10000);

    // Takes over client, a CLIENT made elsewhere (an in-process raw client in
    // tests, one over another transport), with the call timeout in
    // milliseconds; a connection already held is closed first. The client is
    // destroyed with the connection.
    void attach(CLIENT *client, unsigned timeout_ms = 10000);

    // As attach, for a client whose transport keeps state of its own
    // (vdb_transport.h): release(state) runs once the client is destroyed.
    void attach_transport(CLIENT *client, unsigned timeout_ms, void (*release)(void *state),
                          void *state);
    // Records a connection attempt that failed outside the RPC library:
    // unconnected, last_stat() stat and last_error() why. Returns
    // VDB_CLIENT_RPC_ERROR.
    int connect_refused(clnt_stat stat, const std::string &why);

    // Closes the connection (nothing when unconnected); last_stat(),
    // last_error() and the way to reconnect stay.
    void disconnect();
    // Whether a connection is held: false before connect, after disconnect,
    // and after a call whose send or receive failed (RPC_CANTSEND,
    // RPC_CANTRECV: the server went away or closed the connection), which
    // closes it. A timeout leaves it held.
    bool connected() const { return client_ != nullptr; }

    // Makes the connection again as it was made (connect, connect_version,
    // or the redial given by the one that attached it, as open_home and
    // transport_connect do),
    // closing one still held. The handles made on it keep their IDs and go
    // on working when the same server answers, since the server keeps
    // handles across connections; after a restart of the server they answer
    // DB_SRV_BAD_ID. Returns as connect; VDB_CLIENT_RPC_ERROR with
    // last_stat() RPC_FAILED when the connection was never made or was
    // attached without a redial.
    int reconnect();
    // How reconnect makes a connection attached elsewhere again; attach
    // clears it. redial returns as connect.
    void set_redial(std::function<int(Connection *)> redial) { redial_ = std::move(redial); }

    // The timeout of the calls that follow, in milliseconds.
    void set_timeout(unsigned timeout_ms);

    // Calls procedure proc with the argument record arg and decodes the reply
    // into the zeroed record reply, using the routines of the call table;
    // both must be records of that procedure's types. For numbers without a row (0, 41 and up)
    // nothing is encoded and nothing decoded (arg and reply may be null). Returns RPC_SUCCESS, or
    // the failure (RPC_PROCUNAVAIL, RPC_CANTDECODEARGS, RPC_PROGVERSMISMATCH, RPC_TIMEDOUT,
    // RPC_CANTSEND, RPC_CANTRECV, ...; RPC_FAILED when unconnected). The decoded reply is the
    // caller's to release with reply_free, whatever the result.
    clnt_stat call(unsigned proc, const void *arg, void *reply);

    // The typed form of call: the records of procedure P, the reply held by
    // a Reply (cleared ahead of the call). Same returns as call.
    template <unsigned P>
    clnt_stat call(const typename procedure<P>::msg &arg, Reply<P> *reply) {
        reply->clear();
        return call_generic(P, procedure<P>::msg_xdr(), &arg, procedure<P>::reply_xdr(),
                            reply->get());
    }

    // The null procedure: RPC_SUCCESS when the server sent its empty reply,
    // otherwise the failure as for call.
    clnt_stat call_null();

    // Calls proc with bytes as its whole argument, put on the wire exactly
    // as given, so that a test can send an argument record that is cut
    // short or malformed. Any reply results are skipped. Same returns as call.
    clnt_stat call_raw(unsigned proc, const std::string &bytes);

    // The clnt_stat of the latest call or connection attempt.
    clnt_stat last_stat() const { return last_stat_; }
    // The reason of the latest failure ("" after a success): the RPC
    // library's text for a call that did not complete, or the typed layer's
    // "PROCEDURE: STATUS: TEXT (WHY)" for a failed status (vdb_client.h).
    const std::string &last_error() const { return last_error_; }
    // Records the reason of a failed status of procedure proc, with why (""
    // when not known); the typed layer's.
    void set_reason(const char *proc, int status, const std::string &why);
    // After RPC_PROGVERSMISMATCH, the lowest and highest version that the
    // server named; unchanged otherwise.
    void mismatch_versions(unsigned *low, unsigned *high) const;

  private:
    friend class Pipeline;
    friend class Handle;
    // Empties the handles tied to this connection (vdb_client.h).
    void orphan_handles();
    // The connection's socket, -1 for a client without one.
    int fd() const { return fd_; }
    void connected_as(unsigned version);
    // Calls proc with its argument already encoded in args.
    clnt_stat call_encoded(unsigned proc, const std::string &args, xdrproc_t reply_xdr,
                           void *reply);
    clnt_stat call_generic(unsigned proc, xdrproc_t arg_xdr, const void *arg, xdrproc_t reply_xdr,
                           void *reply);
    int connect_failed(const char *host);

    CLIENT *client_ = nullptr;
    void (*release_)(void *) = nullptr;
    void *transport_ = nullptr;
    struct timeval timeout_ = {10, 0};
    clnt_stat last_stat_ = RPC_SUCCESS;
    std::string last_error_;
    unsigned vers_low_ = 0;
    unsigned vers_high_ = 0;
    int fd_ = -1;
    unsigned version_ = DB_SERVERVERS;
    uint32_t next_xid_ = 0;
    // The pipeline with calls in flight, whose replies come ahead of any other.
    Pipeline *inflight_ = nullptr;
    Handle *handles_ = nullptr;      // the handles tied to this connection, a list through them
    Pipeline *pipelines_ = nullptr;  // the pipelines on it (walks, batches), likewise
    std::function<int(Connection *)> redial_;  // how reconnect connects again
};

// Releases what decoding allocated in reply, a record of procedure proc
// filled by Connection::call, and zeroes it. Numbers without a row do nothing.
void reply_free(unsigned proc, void *reply);

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_RPC_H
