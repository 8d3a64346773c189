// The request handlers (see db_server_proc.h).
#include "db_server_proc.h"

#include "db_server_util.h"
#include "vdb.h"
