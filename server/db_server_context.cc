// The context of the call being served (db_server_context.h).
#include "server/db_server_context.h"

namespace {

call_context empty;
call_context *current = &empty;

}  // namespace

call_context &call_ctx(void) {
    return *current;
}

void call_enter(call_context *ctx) {
    current = ctx;
}

void call_leave(void) {
    current = &empty;
}
