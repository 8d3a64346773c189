// The service manager's readiness protocol (sd_notify): one datagram of
// "KEY=VALUE" lines to the Unix socket that $NOTIFY_SOCKET names (a path,
// or an abstract name after "@"). systemd starts a Type=notify unit with it
// set; elsewhere it is unset and every call here does nothing.
#ifndef VDB_SERVER_DB_SERVER_NOTIFY_H
#define VDB_SERVER_DB_SERVER_NOTIFY_H

// Sends state (such as "READY=1" or "STOPPING=1") to $NOTIFY_SOCKET. 0 when
// it went or no socket is named; errno when the name is unusable (not a
// path, too long) or the send failed. The send never blocks.
int notify_send(const char *state);

#endif  // VDB_SERVER_DB_SERVER_NOTIFY_H
