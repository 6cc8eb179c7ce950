/*
 * Sends HTTP replies through libevent's evhttp. Every reply gets an X-Content-Type-Options nosniff
 * header unless a handler already set one. Error replies carry a small HTML page whose title and
 * heading show the code and a reason. WebSendError builds that page, resets the output headers to
 * HTML with a closing connection, and then passes through WebSendReply.
 */
#include "orvwebreply.h"

#include <stddef.h>

#include <memory>

#include <event2/buffer.h>
#include <event2/http.h>

namespace {

struct EvbufferDeleter {
    void operator()(struct evbuffer* buffer) const { evbuffer_free(buffer); }
};

// Gives the phrase for the codes this module answers with; any other code gets "Error", so 418
// with no reason shows "418 Error".
const char* StatusPhrase(int code)
{
    switch (code) {
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Request Entity Too Large";
    case 417:
        return "Expectation Failed";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

}  // namespace

void WebSendReply(struct evhttp_request* request, int code, const char* reason, struct evbuffer* body)
{
    struct evkeyvalq* headers = evhttp_request_get_output_headers(request);
    // The header is added only when absent, so a handler that set its own value keeps it and the
    // reply never carries the header twice.
    if (evhttp_find_header(headers, "X-Content-Type-Options") == nullptr) {
        evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
    }
    evhttp_send_reply(request, code, reason, body);
}

void WebSendError(struct evhttp_request* request, int code, const char* reason)
{
    std::unique_ptr<struct evbuffer, EvbufferDeleter> body(evbuffer_new());
    if (body == nullptr) {
        // without memory for the page the client gets the connection closed
        evhttp_connection_free(evhttp_request_get_connection(request));
        return;
    }
    if (reason == nullptr) {
        reason = StatusPhrase(code);
    }
    evbuffer_add_printf(body.get(), "<HTML><HEAD>\n<TITLE>%d %s</TITLE>\n</HEAD><BODY>\n<H1>%s</H1>\n</BODY></HTML>\n",
                        code, reason, reason);
    struct evkeyvalq* headers = evhttp_request_get_output_headers(request);
    // Headers a handler set before failing are dropped, so the error page goes out with only its
    // own headers plus the nosniff one.
    evhttp_clear_headers(headers);
    evhttp_add_header(headers, "Content-Type", "text/html");
    evhttp_add_header(headers, "Connection", "close");
    WebSendReply(request, code, reason, body.get());
}
