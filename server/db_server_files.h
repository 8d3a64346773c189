// Files and directories that the server writes into on the operator's
// behalf (homes, the event log, backup targets) and the way it opens the
// files it creates there: another user who owns such a path, or may write
// into it, could plant a link or a file of its own where the server (often
// root) writes, so such a path is refused, naming it and why. Trusted are
// root and the server's own user, and for group write root's group and
// the server's own. Plain functions of the system's answers; any thread.
#ifndef VDB_SERVER_DB_SERVER_FILES_H
#define VDB_SERVER_DB_SERVER_FILES_H

#include <sys/stat.h>
#include <sys/un.h>

#include <string>

// Why st (of a file or directory) is not to be trusted, or "" when it is:
// "owned by user N", or "writable by other users" for a regular file or
// directory that other users may write (a directory with the sticky bit is
// allowed that when sticky_ok: nobody can then replace what the server
// made in it). Devices and pipes are judged by their owner only.
std::string files_untrusted(const struct stat &st, bool sticky_ok);

// The same for the directory at path (links followed): "" when it is a
// directory to trust, else the reason (the system's text when it cannot be
// read, "not a directory").
std::string files_dir_untrusted(const char *path, bool sticky_ok);

// Opens path for appending, creating it with mode when it is absent,
// without following a link at its last component: the descriptor, or -1
// with *why saying why (the system's text, or files_untrusted's reason for
// the file or the directory that holds it; sticky directories allowed).
int files_open_append(const char *path, mode_t mode, std::string *why);

// Makes the directory path with mode when it is absent, and checks it as
// files_open_append checks a file: not a link at its last component, a
// directory, held by a trusted user and writable by no other, in a
// directory that is trusted too (sticky directories allowed). 0, or -1
// with *why saying why.
int files_make_dir(const char *path, mode_t mode, std::string *why);

// Whether a server answers on the Unix socket at addr (a connection is
// taken): a live one is not to be replaced, a stale one may be.
bool files_socket_answers(const struct sockaddr_un &addr);

#endif  // VDB_SERVER_DB_SERVER_FILES_H
