// The progress line of dump and load: records, bytes, rate and, when the
// total is known, a percentage and the time left, redrawn in place with a
// carriage return at most a few times a second and ended with a newline by
// finish(). It writes only to a stream that the caller found to be a
// terminal; a Progress made with a null stream does nothing, which is how
// pipes, files and --quiet get none of it.
#ifndef VDB_TOOLS_VDB_PROGRESS_H
#define VDB_TOOLS_VDB_PROGRESS_H

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <string>

namespace vdb_tool {

class Progress {
  public:
    // What the total counts when it is known.
    enum Total { kNone, kRecords, kBytes };

    // what names the command ("load"); total (of the kind given) is the
    // amount expected when the job is done.
    Progress(const char *what, FILE *tty, Total kind = kNone, uint64_t total = 0);
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // One more record of bytes bytes; redraws when the last drawing is old
    // enough.
    void add(uint64_t bytes) {
        records_++;
        bytes_ += bytes;
        if ((records_ & 63) == 0 || records_ < 64) maybe_draw();
    }
    // Bytes that belong to no record (a header).
    void add_bytes(uint64_t bytes) { bytes_ += bytes; }
    // Draws the last figures and ends the line (once; later calls do nothing).
    void finish();

    // The line as it would be drawn for these figures (elapsed in seconds).
    static std::string line(const char *what, uint64_t records, uint64_t bytes, double elapsed,
                            Total kind, uint64_t total);

  private:
    void maybe_draw();
    void draw();

    const char *what_;
    FILE *tty_;
    Total kind_;
    uint64_t total_;
    uint64_t records_ = 0;
    uint64_t bytes_ = 0;
    size_t drawn_len_ = 0;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_PROGRESS_H
