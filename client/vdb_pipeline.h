// Calls in flight on one Connection: a Pipeline writes several call records
// ahead of reading a reply, and takes the replies in the order of the calls,
// each matched to its call by the transaction ID. The server answers one
// connection's calls in the order they came, so a walk or a load need not
// wait a round trip per record.
//
// The window is bounded twice: by the number of calls in flight and by the
// bytes of their encoded arguments; room() says whether one more fits. The
// replies are read one at a time from the socket as they are taken, so the
// memory held is the window's requests and at most the replies already sent
// back for it. While a write waits for the socket, the replies that arrive
// are read into memory, so that a server that waits for its replies to be
// read never waits on this client.
//
// A connection made elsewhere without a socket (attach of an in-process
// client) is served one call at a time: receive() makes the oldest call
// then, and drain() drops the calls not made yet. Either way the results
// are those of the same calls made in turn.
//
// A plain call on the connection while calls are in flight drops them:
// their replies are read and freed, and this pipeline's later send() and
// receive() calls answer RPC_FAILED. A failure of the transport (timeout, a closed
// or broken stream, a reply to another call) leaves the stream in an unknown
// state: the connection is closed. A Connection destroyed first leaves the
// pipeline unconnected (its calls answer RPC_FAILED). Not thread-safe.
#ifndef VDB_CLIENT_VDB_PIPELINE_H
#define VDB_CLIENT_VDB_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "vdb_rpc.h"

namespace vdb {

class Pipeline {
  public:
    // The defaults: 64 calls or 1 MiB of arguments in flight.
    static constexpr size_t kCalls = 64;
    static constexpr size_t kBytes = size_t(1) << 20;

    // max_calls and max_bytes of 0 count as 1 call and no byte bound.
    explicit Pipeline(Connection *conn, size_t max_calls = kCalls, size_t max_bytes = kBytes);
    // Takes and frees the replies still in flight (drain()).
    ~Pipeline();
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The calls sent and not yet received.
    size_t in_flight() const { return calls_.size(); }
    size_t max_calls() const { return max_calls_; }
    // Whether a call whose argument encodes to arg_bytes fits into the
    // window; an empty window takes any call.
    bool room(size_t arg_bytes = 0) const;
    // The encoded size of procedure P's argument record.
    template <unsigned P>
    static size_t arg_size(const typename procedure<P>::msg &arg) {
        return encoded_size(procedure<P>::msg_xdr(), &arg);
    }

    // Encodes a call of proc with arg and queues it to be written (the
    // record is written ahead of the next receive's wait, or at once when the
    // queue holds enough bytes). The caller checks room() first; a call
    // past the window is sent all the same. RPC_SUCCESS, or the failure
    // (RPC_FAILED when unconnected, RPC_CANTENCODEARGS, RPC_CANTSEND).
    clnt_stat send(unsigned proc, const void *arg);
    template <unsigned P>
    clnt_stat send(const typename procedure<P>::msg &arg) {
        return send(P, &arg);
    }

    // Takes the reply of the oldest call in flight into reply, a zeroed
    // record of that call's procedure (the caller's to release with
    // reply_free, whatever the result). RPC_SUCCESS, or the failure as
    // Connection::call answers it; RPC_FAILED when nothing is in flight or
    // the calls have been dropped.
    clnt_stat receive(void *reply);
    template <unsigned P>
    clnt_stat receive(Reply<P> *reply) {
        reply->clear();
        return receive(reply->get());
    }

    // Takes and frees every reply in flight. RPC_SUCCESS, or the first
    // failure.
    clnt_stat drain();

  private:
    friend class Connection;
    struct pending {
        uint32_t xid;
        unsigned proc;
        size_t bytes;
        std::string args;  // the encoded argument, kept when calls are made in turn
    };

    static size_t encoded_size(xdrproc_t xdr, const void *arg);
    // Dropped by another call on the connection: the replies are read and
    // freed, later receives fail.
    void abandon();
    // The connection closed: nothing in flight any more, later receives fail.
    void forget();
    // The connection is destroyed: as forget, and the pipeline lets go of it.
    void orphan();
    // Off the connection's list of its pipelines.
    void unlink();
    clnt_stat fail(clnt_stat stat, const std::string &text, bool close);
    clnt_stat flush(bool all);
    // Reads until in_ holds a whole record; its bytes in *rec.
    clnt_stat read_record(std::string *rec);
    bool take_record(std::string *rec);
    clnt_stat wait(short events);

    Connection *conn_;
    size_t max_calls_;
    size_t max_bytes_;
    std::deque<pending> calls_;
    size_t bytes_ = 0;
    std::string out_;     // encoded records not yet written
    size_t out_pos_ = 0;  // the bytes of out_ written
    std::string in_;      // read bytes not yet taken
    size_t in_pos_ = 0;
    bool dropped_ = false;
    // The connection's list of its pipelines, so that one destroyed first
    // leaves none pointing at it.
    Pipeline *prev_ = nullptr;
    Pipeline *next_ = nullptr;
};

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_PIPELINE_H
