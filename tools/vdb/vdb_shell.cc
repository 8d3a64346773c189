// The shell's loop: reading lines, splitting them into words, running each
// command of the table on the session, and help. A transaction is kept
// whole: a failed command marks it failed, later commands but commit and
// abort are refused, and commit aborts it. Every way out (quit, Ctrl-D, the
// end of a script, --bail, SIGTERM, SIGHUP, SIGINT in a script, a lost
// connection) aborts an open transaction and saves the history; Ctrl-C at a
// terminal cancels the line or the running command instead.
#include "vdb_shell.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <editline/readline.h>

#include "vdb.h"
#include "vdb_io.h"
#include "vdb_table.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

const char kShellIntro[] = "The commands of the vdb shell (quit or end of input leaves it).";

// The terminal closed (a read found its end): the line being edited ends,
// and then the input.
bool terminal_ended = false;
// The terminal opened again without blocking: Ctrl-C discards the input
// that a wait has just seen, and a blocking read would then wait on.
int terminal_fd = STDIN_FILENO;

// libedit's reads of the terminal. A signal, or the terminal's end, ends
// the line being edited as Enter would (libedit would take the end of input
// on a line that holds text as no more than a refused key); shell_read
// then drops that line.
int shell_getc(FILE *) {
    if (terminal_ended) return EOF;
    unsigned char c;
    for (;;) {
        if (!wait_input(terminal_fd)) {
            if (interrupted == 0 && stop_signal == 0) terminal_ended = true;
            return '\n';
        }
        ssize_t n = read(terminal_fd, &c, 1);
        if (n == 1) return c;
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            terminal_ended = true;
            return '\n';
        }
    }
}

// The terminal on stdin, opened again without blocking; stdin itself when
// that cannot be.
int open_terminal() {
    const char *name = ttyname(STDIN_FILENO);
    int fd = name != nullptr ? open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    return fd >= 0 ? fd : STDIN_FILENO;
}

// One line of a script (stdin not a terminal) without its line end, LF or
// CR LF; false at the end of input or at a signal that ends the shell. The
// descriptor is read directly, so that a signal is seen while the read
// waits.
bool script_line(std::string *line) {
    static std::string buf;
    static bool at_end = false;
    for (;;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos || (at_end && !buf.empty())) {
            size_t len = nl != std::string::npos ? nl : buf.size();
            line->assign(buf, 0, len);
            buf.erase(0, nl != std::string::npos ? nl + 1 : len);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        if (at_end || !wait_input(STDIN_FILENO)) return false;
        char chunk[65536];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0) buf.append(chunk, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno != EINTR)) at_end = true;
    }
}

enum Read { kLine, kCancelled, kEnd };

// One line of the shell: from libedit on a terminal (with history), else
// from the script.
Read shell_read(bool tty, const std::string &prompt, std::string *line) {
    if (!tty) return script_line(line) ? kLine : kEnd;
    char *text = readline(prompt.c_str());
    if (text == nullptr) return kEnd;
    if (terminal_ended || stop_signal != 0 || interrupted != 0) {
        free(text);
        return terminal_ended || stop_signal != 0 ? kEnd : kCancelled;
    }
    *line = text;
    if (*text != '\0') add_history(text);
    free(text);
    return kLine;
}

// Tab at a terminal completes the first word of a line to a command's name
// (the shell's words); later words complete as libedit does by itself.
char *complete_command(const char *text, int state) {
    static std::vector<std::string> names;
    static size_t next = 0;
    if (state == 0) {
        names.clear();
        next = 0;
        CLI::App app(kShellIntro, "");
        Request unused;
        for (const command_row *row : add_commands(&app, &unused, true))
            if (strncmp(row->name, text, strlen(text)) == 0) names.push_back(row->name);
    }
    return next < names.size() ? strdup(names[next++].c_str()) : nullptr;
}

char **complete(const char *text, int start, int) {
    return start == 0 ? rl_completion_matches(text, complete_command) : nullptr;
}

std::string history_path() {
    const char *home = getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/.vdb_history" : "";
}

// help [COMMAND]: the command's help, else the list of commands (the
// parsed app would show the help of help itself). kOk or kUsage.
int shell_help(const CLI::App &app, const std::vector<const command_row *> &rows) {
    std::vector<std::string> extra = app.get_subcommands()[0]->remaining();
    if (extra.empty()) {
        CLI::App list(kShellIntro, "");
        list.set_help_flag("--help", "print this help");
        Request unused;
        add_commands(&list, &unused, true);
        printf("%s", list.help().c_str());
        return kOk;
    }
    std::string topic = extra[0] == "exit" ? "quit" : extra[0];
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->get_name() != topic) continue;
        printf("%s", sub->help().c_str());
        return kOk;
    }
    return unknown_command("shell", {extra[0]}, rows);
}

// What one line ran: its status, and the row of its command (null when the
// line named none).
struct Ran {
    int rc = kOk;
    const command_row *row = nullptr;
};

