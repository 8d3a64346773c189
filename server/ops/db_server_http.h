// The metrics endpoint (--metrics ADDR:PORT): HTTP/1.1 on its own listening
// socket, served on the operators' side (db_server_side.h). It answers
// GET (and HEAD) /metrics with the Prometheus text (db_server_metrics.h),
// /healthz with 200 "ok" (the process serves), /readyz with 200 "ok" when
// every home it should serve is served and otherwise 503 "not ready" and a
// line per failed home (its state and reason); any other path 404, any
// other method 405 and anything that is not a request line and headers
// within 8 KiB 400. From the listen on until the homes are recovered, a
// helper thread answers all three paths 503 "starting". One request per
// connection: the answer carries Connection: close and the server closes
// once it is sent. Only the addresses of --metrics-allow (the loopback
// addresses unless given) are answered: everyone else is closed at accept,
// whatever the endpoint binds. At most 64 scrapers at a time and 8 from one
// address (more are closed at once); each has 1 second from its connect to
// its whole request and 5 seconds to its last byte sent, so a slow or
// silent scraper holds nothing for long. The metrics text rendered for a
// scrape answers every other scrape of the next http_rendered_ms (1000
// unless --metrics-cache-ms), so a flood of scrapes costs the serving
// thread one rendering a second.
#ifndef VDB_SERVER_DB_SERVER_HTTP_H
#define VDB_SERVER_DB_SERVER_HTTP_H

// Listens on where, "ADDRESS:PORT" (an IPv6 address in brackets; a host
// name is looked up), ahead of the homes' recovery, and answers "starting"
// from a helper thread. 0, or -1 after a message on stderr.
int http_listen(const char *where);

// --metrics-allow LIST: the addresses and ranges ("ADDR" or "ADDR/BITS",
// comma-separated; repeatable) that may scrape, in place of the loopback
// addresses. 0, or -1 after a message on stderr.
int http_allow(const char *list);

// --metrics-cache-ms: how long one rendering answers scrapes (0: each
// scrape renders anew).
extern long http_rendered_ms;

// Once the homes are recovered: the helper ends and the side serves the
// endpoint. 0 (also without http_listen), or -1 after a message on stderr.
int http_serve(void);

#endif  // VDB_SERVER_DB_SERVER_HTTP_H
