// The durable reservation of handle IDs, so that no ID that one run of the
// server gave out is given out again by a later run on the same homes.
//
// Every registered home holds a file varnholt_db_svc.ids with one decimal
// number: the ID that the run writing it will not reach. Start-up takes the
// greatest number among the homes as the floor of this run's IDs and
// reserves a first block above the clock or that floor; whenever an ID
// reaches the reserved mark, the next block is reserved in every home
// (written to a temporary file, synced, renamed over the old one, the
// directory synced) ahead of giving out the ID. So a call pays a sync only
// once per block. Without homes nothing is kept and IDs follow the clock.
// Runs on the service thread only.
#ifndef VDB_SERVER_DB_SERVER_IDS_H
#define VDB_SERVER_DB_SERVER_IDS_H

#include <stdint.h>

struct home_entry;

// IDs reserved at a time.
#define IDS_BLOCK 65536

// The file name inside every home.
#define IDS_FILE "varnholt_db_svc.ids"

// Reads the marks of every registered home and reserves the first block
// above the greater of the given time and the greatest mark. 0, or 1 after a message on stderr
// (prefixed with prefix) naming the home whose mark cannot be read or written.
int ids_start(const char *prefix, int64_t now);

// A home that this server takes over while it runs (another server gave out
// IDs on it meanwhile): raises this run's floor to the home's mark and writes
// this run's mark into the home when it is the higher. 0, or 1 after a
// message on stderr (prefixed with prefix). Not for use ahead of ids_start.
int ids_adopt_home(const home_entry *home, const char *prefix);

// Writes mark into the file of every registered home, served or not (a
// member of a replicated group keeps what its log reserved). 0, or errno.
int ids_write_all(int64_t mark);

// ids_start sets ids_floor and ids_mark and points ids_extend
// (db_server_util.h) at the writer of the next block, through which the
// handle table reserves IDs as it gives them out.

#endif  // VDB_SERVER_DB_SERVER_IDS_H
