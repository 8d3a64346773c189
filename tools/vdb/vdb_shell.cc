// The shell's loop: reading lines, splitting them into words, running each
// command of the table on the session, and help.
#include "vdb_shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <editline/readline.h>

#include "vdb_table.h"
#include "vdb_text.h"

namespace vdb_tool {

namespace {

// One line of the shell: from libedit on a terminal (with history), else
// from stdin. false at the end of input.
bool shell_read(bool tty, std::string *line) {
    if (!tty) {
        line->clear();
        int c;
        while ((c = getchar()) != EOF && c != '\n') *line += static_cast<char>(c);
        // A script written with CR LF line ends: the CR is no part of the
        // last word (load reads its lines the same way).
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return c != EOF || !line->empty();
    }
    char *text = readline("vdb> ");
    if (text == nullptr) return false;
    *line = text;
    if (*text != '\0') add_history(text);
    free(text);
    return true;
}

std::string history_path() {
    const char *home = getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/.vdb_history" : "";
}

const char kShellIntro[] = "The commands of the vdb shell (quit or end of input leaves it).";

}  // namespace

int run_shell(Session *session) {
    bool tty = isatty(STDIN_FILENO);
    std::string history = tty ? history_path() : "";
    if (!history.empty()) {
        using_history();
        read_history(history.c_str());
    }
    int worst = kOk;
    std::string line, error;
    while (shell_read(tty, &line)) {
        std::vector<std::string> words;
        if (!shell_split(line, &words, &error)) {
            worst = std::max(worst, usage_error("shell", error));
            continue;
        }
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "quit" || words[0] == "exit") break;
        CLI::App app(kShellIntro, "");
        app.set_help_flag("--help", "print this help");
        Request req;
        std::vector<const command_row *> rows = add_commands(&app, &req, true);
        // CLI11 would only say that a command is required.
        if (words[0][0] != '-' &&
            std::none_of(rows.begin(), rows.end(),
                         [&](const command_row *row) { return words[0] == row->name; })) {
            worst = std::max(worst, unknown_command("shell", {words[0]}, rows));
            continue;
        }
        bool done;
        int rc = parse_words(&app, words, &done);
        const command_row *row = parsed_row(app);
        if (!done && row != nullptr && row->run == nullptr) {
            // help [COMMAND]: the command's help, else the list of commands
            // (the parsed app would show the help of help itself).
            std::vector<std::string> extra = app.get_subcommands()[0]->remaining();
            CLI::App *topic = nullptr;
            for (CLI::App *sub : app.get_subcommands({}))
                if (!extra.empty() && sub->get_name() == extra[0]) topic = sub;
            if (topic == nullptr && !extra.empty()) {
                worst = std::max(worst, unknown_command("shell", {extra[0]}, rows));
                continue;
            }
            if (topic != nullptr) {
                printf("%s", topic->help().c_str());
                continue;
            }
            CLI::App list(kShellIntro, "");
            list.set_help_flag("--help", "print this help");
            Request unused;
            add_commands(&list, &unused, true);
            printf("%s", list.help().c_str());
            continue;
        }
        if (!done && row != nullptr && (rc = prepare(*row, &req, true, false)) == kOk)
            rc = row->run(session, req);
        if (!done && rc == kUsage) fprintf(stderr, "%s", app.help().c_str());
        worst = std::max(worst, rc);
        fflush(stdout);
    }
    if (!history.empty()) write_history(history.c_str());
    if (session->in_txn()) {
        session->abort();
        fprintf(stderr, "vdb: shell: the open transaction was aborted at the end of input\n");
        worst = std::max(worst, static_cast<int>(kFailed));
    }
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
