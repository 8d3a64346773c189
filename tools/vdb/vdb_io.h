// What the commands share beyond the session: an output file that appears
// only when complete, the reading of a line of input, and Ctrl-C during a
// command. One thread runs vdb; the flag below is the only state a signal
// handler touches.
#ifndef VDB_TOOLS_VDB_IO_H
#define VDB_TOOLS_VDB_IO_H

#include <signal.h>
#include <stdio.h>

#include <string>

namespace vdb_tool {

// An output file written under a temporary name and renamed into place only
// when complete, so that a failed dump never leaves a file that looks whole.
// Without a path it is stdout. The destructor removes an uncommitted file.
class Output {
  public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();
    // 0 or the errno of the failed open.
    int open(const std::string &path);
    FILE *file() const { return file_; }
    // 0 or the errno of the failed write, close or rename.
    int commit();

  private:
    FILE *file_ = nullptr;
    std::string path_, temp_;
};

// One line of in without its line end (LF or CR LF); false at the end of
// input.
bool read_line(FILE *in, std::string *line);

// Set by the first Ctrl-C while an InterruptGuard lives.
extern volatile sig_atomic_t interrupted;

// Ctrl-C during a dump or a load: the first one is noted and the command
// stops at the next record, cleaning up; a second one ends the process as
// usual (the first put the default action back).
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

  private:
    struct sigaction old_;
};

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_IO_H
