// The test certificates (see test_certs.h), through one shell script so
// that a failure names the openssl step that failed.
#include "test_certs.h"

#include <stdio.h>
#include <stdlib.h>

namespace vdb_test {

std::string make_test_certs(const std::string &dir) {
    const std::string script =
        "set -e; cd '" + dir +
        "'\n"
        "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
        "for ca in ca ca2; do\n"
        "  openssl req -x509 $ec -keyout $ca.key -out $ca.pem -days 2 -subj /CN=$ca\n"
        "done\n"
        "mk() {\n"
        "  openssl req $ec -keyout $1.key -out $1.csr -subj \"$2\"\n"
        "  if [ -n \"$3\" ]; then echo \"subjectAltName=$3\" > $1.ext; else : > $1.ext; fi\n"
        "  openssl x509 -req -in $1.csr -CA $4.pem -CAkey $4.key -CAcreateserial -days 2 \\\n"
        "    -extfile $1.ext -out $1.pem\n"
        "}\n"
        "mk server /CN=localhost DNS:localhost,IP:127.0.0.1 ca\n"
        "mk alice /CN=alice DNS:alice.example ca\n"
        "mk bob /CN=bob '' ca\n"
        "mk mallory /CN=alice DNS:alice.example ca2\n"
        "mk server2 /CN=localhost DNS:localhost,IP:127.0.0.1 ca2\n";
    const std::string path = dir + "/make.sh";
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return "cannot write " + path;
    fputs(script.c_str(), f);
    fclose(f);
    std::string cmd = "sh '" + path + "' > '" + dir + "/make.log' 2>&1";
    if (system(cmd.c_str()) != 0) return "openssl failed: see " + dir + "/make.log";
    return "";
}

}  // namespace vdb_test
