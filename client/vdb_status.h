// The client library's own text for every status that its calls return, so
// that a program of one's own explains a status without linking the storage
// library: 0, the library's codes (VDB_NOTFOUND, ...), the server's
// DB_SRV_BAD_ID and DB_SRV_BAD_HOME, the client's VDB_CLIENT_RPC_ERROR
// (the connection's last_error() says more) and errno values.
#ifndef VDB_CLIENT_VDB_STATUS_H
#define VDB_CLIENT_VDB_STATUS_H

namespace vdb {

// A fixed text for each of those statuses, strerror's for positive ones,
// "Unknown error: N" otherwise (in a buffer of the calling thread, valid
// until its next call).
const char *status_text(int status);

}  // namespace vdb

#endif  // VDB_CLIENT_VDB_STATUS_H
