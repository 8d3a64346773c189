// The output file, line reading and the Ctrl-C guard of vdb_io.h.
#include "vdb_io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace vdb_tool {

Output::~Output() {
    if (file_ != nullptr && file_ != stdout) {
        fclose(file_);
        unlink(temp_.c_str());
    }
}

int Output::open(const std::string &path) {
    if (path.empty()) {
        file_ = stdout;
        return 0;
    }
    path_ = path;
    temp_ = path + ".partial";
    file_ = fopen(temp_.c_str(), "w");
    return file_ != nullptr ? 0 : errno;
}

int Output::commit() {
    int err = 0;
    if (fflush(file_) != 0 || ferror(file_)) err = errno != 0 ? errno : EIO;
    if (file_ == stdout) return err;
    if (fclose(file_) != 0 && err == 0) err = errno;
    file_ = nullptr;
    if (err == 0 && rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) unlink(temp_.c_str());
    return err;
}

bool read_line(FILE *in, std::string *line) {
    // One thread reads; the buffer grows to the longest line and is kept.
    static char *buf = nullptr;
    static size_t cap = 0;
    ssize_t n = getline(&buf, &cap, in);
    if (n < 0) return false;
    if (n > 0 && buf[n - 1] == '\n') n--;
    if (n > 0 && buf[n - 1] == '\r') n--;
    line->assign(buf, static_cast<size_t>(n));
    return true;
}

volatile sig_atomic_t interrupted = 0;

namespace {

void note_interrupt(int) {
    interrupted = 1;
}

}  // namespace

InterruptGuard::InterruptGuard() {
    interrupted = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &old_, nullptr);
}

}  // namespace vdb_tool
