#ifndef LIBUSR_LIBWEBS_ORVWEBREPLY_H
#define LIBUSR_LIBWEBS_ORVWEBREPLY_H

struct evbuffer;
struct evhttp_request;

// Every answer of the web server leaves through these two, so that each one
// carries "X-Content-Type-Options: nosniff": some routes answer with the
// request's own text and every refusal with a page of its own, and a browser
// must never take any of them for a page of the device of another type.

// An answer with the output headers set so far; body may be NULL.
void WebSendReply(struct evhttp_request* request, int code, const char* reason, struct evbuffer* body);

// The server's standard error page, as libevent's own error reply writes it
// (its headers replaced, the connection closed after it); a NULL reason is
// the status's usual phrase.
void WebSendError(struct evhttp_request* request, int code, const char* reason);

#endif
