// The server's TLS (see db_server_tls.h). One SSL_CTX is in force; each
// session holds a reference to the one it began with, so a reread only
// swaps the pointer. Sessions read from and write to the socket themselves
// (a socket BIO, read-ahead off), so that OpenSSL takes from the socket no
// more than the record it decrypts and the socket's readiness always tells
// whether bytes wait.
#include "server/tls/db_server_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>

#include "server/db_server_util.h"

const char *tls_cert_path = nullptr;
const char *tls_key_path = nullptr;
const char *tls_ca_path = nullptr;
int tls_required = 0;

struct tls_conn {
    SSL *ssl;
    std::vector<std::string> names;
};

namespace {

// The largest plaintext of one TLS record.
constexpr size_t kRecordRoom = 16384;

SSL_CTX *ctx_in_force = nullptr;

// OpenSSL's queued errors as one line, the queue emptied.
std::string ssl_errors(void) {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "unknown error" : text;
}

// A context from the files in force; null with *why set when one does not load.
SSL_CTX *ctx_load(std::string *why) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        *why = ssl_errors();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The key exchange's groups are the server's own, fast ones first,
    // whatever the system's configuration prefers: one handshake runs on
    // the serving thread, and finite-field or P-384 key exchanges cost it
    // ten times X25519's.
    SSL_CTX_set1_groups_list(ctx, TLS_GROUPS);
    // Partial writes make SSL_write behave as send; released buffers make
    // an idle session cost no record buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // Session tickets would let a client resume without showing its
    // certificate again to a reloaded CA: every session is a full handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    const char *failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, tls_cert_path) != 1)
        failed = tls_cert_path;
    else if (SSL_CTX_use_PrivateKey_file(ctx, tls_key_path, SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1)
        failed = tls_key_path;
    else if (tls_ca_path != nullptr &&
             SSL_CTX_load_verify_locations(ctx, tls_ca_path, nullptr) != 1)
        failed = tls_ca_path;
    if (failed != nullptr) {
        *why = std::string(failed) + ": " + ssl_errors();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (tls_ca_path != nullptr) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(tls_ca_path);
        if (names != nullptr) SSL_CTX_set_client_CA_list(ctx, names);
    }
    return ctx;
}

// The DNS and URI subject alternative names of cert, or its common name
// when it has none.
std::vector<std::string> cert_names(X509 *cert) {
    std::vector<std::string> names;
    GENERAL_NAMES *alt = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(alt, i);
        if (g->type != GEN_DNS && g->type != GEN_URI) continue;
        const ASN1_IA5STRING *s = g->d.ia5;
        names.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
    }
    if (alt != nullptr) GENERAL_NAMES_free(alt);
    if (!names.empty()) return names;
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return names;
    unsigned char *utf8 = nullptr;
    int len =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (len >= 0) names.emplace_back(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return names;
}

// A name with a NUL byte could pass for a shorter one: such names are left
// out, as if the certificate did not carry them.
void drop_embedded_nul(std::vector<std::string> *names) {
    std::vector<std::string> kept;
    for (std::string &n : *names)
        if (n.find('\0') == std::string::npos) kept.push_back(std::move(n));
    names->swap(kept);
}

// The verdict of an SSL call that returned ret.
tls_step step_of(tls_conn *t, int ret) {
    switch (SSL_get_error(t->ssl, ret)) {
        case SSL_ERROR_WANT_READ:
            return TLS_WANT_READ;
        case SSL_ERROR_WANT_WRITE:
            return TLS_WANT_WRITE;
        case SSL_ERROR_ZERO_RETURN:
            return TLS_EOF;
        case SSL_ERROR_SYSCALL:
            // A stream that ends without close_notify is an end all the same.
            ERR_clear_error();
            return TLS_EOF;
        default:
            ERR_clear_error();
            return TLS_FAILED;
    }
}

}  // namespace

int tls_start(const char *prefix) {
    const char *problem = nullptr;
    if ((tls_cert_path == nullptr) != (tls_key_path == nullptr))
        problem = "--tls-cert and --tls-key go together";
    else if (tls_cert_path == nullptr && (tls_ca_path != nullptr || tls_required))
        problem = "--tls-ca and --tls-required need --tls-cert and --tls-key";
    if (problem != nullptr) {
        fprintf(stderr, "%s: %s\n", prefix, problem);
        return 1;
    }
    if (tls_cert_path == nullptr) return 0;
    std::string why;
    ctx_in_force = ctx_load(&why);
    if (ctx_in_force == nullptr) {
        fprintf(stderr, "%s: %s\n", prefix, why.c_str());
        return 1;
    }
    return 0;
}

bool tls_enabled(void) {
    return ctx_in_force != nullptr;
}

int tls_reload(void) {
    if (ctx_in_force == nullptr) return -1;
    std::string why;
    SSL_CTX *fresh = ctx_load(&why);
    if (fresh == nullptr) {
        fprintf(stderr, "%s: %s; the certificates in force stay\n", prog_name, why.c_str());
        return -1;
    }
    SSL_CTX_free(ctx_in_force);
    ctx_in_force = fresh;
    return 0;
}

tls_conn *tls_conn_new(int fd) {
    if (ctx_in_force == nullptr) return nullptr;
    tls_conn *t = new (std::nothrow) tls_conn();
    if (t == nullptr) return nullptr;
    t->ssl = SSL_new(ctx_in_force);
    if (t->ssl == nullptr || SSL_set_fd(t->ssl, fd) != 1) {
        ERR_clear_error();
        tls_conn_free(t);
        return nullptr;
    }
    SSL_set_accept_state(t->ssl);
    return t;
}

void tls_conn_free(tls_conn *t) {
    if (t == nullptr) return;
    if (t->ssl != nullptr) SSL_free(t->ssl);
    delete t;
}

tls_step tls_conn_handshake(tls_conn *t) {
    int ret = SSL_do_handshake(t->ssl);
    if (ret != 1) {
        tls_step step = step_of(t, ret);
        // A stream that ends inside the handshake is a failed handshake.
        return step == TLS_EOF ? TLS_FAILED : step;
    }
    X509 *peer = SSL_get0_peer_certificate(t->ssl);
    if (peer != nullptr && SSL_get_verify_result(t->ssl) == X509_V_OK) {
        t->names = cert_names(peer);
        drop_embedded_nul(&t->names);
    }
    return TLS_DONE;
}

tls_step tls_conn_read(tls_conn *t, char *buf, size_t n, size_t *got) {
    *got = 0;
    if (n < kRecordRoom) return TLS_WANT_READ;
    // One record per readable socket, as one recv in the clear: without
    // read-ahead the next record stays in the socket, which stays readable.
    int ret = SSL_read_ex(t->ssl, buf, n, got);
    return ret == 1 ? TLS_DONE : step_of(t, ret);
}

tls_step tls_conn_write(tls_conn *t, const char *bytes, size_t n, size_t *sent) {
    *sent = 0;
    if (n == 0) return TLS_DONE;
    int ret = SSL_write_ex(t->ssl, bytes, n, sent);
    if (ret == 1) return TLS_DONE;
    *sent = 0;
    tls_step step = step_of(t, ret);
    // A peer gone while we write is a failed write, not an orderly end.
    return step == TLS_EOF ? TLS_FAILED : step;
}

const std::vector<std::string> &tls_conn_names(const tls_conn *t) {
    return t->names;
}
