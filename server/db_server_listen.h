// The listening sockets: the addresses given with --listen, or every
// address, IPv6 beside IPv4 where the machine has it; all on one port, which
// the port mapper learns for each family (netids tcp and tcp6). Beside them
// the local socket (--local), an AF_UNIX stream socket that the port mapper
// learns under the netid local with its path as the address, as rpcbind
// keeps local services.
#ifndef VDB_SERVER_DB_SERVER_LISTEN_H
#define VDB_SERVER_DB_SERVER_LISTEN_H

#include <stddef.h>

// The most --listen addresses.
#define LISTEN_MAX 16

// Adds an address to listen on (an IPv4 or IPv6 address, no port). 0, or -1
// when the text is no address or LISTEN_MAX are given already.
int listen_add(const char *text);

// Opens the listening sockets, non-blocking, on one port the system chooses:
// each address given, or, with none, one socket for every IPv6 and IPv4
// address (IPv4 alone on a machine without IPv6). Their descriptors go to
// fds (room for LISTEN_MAX), their number to *n. 0, or -1 with every socket
// closed.
int listen_open(int *fds, size_t *n);
// listen_open on port (0: one the system chooses). A port given is bound
// with SO_REUSEADDR, so that a server started again on it gets it at once.
int listen_open_port(unsigned short port, int *fds, size_t *n);
// The port listening socket fd is bound to; 0 when it cannot be read.
unsigned short listen_port(int fd);

// --local PATH, or "none"; null: LISTEN_LOCAL_DEFAULT when its directory is
// writable, else none.
extern const char *listen_local_path;
#define LISTEN_LOCAL_DEFAULT "/run/varnholt-db/rpc.sock"

// Opens the local socket, non-blocking, at the path that listen_local_path
// gives, with mode 0666 (the access rules decide who may do what). A socket
// left there by a server that has gone is replaced; one that a server
// still answers on, or anything that is not a socket (a link included), is
// left alone and stops start-up. 0 with the descriptor in *fd (-1 when the
// local socket is off), or 1 after a message on stderr prefixed with prefix.
int listen_local_open(const char *prefix, int *fd);
// Removes the local socket's path (when one was opened).
void listen_local_remove(void);

// Withdraws the registrations of program 351457 version 1 for both families
// and for the local socket.
void listen_unregister(void);

// Registers the sockets' port with the port mapper for each family they
// serve. 0, or -1 when a registration is refused.
int listen_register(const int *fds, size_t n);
// Registers the open local socket under the netid local. 0 (also when none
// is open), or -1 when the registration is refused.
int listen_register_local(void);

#endif  // VDB_SERVER_DB_SERVER_LISTEN_H
