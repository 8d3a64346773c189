// The operators' options of the server and their start: --metrics,
// --admin, --event-log and --slow-call-ms. They are long options only, read
// by the same getopt_long as the short ones, so the usage text of the short
// ones stays as it is.
#ifndef VDB_SERVER_DB_SERVER_OPS_H
#define VDB_SERVER_DB_SERVER_OPS_H

#include <getopt.h>

// The long options' table for getopt_long; each returns a value above 255.
extern const struct option ops_long_options[];

// Takes one long option (getopt_long's result and its argument). 0, or -1
// when ch is no long option of the server or its value is bad (a message
// is printed then).
int ops_option(int ch, const char *arg);

// Ahead of the homes' recovery: the metrics endpoint's socket, answered
// "starting" until ops_start (db_server_http.h). 0, or 1 after a message on
// stderr.
int ops_listen(const char *prog);

// Opens the event log and starts what the options asked for (the metrics
// endpoint served, the admin socket). 0, or 1 after a message on stderr.
int ops_start(const char *prog);

// At the server's stop, once the loop has ended: stops a running backup
// (admin_stop).
void ops_stop(void);

#endif  // VDB_SERVER_DB_SERVER_OPS_H
