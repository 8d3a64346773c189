// Whether a shared home's file system keeps its file locks on one machine.
// Two servers that share a home rely on the store's lock file as the last
// guard (a paused owner's engine may still write when it wakes); on NFS
// mounted with local_lock=all, local_lock=posix or nolock the lock is taken
// on this machine only, so another server would open the store beside it.
// The mount table (/proc/self/mountinfo) shows such a mount.
#ifndef VDB_SERVER_CLUSTER_DB_SERVER_LOCKS_H
#define VDB_SERVER_CLUSTER_DB_SERVER_LOCKS_H

#include <string>

// Whether path (absolute, links resolved) lies on a mount of mountinfo (the
// text of /proc/self/mountinfo) whose locks stay on this machine: true with
// the mount and the option that says so in *why; false otherwise (also for
// text that does not parse).
bool locks_stay_local(const std::string &mountinfo, const std::string &path, std::string *why);

#endif  // VDB_SERVER_CLUSTER_DB_SERVER_LOCKS_H
