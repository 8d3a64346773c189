// The output file, line reading and the Ctrl-C guard of vdb_io.h.
#include "vdb_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vdb_tool {

Output::~Output() {
    if (file_ != nullptr && file_ != stdout) {
        fclose(file_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
}

int Output::open(const std::string &path) {
    if (path.empty()) {
        file_ = stdout;
        return 0;
    }
    path_ = path;
    struct stat st;
    bool there = lstat(path.c_str(), &st) == 0;
    // A link would be replaced by the rename, or followed by a write.
    if (there && S_ISLNK(st.st_mode)) return ELOOP;
    int fd;
    if (there && !S_ISREG(st.st_mode)) {
        // A device or a pipe is written in place: a file renamed over
        // /dev/null would put a plain file where the system needs its own.
        temp_.clear();
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } else {
        // The temporary is made anew, never through a link; one left by an
        // earlier run is removed first (a link is removed, not followed).
        temp_ = path + ".partial";
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        fd = ::open(temp_.c_str(), flags, 0666);
        if (fd < 0 && errno == EEXIST && unlink(temp_.c_str()) == 0)
            fd = ::open(temp_.c_str(), flags, 0666);
    }
    if (fd < 0) return errno;
    file_ = fdopen(fd, "w");
    if (file_ != nullptr) return 0;
    int err = errno;
    close(fd);
    if (!temp_.empty()) unlink(temp_.c_str());
    return err;
}

int Output::commit() {
    int err = 0;
    if (fflush(file_) != 0 || ferror(file_)) err = errno != 0 ? errno : EIO;
    if (file_ == stdout) return err;
    if (fclose(file_) != 0 && err == 0) err = errno;
    file_ = nullptr;
    if (temp_.empty()) return err;
    if (err == 0 && rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) unlink(temp_.c_str());
    return err;
}

bool read_line(FILE *in, std::string *line, bool *cr) {
    // One thread reads; the buffer grows to the longest line and is kept.
    static char *buf = nullptr;
    static size_t cap = 0;
    ssize_t n = getline(&buf, &cap, in);
    if (n < 0) return false;
    if (n > 0 && buf[n - 1] == '\n') n--;
    bool had_cr = n > 0 && buf[n - 1] == '\r';
    if (had_cr) n--;
    if (cr != nullptr) *cr = had_cr;
    line->assign(buf, static_cast<size_t>(n));
    return true;
}

volatile sig_atomic_t interrupted = 0;
volatile sig_atomic_t stop_signal = 0;

namespace {

const int kShellSignals[] = {SIGINT, SIGTERM, SIGHUP};
bool shell_signals = false;  // a ShellSignals lives
bool shell_interactive = false;

void note_interrupt(int) {
    interrupted = 1;
}

void note_shell_signal(int sig) {
    interrupted = 1;
    if (sig != SIGINT || !shell_interactive) stop_signal = sig;
}

}  // namespace

InterruptGuard::InterruptGuard() {
    // The shell clears the flag ahead of each command itself, so that a
    // signal that ends it is not forgotten.
    if (shell_signals) return;
    interrupted = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_interrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
    installed_ = true;
}

InterruptGuard::~InterruptGuard() {
    if (installed_) sigaction(SIGINT, &old_, nullptr);
}

ShellSignals::ShellSignals(bool interactive) {
    interrupted = 0;
    stop_signal = 0;
    shell_signals = true;
    shell_interactive = interactive;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_shell_signal;
    // No SA_RESTART: a read of the next line returns at the signal.
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < 3; i++) sigaction(kShellSignals[i], &sa, &old_[i]);
}

ShellSignals::~ShellSignals() {
    for (size_t i = 0; i < 3; i++) sigaction(kShellSignals[i], &old_[i], nullptr);
    shell_signals = false;
}

bool wait_input(int fd) {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kShellSignals) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = 0;
    while (!interrupted && !stop_signal) {
        // The signals are let in only within the wait itself.
        n = ppoll(&pfd, 1, nullptr, &old);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    bool ready = !interrupted && !stop_signal && n > 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ready;
}

}  // namespace vdb_tool
