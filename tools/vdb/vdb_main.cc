// vdb: the command-line client of the Varnholt DB RPC server.
#include "vdb_commands.h"

int main(int argc, char **argv) {
    return vdb_tool::vdb_main(argc, argv);
}
