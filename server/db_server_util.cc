// Start-up helpers and the home registry: the process-wide settings, the
// library version check, the usage text, and the homes given with -h with
// their recovery before serving. Written during start-up only; read after.
#include "db_server_util.h"

int32_t def_timeout = 300;
int32_t maxtimeout = 1200;
int32_t idletimeout = 86400;
const char *logfile = nullptr;
const char *prog_name = "varnholt_db_svc";
extern "C" {
int __dbsrv_verbose = 0;
}
