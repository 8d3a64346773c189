// The metrics endpoint (--metrics ADDR:PORT): HTTP/1.1 on its own listening
// socket, served on the operators' side (db_server_side.h). It answers
// GET (and HEAD) /metrics with the Prometheus text (db_server_metrics.h),
// /healthz with 200 "ok" (the process serves), /readyz with 200 "ok" when
// every home it should serve is served and otherwise 503 "not ready" and a
// line per failed home (its state and reason); any other path 404, any
// other method 405 and anything that is not a request line and headers
// within 8 KiB 400. From the listen on until the homes are recovered, a
// helper thread answers all three paths 503 "starting". One request per connection: the answer
// carries Connection: close and the server closes once it is sent. At most
// 64 scrapers at a time (more are closed at once), and each has 5 seconds
// from its connect to its last byte sent, so a slow or silent scraper holds
// nothing for long.
#ifndef VDB_SERVER_DB_SERVER_HTTP_H
#define VDB_SERVER_DB_SERVER_HTTP_H

// Listens on where, "ADDRESS:PORT" (an IPv6 address in brackets; a host
// name is looked up), ahead of the homes' recovery, and answers "starting"
// from a helper thread. 0, or -1 after a message on stderr.
int http_listen(const char *where);

// Once the homes are recovered: the helper ends and the side serves the
// endpoint. 0 (also without http_listen), or -1 after a message on stderr.
int http_serve(void);

#endif  // VDB_SERVER_DB_SERVER_HTTP_H
