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
// Without a path it is stdout; a path that names a device or a pipe is
// written in place, and one that names a symbolic link is refused (ELOOP).
// The destructor removes an uncommitted temporary.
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

// One line of in without its line end (LF or CR LF; *cr, when not null,
// says whether it was CR LF); false at the end of input.
bool read_line(FILE *in, std::string *line, bool *cr = nullptr);

// Set by Ctrl-C while an InterruptGuard or a ShellSignals lives (and by
// SIGTERM and SIGHUP while a ShellSignals lives): a command that walks or
// loads stops at its next record.
extern volatile sig_atomic_t interrupted;
// The signal that ends the shell (SIGTERM, SIGHUP, or SIGINT when the shell
// reads a script), 0 while none came.
extern volatile sig_atomic_t stop_signal;

// Ctrl-C during a dump or a load on the command line: the first one is
// noted and the command stops at the next record, cleaning up; a second one
// ends the process as usual (the first put the default action back). While
// a ShellSignals lives, the shell's handling stays and the guard does
// nothing.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

  private:
    bool installed_ = false;
    struct sigaction old_;
};

// The shell's signals for its lifetime: SIGINT sets interrupted (and, when
// not interactive, stop_signal), SIGTERM and SIGHUP set both; none ends the
// process, so that the shell can abort its transaction and save its history
// on the way out. Calls in progress are not cut short: the RPC library
// resumes its waits after a signal, which its timeout bounds.
class ShellSignals {
  public:
    explicit ShellSignals(bool interactive);
    ~ShellSignals();
    ShellSignals(const ShellSignals &) = delete;
    ShellSignals &operator=(const ShellSignals &) = delete;

  private:
    struct sigaction old_[3];
};

// Waits until fd has input or a signal set interrupted or stop_signal; true
// when it has input. The check of the flags and the wait are one step, so
// that a signal that comes between them is not missed.
bool wait_input(int fd);

}  // namespace vdb_tool

#endif  // VDB_TOOLS_VDB_IO_H
