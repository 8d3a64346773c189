// Writes the call fuzzer's seed corpus: one input per scripted session,
// named after its group, into the directory given as the only argument.
#include <stdio.h>

#include <fstream>
#include <string>

#include "call_sessions.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 2;
    }
    for (const vdb_test::session_script &s : vdb_test::call_sessions()) {
        std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary);
        out << vdb_test::session_fuzz_input(s);
        if (!out) {
            fprintf(stderr, "fuzz_seeds: cannot write %s\n", s.name.c_str());
            return 1;
        }
    }
    return 0;
}