// Runs one line on session.
Ran shell_line(Session *session, const std::vector<std::string> &words) {
    Ran ran;
    CLI::App app(kShellIntro, "");
    app.set_help_flag("--help", "print this help");
    Request req;
    std::vector<const command_row *> rows = add_commands(&app, &req, true);
    // CLI11 would only say that a command is required.
    std::string first = words[0] == "exit" ? "quit" : words[0];
    auto named = std::find_if(rows.begin(), rows.end(),
                              [&](const command_row *row) { return first == row->name; });
    if (words[0][0] != '-' && named == rows.end()) {
        ran.rc = unknown_command("shell", {words[0]}, rows);
        return ran;
    }
    if (named != rows.end()) ran.row = *named;
    std::vector<std::string> parsed = words;
    parsed[0] = first;
    bool done;
    ran.rc = parse_words(&app, parsed, &done);
    if (done) {
        if (ran.rc == kUsage)
            fprintf(stderr, "vdb: shell: help %s shows its usage\n", first.c_str());
        return ran;
    }
    const command_row *row = parsed_row(app);
    ran.row = row;
    if (row == nullptr || row->run == nullptr) {
        if (row != nullptr && std::string(row->name) == "help") ran.rc = shell_help(app, rows);
        return ran;
    }
    std::string name = row->name;
    if (session->txn_failed() && name != "commit" && name != "abort") {
        fprintf(stderr,
                "vdb: %s: the open transaction failed at \"%s\": abort it (commit aborts it "
                "too)\n",
                row->name, session->txn_failure().c_str());
        ran.rc = kFailed;
        return ran;
    }
    ran.rc = prepare(*row, &req, true, false);
    if (ran.rc == kUsage) fprintf(stderr, "vdb: shell: help %s shows its usage\n", row->name);
    if (ran.rc == kOk) ran.rc = row->run(session, req);
    return ran;
}

// Whether a failure leaves the open transaction as it was: a missing key,
// which changes nothing, and a command that reads only, stopped by Ctrl-C.
bool harmless(const Ran &ran, const Session &session) {
    if (ran.rc == kFailed && session.last_status() == VDB_NOTFOUND) return true;
    return ran.rc == kInterrupted && ran.row != nullptr && (ran.row->marks & kReadsOnly) != 0;
}

// The words of a line as the report of a failed transaction shows them.
std::string shown(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + escape(w);
    return text;
}

}  // namespace

int run_shell(Session *session) {
    bool tty = isatty(STDIN_FILENO);
    ShellSignals signals(tty);
    session->in_shell();
    std::string history;
    if (tty) {
        // Signals are the shell's own: libedit's handlers would end the
        // process after restoring the terminal.
        rl_catch_signals = 0;
        rl_getc_function = shell_getc;
        rl_attempted_completion_function = complete;
        terminal_fd = open_terminal();
        history = history_path();
        using_history();
        if (!history.empty()) read_history(history.c_str());
    }
    int worst = kOk;
    std::string line, error, why = "at the end of input";
    for (;;) {
        interrupted = 0;
        Read got = shell_read(tty, session->prompt(), &line);
        // Ctrl-C at the prompt: the line goes, a new prompt comes.
        if (got == kCancelled) continue;
        if (got == kEnd) {
            // Ctrl-D leaves the terminal's line where the prompt was.
            if (tty && stop_signal == 0 && !terminal_ended) printf("\n");
            break;
        }
        std::vector<std::string> words;
        Ran ran;
        if (!shell_split(line, &words, &error)) {
            ran.rc = usage_error("shell", error);
        } else if (words.empty() || words[0][0] == '#') {
            continue;
        } else {
            // A write that Ctrl-C cut short is no failure of the next command.
            clearerr(stdout);
            ran = shell_line(session, words);
        }
        fflush(stdout);
        if (ran.row != nullptr && std::string(ran.row->name) == "quit") {
            why = "at quit";
            break;
        }
        if (ran.rc != kOk && session->in_txn() && !harmless(ran, *session))
            session->txn_fail(shown(words));
        session->clear_last_status();
        // A command that Ctrl-C stopped at the terminal leaves the shell's
        // status alone.
        if (!(tty && ran.rc == kInterrupted)) worst = std::max(worst, ran.rc);
        if (stop_signal != 0) break;
        if (session->connection_lost()) {
            fprintf(stderr, "vdb: shell: the connection to the server was lost; the shell ends\n");
            why = "after the connection was lost";
            worst = std::max(worst, static_cast<int>(kFailed));
            break;
        }
        if (ran.rc != kOk && !tty && session->bail()) {
            why = "at the first failure (bail)";
            break;
        }
    }
    if (stop_signal != 0) why = std::string("at SIG") + sigabbrev_np(stop_signal);
    worst = std::max(worst, session->txn_end(why));
    if (!history.empty()) write_history(history.c_str());
    if (terminal_fd != STDIN_FILENO) close(terminal_fd);
    if (stop_signal != 0) return stop_signal == SIGINT ? kInterrupted : 128 + stop_signal;
    return worst;
}

bool shell_split(const std::string &line, std::vector<std::string> *words, std::string *error) {
    std::vector<std::string> out;
    std::string word, escape_text;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == line.size()) {
                *error = "a backslash ends the line";
                return false;
            }
            char next = line[i + 1];
            if (next == '"' || next == '\'' || next == ' ') {
                word += next;
                i++;
            } else {
                size_t len = next == 'x' ? 4 : 2;
                std::string decoded;
                if (!unescape(line.substr(i, len), &decoded)) {
                    *error = "bad escape \"" + line.substr(i, len) + "\"";
                    return false;
                }
                word += decoded;
                i += len - 1;
            }
            in_word = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) out.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) {
        *error = "a quote is not closed";
        return false;
    }
    if (in_word) out.push_back(word);
    *words = std::move(out);
    return true;
}

}  // namespace vdb_tool
