// The process-wide settings with their defaults (db_server_util.h), apart
// from start-up so that the handle table builds alone with them.
#include "server/db_server_util.h"

int32_t def_timeout = 300;
int32_t maxtimeout = 1200;
int32_t idletimeout = 86400;
const char *logfile = nullptr;
const char *prog_name = "varnholt_db_svc";
extern "C" {
int __dbsrv_verbose = 0;
}
