#ifndef LIBUSR_LIBWEBS_ORVWEBS_H
#define LIBUSR_LIBWEBS_ORVWEBS_H

#include <memory>
#include <string>

#include "orvbase.h"
#include "orvbodyhook.h"
#include "orvwebauth.h"
#include "orvweblistener.h"
#include "orvwebloginguard.h"

struct evhttp;
struct evhttp_bound_socket;
struct evhttp_request;

// A route handler gets the request and the web module (the argument the
// HTTP server hands back). Set routes take their request document, and
// the upload routes their file, from the module's upload record of the
// request.
typedef void (*PFN_WEB_ROUTE_HANDLER)(struct evhttp_request* request, void* module);

typedef struct ST_WEB_ROUTE {
    u32 flag;                       // 1: registered as an exact path; 0: found anywhere in the URI
    const char* uri;                // NULL ends the table
    PFN_WEB_ROUTE_HANDLER handler;  // NULL: the route answers the refusal of a route without a request
} ST_WEB_ROUTE_T, *LPST_WEB_ROUTE_T;

// The /cgiform/ interface the pages call, in the order routes are matched.
extern const ST_WEB_ROUTE_T g_WebRouteTable[];

// The web server: the device's pages from /tmp/html and the /cgiform/
// interface on port 80, behind HTTP Basic authentication against the web
// account and the "ID=" cookie check against the device ID. Everything runs
// on the main event loop; it sends on the bus and answers nothing.
class COrvwebs : public COrvbase
{
public:
    static const u16 kHttpPort = 80;
    static const int kTimeoutSeconds = 5;
    // A request body beyond this is refused by the server (413) before any
    // handler sees it: the request documents are small, and a record holds
    // one of at most this size whichever way its body comes (with a length
    // or chunked).
    static const long kMaxBodySize = static_cast<long>(kUploadDataSize) - 1;
    static const long kMaxHeadersSize = 16 * 1024;

    explicit COrvwebs(LPST_APP_CONTEXT_T context);
    ~COrvwebs() override;

    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    // Takes the account, creates the server on the event base and binds it
    // to address and port (0: a port the kernel picks). Once only; 0 or -1.
    int Start(const char* address, u16 port);
    // The port the server listens on; 0 before a successful start.
    u16 GetBoundPort() const;

    int RegisterRoutes(struct evhttp* server);
    // Puts another handler on a started server's flag-1 route (harnesses
    // and the routes' own tests). 0 or -1.
    int SetRouteHandler(const char* uri, PFN_WEB_ROUTE_HANDLER handler);
    // The first flag-0 route whose URI occurs anywhere in the request URI
    // (query included), or NULL.
    static const ST_WEB_ROUTE_T* FindRoute(const char* uri);

    // 1 when the request may proceed, 0 when it was refused and answered.
    int CheckValidRequest(struct evhttp_request* request);
    // The same checks on header values, in the order of their refusals: 0,
    // or the status the refusal answers (401 login, 403 origin, 400 cookie).
    // peer is the client's address: one whose passwords keep failing is
    // refused unchecked for a while (COrvWebLoginGuard).
    int CheckRequestHeaders(const char* authorization, const char* origin, const char* host, const char* cookie,
                            const char* peer = "");

    // The request's upload record (the body hook's, Set and upload routes):
    // the document in its data, and for the upload routes the file under
    // its name in /var, open. None for a request that brought no body.
    UploadRecordPtr TakeUploadRecord(struct evhttp_request* request);
    // The request document of a Set route, from its record. 0, or -1 when
    // the request brought none (the route then answers RefuseRoute).
    int TakeRequestDocument(struct evhttp_request* request, std::string* document);
    COrvWebBodyHook& GetBodyHook() { return bodyHook; }
    void GenHandleHTML(struct evhttp_request* request);
    // The text answer of every route (200 "OK"); counted.
    void ReplyText(struct evhttp_request* request, const char* text);
    // Route answers sent so far: tells what a route sent on the bus before
    // its answer from what it sent after.
    unsigned long GetReplyCount() const { return replyCount; }
    // The answer of a route that finds no request to act on: the log line
    // (function = the route's log name) and 400 "URL is invalid".
    void RefuseRoute(struct evhttp_request* request, const char* function);

    // The web account: the stored one from the bus, or the factory account
    // (stored on the bus as its hash) when the stored user name is empty.
    int LoadAccount();
    // A new account (the user name and the password's hash) for the next
    // request; the credentials accepted so far are forgotten.
    void SetAccount(const char* user, const char* passwordHash);
    COrvWebAuth& GetAuth() { return auth; }
    COrvWebLoginGuard& GetLoginGuard() { return loginGuard; }
    const COrvWebListener& GetListener() const { return listener; }
    // The unit's identity, which the cookie and the encoder pages check.
    const char* GetDeviceId() const { return context->deviceId; }

private:
    struct EvhttpDeleter {
        void operator()(struct evhttp* server) const;
    };

    void SendChallenge(struct evhttp_request* request);
    void SendStaticFile(struct evhttp_request* request, const char* uri);
    void SendFile(struct evhttp_request* request, const char* fileName, const char* contentType, bool withDeviceId);

    COrvWebAuth auth;
    COrvWebLoginGuard loginGuard;
    COrvWebBodyHook bodyHook;  // the upload table; outlives the server's connections
    COrvWebListener listener;  // its socket is the server's; its timer outlives the server
    std::unique_ptr<struct evhttp, EvhttpDeleter> server;
    struct evhttp_bound_socket* boundSocket;  // owned by the server
    unsigned long replyCount;
};

void GenHandleHTMLCallback(struct evhttp_request* request, void* arg);

#endif
