// Snapshots of the replicated homes, as the consensus log keeps and sends
// them: the image of a checkpoint of every home's copy, taken at one log
// index, with the log's entries from there up to the snapshot's index.
//
// A checkpoint (vdb_replica_checkpoint) is taken by the serving thread
// between calls, when the copies hold exactly the entries up to an index
// (a follower always does; a leader's copies may hold writes ahead of the
// log, and its checkpoint holds the state at the index of the entry that
// carries its last write, once that entry commits). The log asks for a
// snapshot at its own index, later than the newest checkpoint: the image is
// the checkpoint's files and every entry between the two, which the member
// that installs it applies after the files.
//
// The log's library (C Raft) keeps a snapshot as one run of bytes: it
// writes it to its own directory, reads it back whole to send it, and the
// member that gets it holds it whole in memory. So an image is never made
// of checkpoints larger than kSnapshotMaxBytes; past that the log keeps its
// entries (as without snapshots) until the homes shrink.
//
// An image (numbers little-endian, lengths in bytes):
//   "VDBSNAP1"
//   u64 the checkpoint's index, u64 the snapshot's index, u64 the ID mark
//       that the log had committed at the checkpoint's index
//   u32 homes; each: u16 name length, name, u32 files; each file: u16 name
//       length, name, u64 size, 64 hex digits of its SHA-256
//   u32 entries; each: u64 index, u32 length, the entry's bytes
//   every file's bytes, in the order named; zeros to a multiple of 8
// Images are on disk in the log's directory: their form never changes.
#ifndef VDB_SERVER_REPLICA_DB_SERVER_SNAPSHOT_H
#define VDB_SERVER_REPLICA_DB_SERVER_SNAPSHOT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

constexpr uint64_t kSnapshotMaxBytes = uint64_t{1} << 30;

// A checkpoint of every copy, in HOME/__vdb_checkpoint.SEQ.
struct snap_checkpoint {
    uint64_t seq = 0;
    uint64_t index = 0;  // the log index whose state it holds; 0 while not known
    uint64_t upto = 0;   // a leader's: the write number of its last write
    uint64_t ids = 0;    // the ID mark committed at index
    uint64_t bytes = 0;  // the size of its files
    std::vector<std::pair<std::string, std::string>> homes;  // name, directory
    int users = 0;                                           // images being made of it
};

// One piece of an image: bytes of its own (owned) or a file mapped.
struct snap_piece {
    void *base = nullptr;
    size_t len = 0;
    bool mapped = false;
};

// The name of the checkpoint directory seq of a home, and the staging
// directory of an install.
std::string snap_checkpoint_dir(const std::string &home, uint64_t seq);
std::string snap_staging_dir(const std::string &home);

// Removes what an earlier run left in home: checkpoints and a staged store.
void snap_leftovers_remove(const std::string &home);

// Sums the sizes of the checkpoint's files into c->bytes. 0 or errno.
int snap_checkpoint_measure(snap_checkpoint *c);

// Removes the checkpoint's directories.
void snap_checkpoint_discard(const snap_checkpoint &c);

// Makes the image of c at the snapshot index index, with entries (the
// encoded entries after c's index up to index, as snap_entry_encode makes
// them, count of them): its pieces in *out, the files mapped. Any thread.
// 0, or errno with *out empty.
int snap_image_make(const snap_checkpoint &c, uint64_t index, const std::string &entries,
                    uint32_t count, std::vector<snap_piece> *out);
void snap_image_free(std::vector<snap_piece> *pieces);

// Appends one entry to an encoded run of entries.
void snap_entry_encode(std::string *out, uint64_t index, const void *data, size_t len);

// An image being installed.
struct snap_restore {
    const char *base = nullptr;  // the image
    size_t len = 0;
    uint64_t checkpoint = 0, index = 0, ids = 0;
    bool rebuild = false;  // every copy is replaced, however new
    struct home {
        std::string name;
        std::vector<std::pair<std::string, uint64_t>> files;  // name, offset in the image
        std::vector<uint64_t> sizes;
        std::vector<std::string> sha256;
        bool wanted = false;  // set by the serving thread: its copy is older
        std::string path;     // set with wanted: the home's directory
        std::string staged;   // the staging directory, once written
    };
    std::vector<home> homes;
    std::vector<std::pair<uint64_t, std::string>> entries;
};

// Reads the image's header and entries into *r. 0, or EINVAL with *why.
int snap_image_parse(const char *base, size_t len, snap_restore *r, std::string *why);

// Writes the files of home h of r into snap_staging_dir(path) (made anew,
// 0700; files 0600, synced, each checked against its SHA-256; the
// directory is synced by its install), and sets
// h->staged. progress counts the bytes written. 0, or errno (EIO: a file
// whose bytes differ from its digest) with *why.
int snap_home_stage(const snap_restore &r, snap_restore::home *h, const std::string &path,
                    std::atomic<uint64_t> *progress, std::string *why);

#endif  // VDB_SERVER_REPLICA_DB_SERVER_SNAPSHOT_H
