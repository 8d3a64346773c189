// The listening sockets: the addresses given with --listen, or every
// address, IPv6 beside IPv4 where the machine has it; all on one port, which
// the port mapper learns for each family (netids tcp and tcp6).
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

// Withdraws the registrations of program 351457 version 1 for both families.
void listen_unregister(void);

// Registers the sockets' port with the port mapper for each family they
// serve. 0, or -1 when a registration is refused.
int listen_register(const int *fds, size_t n);

#endif  // VDB_SERVER_DB_SERVER_LISTEN_H
