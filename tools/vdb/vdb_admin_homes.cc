// vdb admin homes: one line per claimed home, "NAME<tab>HOST:PORT<tab>
// started DATE", in name order, from etcd's keys of the homes.
#include "vdb_admin_homes.h"

#include <stdio.h>
#include <time.h>

#include <vector>

#include "etcd/vdb_etcd.h"
#include "vdb_route.h"

namespace vdb_tool {

namespace {

// The owner's start as "YYYY-MM-DD HH:MM:SS UTC".
std::string started_text(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm utc;
    char text[64];
    if (gmtime_r(&t, &utc) == nullptr || strftime(text, sizeof text, "%F %T UTC", &utc) == 0)
        return std::to_string(seconds);
    return text;
}

}  // namespace

int admin_homes(const std::string &etcd_urls, unsigned timeout_ms) {
    std::vector<vdb::HomeOwner> owners;
    std::string error;
    if (vdb::route_list_homes(vdb::etcd_split_urls(etcd_urls), &owners, &error, timeout_ms) != 0) {
        fprintf(stderr, "vdb: admin homes: %s\n", error.c_str());
        return 1;
    }
    for (const vdb::HomeOwner &o : owners) {
        if (o.port == 0) {
            printf("%s\t(not an owner: %s)\n", o.home.c_str(), o.value.c_str());
            continue;
        }
        printf("%s\t%s:%u\tstarted %s\n", o.home.c_str(), o.host.c_str(), o.port,
               started_text(o.started).c_str());
    }
    return 0;
}

}  // namespace vdb_tool
