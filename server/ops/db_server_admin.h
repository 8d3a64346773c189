// The admin socket (--admin PATH): a Unix stream socket of mode 0600 on the
// operators' side (db_server_side.h) that takes one JSON object per line and
// answers each with one JSON line. Only root and the server's own user are
// served: the peer's credentials are checked at connect, and anyone else
// gets {"ok":false,"error":"permission denied"} and is closed.
//
// Requests:
//   {"cmd":"status"}: uptime, homes, connections, handles by kind, calls per
//     second over the last 10 seconds, memory and the log-sync figures;
//   {"cmd":"backup","home":NAME,"dir":DIR}: a point-in-time copy of the
//     registered home NAME into DIR (absent or empty), made by a helper
//     thread while the server goes on serving; the answer comes when the
//     copy is complete (a manifest of its files, with the home's ID
//     file beside the store). One backup at a time; a stop of the server
//     stops it and removes what it wrote.
//   {"cmd":"replicas","action":"add","member":"ID@HOST:PORT"} and
//   {"cmd":"replicas","action":"remove","member":"ID" or "ID@HOST:PORT"}:
//     a change of the replicated homes' members, made by the leader only;
//     the answer ({"result": what was done}) comes once the log holds the
//     change, or says why not (within the change's bound). One at a time.
// Every answer holds "ok"; a failed one holds "error" with the reason.
#ifndef VDB_SERVER_DB_SERVER_ADMIN_H
#define VDB_SERVER_DB_SERVER_ADMIN_H

// The socket's path when the operator names none (the service unit's).
#define ADMIN_DEFAULT_PATH "/run/varnholt-db/admin.sock"

// Listens at path, replacing a socket there that nobody listens on. 0, or
// -1 after a message on stderr.
int admin_listen(const char *path);

// At the server's stop, once the loop has ended: a running backup is
// stopped and what it wrote removed, and its client is answered with an
// error; the socket file is removed (when it is still the one this server
// made), so that nothing is left to connect to.
void admin_stop(void);

#endif  // VDB_SERVER_DB_SERVER_ADMIN_H
