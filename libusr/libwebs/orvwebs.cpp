/*
 * The HTTP server of the device's web pages. COrvwebs builds an evhttp server on the application's
 * event base once its delay task fires. It registers the table's flag-1 routes through the body
 * hook, which frames their request bodies and checks each request head first. Every other URI
 * reaches GenHandleHTML, which serves flag-0 routes by substring match and otherwise sends files
 * from the pages' folder, with the index page's device-ID markers replaced. Every path first
 * passes CheckRequestHeaders, which applies the per-peer login guard, the basic account check, a
 * same-origin check and a device-ID cookie check, in that order.
 */
#include "orvwebs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "boardroot.h"
#include "orvaccount.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvpasswd.h"
#include "orvtext.h"
#include "orvwebosd.h"
#include "orvwebreply.h"
#include "orvwebrequest.h"
#include "orvwebroutes.h"
#include "orvwebupgrade.h"
#include "sdklog.h"

namespace {

// Request paths are joined to this folder as "/tmp/html/<path>" and then mapped through
// CBoardRoot::Map before the file is looked up or opened.
const char kHtmlFolder[] = "/tmp/html";
// Both the target of the "/" redirect and the marker for device-ID replacement: SendStaticFile
// tests the file name by substring, so any served file whose name contains it gets its markers
// replaced.
const char kIndexPage[] = "index.asp";
const char kHtmlType[] = "text/html; charset=UTF-8";
const char kBadRequestLine[] = "It's not a good URI. Sending BADREQUEST.";
const char kNotFoundLine[] = "It's not a good URI. Sending NOTFOUND.";
const char kUrlInvalid[] = "URL is invalid";
// What a page's device-ID markers may add to it.
const size_t kDeviceIdRoom = 1024;

// The pages call every method through GET and POST; the server passes every
// other method on too, so that the module answers it with its own 405.
const ev_uint16_t kAllMethods = EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE | EVHTTP_REQ_CONNECT |
                                EVHTTP_REQ_PATCH;

// Deleters for the unique_ptr handles below, so every early return frees its buffer, parsed URI or
// open file.
struct EvbufferDeleter {
    void operator()(struct evbuffer* buffer) const { evbuffer_free(buffer); }
};
struct UriDeleter {
    void operator()(struct evhttp_uri* uri) const { evhttp_uri_free(uri); }
};
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
typedef std::unique_ptr<struct evbuffer, EvbufferDeleter> EvbufferPtr;

// The refusals name the handler they stand for, as the device's log always has.
#define WEBS_LOG_IN(function, ...) SdkLogPrint(SDK_LOG_ERROR, __FILE_NAME__, __LINE__, (function), __VA_ARGS__)

// Stands in for flag-1 table entries with no handler. An authorized request gets 400; for any
// other request, CheckValidRequest has already sent the challenge or refusal.
void htmlRouteNotServed(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    module->RefuseRoute(request, "htmlRouteNotServed");
}

// The client's address as the server took it from the socket; empty when
// unknown.
const char* PeerAddress(struct evhttp_connection* connection)
{
    // With no connection there is no address, and the login guard then keys the request under the
    // empty string.
    if (connection == nullptr) {
        return "";
    }
    char* address = nullptr;
    ev_uint16_t port = 0;
    // The address text belongs to libevent; the only caller here copies it into a std::string in
    // CheckRequestHeaders at once.
    evhttp_connection_get_peer(connection, &address, &port);
    return address != nullptr ? address : "";
}

// A complete answer with a small text body.
void SendBody(struct evhttp_request* request, int code, const char* reason, const char* text)
{
    // The body is freed by EvbufferPtr after WebSendReply returns; without a buffer no answer is
    // sent at all.
    EvbufferPtr body(evbuffer_new());
    if (body == nullptr) {
        return;
    }
    evbuffer_add(body.get(), text, strlen(text));
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", kHtmlType);
    WebSendReply(request, code, reason, body.get());
}

}  // namespace

// Handlers left NULL answer as a route that finds no request to act on: the
// export, import and modulation routes have no behaviour on this device.
const ST_WEB_ROUTE_T g_WebRouteTable[] = {
    {0, "/cgiform/GetBasicInfo", htmlGetBasicInfo},
    {1, "/cgiform/SetBasicInfo", htmlSetBasicInfo},
    {0, "/cgiform/GetProgramInfo", htmlGetProgramInfo},
    {1, "/cgiform/SetProgramInfo", htmlSetProgramInfo},
    {0, "/cgiform/GetNetInfo", htmlGetNetInfo},
    {1, "/cgiform/SetNetInfo", htmlSetNetInfo},
    {1, "/cgiform/SetDefault", htmlSetDefault},
    {1, "/cgiform/SetReboot", htmlSetReboot},
    {1, "/cgiform/SetAccount", htmlSetAccount},
    {0, "/cgiform/GetAccount", htmlGetAccount},
    {1, "/cgiform/SetExportParam", nullptr},
    {1, "/cgiform/SetImportParam", nullptr},
    {0, "/cgiform/GetAdminPassword", htmlGetAdminPassword},
    {1, "/cgiform/AddCustomerInformation", htmlAddCustomerInformation},
    {0, "/cgiform/GetCustomerList", htmlGetCustomerList},
    {1, "/cgiform/RuntimeReset", htmlRuntimeReset},
    {1, "/cgiform/SetHardwareVersion", htmlSetHardwareVersion},
    {1, "/cgiform/SetModulateParam", nullptr},
    {0, "/cgiform/GetModulateParam", nullptr},
    {1, "/cgiform/formSetUpgradeParam", htmlSetUpgradeParam},
    {0, "/cgiform/GetUpdateProgress", htmlGetUpdateProgress},
    {1, "/cgiform/SetOSD", htmlSetOSD},
    {1, "/cgiform/GetOSD", htmlGetOSD},
    {1, "/cgiform/UploadLogo", htmlUploadLogo},
    {1, "/cgiform/DownloadLogo", htmlDownloadLogo},
    {1, "/cgiform/SetAdvancedSetting", htmlSetAdvancedSetting},
    {1, "/cgiform/formGetVencAdvancedParam", htmlGetVencAdvancedParam},
    {1, "/cgiform/formSetVencAdvancedParam", htmlSetVencAdvancedParam},
    {0, nullptr, nullptr},
};

void COrvwebs::EvhttpDeleter::operator()(struct evhttp* http) const
{
    evhttp_free(http);
}

// The body hook runs the same header check as CheckValidRequest on each request head it frames,
// and it is capped at the body size that Start also gives to evhttp. Start is deferred to
// DelayTaskFunc rather than called here.
COrvwebs::COrvwebs(LPST_APP_CONTEXT_T ctx)
    : COrvbase(ctx),
      bodyHook(
          [this](const ST_WEB_REQUEST_HEAD_T& head, struct evhttp_connection* connection) {
              return CheckRequestHeaders(head.Find("Authorization"), head.Find("Origin"), head.Find("Host"),
                                         head.Find("Cookie"), PeerAddress(connection));
          },
          kMaxBodySize),
      boundSocket(nullptr),
      replyCount(0)
{
    ORV_LOGD("Create COrvwebs class!");
    StartDelayTask(1, 0);
}

// evhttp_free also frees the bound socket, so boundSocket is cleared only after the server is
// gone.
COrvwebs::~COrvwebs()
{
    // closes the listening socket and every open connection
    server.reset();
    boundSocket = nullptr;
    ORV_LOGD("Destroy COrvwebs class!");
}

void COrvwebs::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    // Listens on every IPv4 interface; a failed Start is only logged, and nothing here calls it
    // again.
    Start("0.0.0.0", kHttpPort);
}

int COrvwebs::OnMessage(int /*id*/, void* /*data*/, int* /*arg*/)
{
    return 0;
}

int COrvwebs::Start(const char* address, u16 port)
{
    // A second call while the server exists does nothing and reports success.
    if (server != nullptr) {
        return 0;
    }
    // The account and the flash limit are loaded before the server exists, so the very first
    // request is checked against them.
    LoadAccount();
    bodyHook.LoadFlashLimit();

    server.reset(evhttp_new(context->eventBase));
    if (server == nullptr) {
        ORV_LOGE("Could not create the HTTP server!");
        return -1;
    }
    evhttp_set_timeout(server.get(), kTimeoutSeconds);
    // Every method is let through so that GenHandleHTML can answer anything but GET and POST with
    // its own 405.
    evhttp_set_allowed_methods(server.get(), kAllMethods);
    evhttp_set_max_body_size(server.get(), kMaxBodySize);
    evhttp_set_max_headers_size(server.get(), kMaxHeadersSize);
    // The general callback takes every URI that has no registered route: the flag-0 routes and the
    // static files.
    evhttp_set_gencb(server.get(), GenHandleHTMLCallback, this);
    RegisterRoutes(server.get());

    boundSocket = listener.Bind(server.get(), context->eventBase, address, port);
    if (boundSocket == nullptr) {
        // the pages are then out of reach until the next start
        ORV_LOGE("HTTP server cannot bind %s:%u!", address, port);
        return -1;
    }
    ORV_LOGD("HTTP server on %s:%u", address, GetBoundPort());
    ORV_LOGD("HTTP server takes up to %zu connections", bodyHook.GetConnectionLimit());
    return 0;
}

// Reads the port back from the socket rather than trusting the requested one. It returns 0 when
// nothing is bound, getsockname fails, or the family is neither IPv4 nor IPv6.
u16 COrvwebs::GetBoundPort() const
{
    if (boundSocket == nullptr) {
        return 0;
    }
    struct sockaddr_storage address;
    socklen_t length = sizeof(address);
    if (getsockname(evhttp_bound_socket_get_fd(boundSocket), reinterpret_cast<struct sockaddr*>(&address), &length) !=
        0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

// Only flag-1 routes are registered with evhttp, so only their bodies pass the body hook; flag-0
// routes are matched later by FindRoute. A route that fails to register leaves the others in place
// but makes the result -1.
int COrvwebs::RegisterRoutes(struct evhttp* http)
{
    int status = 0;
    for (const ST_WEB_ROUTE_T* route = g_WebRouteTable; route->uri != nullptr; ++route) {
        if (route->flag != 1) {
            continue;
        }
        PFN_WEB_ROUTE_HANDLER handler = route->handler != nullptr ? route->handler : htmlRouteNotServed;
        if (bodyHook.RegisterRoute(http, route->uri, handler, this) != 0) {
            ORV_LOGE("route %s not registered", route->uri);
            status = -1;
        }
    }
    // the body hook: every connection's requests pass its framer
    if (bodyHook.Install(http, GenHandleHTMLCallback, this) != 0) {
        status = -1;
    }
    return status;
}

int COrvwebs::SetRouteHandler(const char* uri, PFN_WEB_ROUTE_HANDLER handler)
{
    // Replaces only a route that already exists: it returns -1 before the server starts or when
    // evhttp has no callback for the URI. Between the delete and the new registration, that URI
    // falls to the general callback.
    if (server == nullptr || evhttp_del_cb(server.get(), uri) != 0) {
        return -1;
    }
    return bodyHook.RegisterRoute(server.get(), uri, handler, this);
}

// A stored account with a non-empty user is used as it is. Otherwise the factory account is hashed
// into PASSWD and sent for storage. The record is zeroed after each use so the hash does not stay
// on the stack.
int COrvwebs::LoadAccount()
{
    ST_WEB_ACCOUNT_T account;
    memset(&account, 0, sizeof(account));
    SendMessage(ORV_MSG_GET_ACCOUNT, &account, nullptr);
    g_TerminateText(account.USER);
    g_TerminateText(account.PASSWD);
    if (account.USER[0] != '\0') {
        SetAccount(account.USER, account.PASSWD);
        memset(&account, 0, sizeof(account));
        return 0;
    }

    // No stored account: the factory one, stored as its hash; the parameter
    // store's next save writes it.
    const char* user = g_GetFactoryUser();
    const char* password = g_GetFactoryPassword();
    // With no factory account the checker gets an empty user and hash, and -1 reports it.
    if (user[0] == '\0' || password[0] == '\0') {
        ORV_LOGE("the build sets no factory web account");
        SetAccount("", "");
        return -1;
    }
    g_CopyText(account.USER, user);
    if (g_HashPassword(password, account.PASSWD, sizeof(account.PASSWD)) != 0) {
        ORV_LOGE("factory web password hashing failed");
        // A failed hash keeps the factory user with an empty hash, and nothing is sent for
        // storage.
        SetAccount(account.USER, "");
        return -1;
    }
    SendMessage(ORV_MSG_SET_ACCOUNT, &account, nullptr);
    SetAccount(account.USER, account.PASSWD);
    memset(&account, 0, sizeof(account));
    return 0;
}

void COrvwebs::SetAccount(const char* user, const char* passwordHash)
{
    auth.SetAccount(user, passwordHash);
}

// Returns an HTTP status, with 0 meaning the request may go on. A held peer gets 401 before its
// credentials are even looked at. Only a refusal that auth marks as verified counts against the
// peer. Success clears the guard before the origin check, so a 403 never counts as a failed login.
int COrvwebs::CheckRequestHeaders(const char* authorization, const char* origin, const char* host, const char* cookie,
                                  const char* peer)
{
    const std::string address = peer != nullptr ? peer : "";
    if (loginGuard.IsHeld(address)) {
        return 401;
    }
    bool verified = false;
    if (!auth.Accept(authorization, &verified)) {
        if (verified) {
            loginGuard.OnFailure(address);
        }
        return 401;
    }
    loginGuard.OnSuccess(address);
    // A page of another site must not drive the device through a browser
    // that is logged in to it.
    if (!WebIsSameOrigin(origin, host)) {
        return 403;
    }
    // No cookie, or one without "ID=", passes. One with "ID=" passes only if the device ID appears
    // anywhere in it; for example "ID=abc" on a device whose ID is not in the cookie gets 400.
    if (cookie == nullptr || strstr(cookie, "ID=") == nullptr) {
        return 0;
    }
    if (strstr(cookie, context->deviceId) != nullptr) {
        return 0;
    }
    return 400;
}

// Maps the status to 1 (go on) or 0 (an answer has already been sent); this is the opposite sense
// to CheckRequestHeaders' 0.
int COrvwebs::CheckValidRequest(struct evhttp_request* request)
{
    struct evkeyvalq* headers = evhttp_request_get_input_headers(request);
    const char* cookie = evhttp_find_header(headers, "Cookie");
    switch (CheckRequestHeaders(evhttp_find_header(headers, "Authorization"), evhttp_find_header(headers, "Origin"),
                                evhttp_find_header(headers, "Host"), cookie,
                                PeerAddress(evhttp_request_get_connection(request)))) {
    case 0:
        return 1;
    case 401:
        SendChallenge(request);
        return 0;
    case 403:
        ORV_LOGE("cross-site request refused");
        WebSendError(request, 403, "Forbidden");
        return 0;
    default:
        printf("----%s, %s\n", cookie, context->deviceId);
        ORV_LOGE("%s", kBadRequestLine);
        WebSendError(request, 400, kUrlInvalid);
        return 0;
    }
}

// Hands over what the body hook's framer collected for this request.
UploadRecordPtr COrvwebs::TakeUploadRecord(struct evhttp_request* request)
{
    return bodyHook.TakeUploadRecord(request);
}

int COrvwebs::TakeRequestDocument(struct evhttp_request* request, std::string* document)
{
    return bodyHook.TakeRequestDocument(request, document);
}

// A 401 with a Basic challenge, marked no-cache so the browser does not reuse the refusal.
void COrvwebs::SendChallenge(struct evhttp_request* request)
{
    EvbufferPtr body(evbuffer_new());
    if (body == nullptr) {
        return;
    }
    struct evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "WWW-Authenticate", "Basic realm=\"Velna\"");
    evhttp_add_header(headers, "Pragma", "no-cache");
    evhttp_add_header(headers, "Cache-Control", "no-cache");
    evhttp_add_header(headers, "Content-Type", "text/html");
    evbuffer_add(body.get(), "Unauthorized", 12);
    evhttp_add_header(headers, "Content-Type", kHtmlType);
    WebSendReply(request, 401, "Unauthorized", body.get());
}

void COrvwebs::ReplyText(struct evhttp_request* request, const char* text)
{
    SendBody(request, 200, "OK", text);
    // Counts only the 200 answers sent through ReplyText.
    replyCount++;
}

void COrvwebs::RefuseRoute(struct evhttp_request* request, const char* function)
{
    WEBS_LOG_IN(function, "%s", kBadRequestLine);
    WebSendError(request, 400, kUrlInvalid);
}

// Only flag-0 routes are searched, matched anywhere in the URI including the query; the first
// table entry found wins. For example, "/cgiform/GetNetInfo?x=1" finds GetNetInfo, while
// "/cgiform/GetOSD", a flag-1 route, is never found here.
const ST_WEB_ROUTE_T* COrvwebs::FindRoute(const char* uri)
{
    if (uri == nullptr) {
        return nullptr;
    }
    for (const ST_WEB_ROUTE_T* route = g_WebRouteTable; route->uri != nullptr; ++route) {
        if (route->flag == 0 && strstr(uri, route->uri) != nullptr) {
            return route;
        }
    }
    return nullptr;
}

void GenHandleHTMLCallback(struct evhttp_request* request, void* arg)
{
    static_cast<COrvwebs*>(arg)->GenHandleHTML(request);
}

void COrvwebs::GenHandleHTML(struct evhttp_request* request)
{
    // Credentials are checked before the method, so an unauthenticated request of any method gets
    // the challenge, not a 405.
    if (CheckValidRequest(request) == 0) {
        return;
    }
    enum evhttp_cmd_type method = evhttp_request_get_command(request);
    if (method != EVHTTP_REQ_GET && method != EVHTTP_REQ_POST) {
        SendBody(request, 405, "FAILD", "Invalid method");
        return;
    }
    const char* uri = evhttp_request_get_uri(request);
    const ST_WEB_ROUTE_T* route = FindRoute(uri);
    if (route != nullptr) {
        if (route->handler != nullptr) {
            route->handler(request, this);
        } else {
            RefuseRoute(request, "GenHandleHTML");
        }
        return;
    }
    // An unknown POST is refused; only a GET falls through to the static files.
    if (method == EVHTTP_REQ_POST) {
        ORV_LOGE("%s", kBadRequestLine);
        WebSendError(request, 400, kUrlInvalid);
        return;
    }
    SendStaticFile(request, uri);
}

void COrvwebs::SendStaticFile(struct evhttp_request* request, const char* uri)
{
    const char* function = "GenHandleHTML";
    std::unique_ptr<struct evhttp_uri, UriDeleter> parsed(evhttp_uri_parse(uri));
    const char* path = parsed != nullptr ? evhttp_uri_get_path(parsed.get()) : nullptr;
    if (path == nullptr) {
        WEBS_LOG_IN(function, "%s", kBadRequestLine);
        WebSendError(request, 400, nullptr);
        return;
    }

    // The bare root redirects to the index page, absolute when the request named its Host.
    if (strcmp(path, "/") == 0) {
        // Without a Host the browser resolves a relative location itself.
        const char* host = evhttp_find_header(evhttp_request_get_input_headers(request), "Host");
        std::string location =
            host != nullptr ? std::string("http://") + host + "/" + kIndexPage : std::string("/") + kIndexPage;
        evhttp_add_header(evhttp_request_get_output_headers(request), "Location", location.c_str());
        SendBody(request, 302, "Moved", "Moved");
        return;
    }

    std::string decoded;
    // Percent escapes are decoded first, and only then is ".." rejected, so encoded dots cannot
    // climb out of the folder either.
    if (WebDecodePath(path, &decoded) != 0 || decoded.find("..") != std::string::npos) {
        WEBS_LOG_IN(function, "%s", kNotFoundLine);
        WebSendError(request, 404, "Not Found");
        return;
    }
    // 11 is the length of "/tmp/html/" plus the terminator, which keeps fileName[256] from being
    // cut. For example, a 245-byte path gives 245 + 11 = 256 and is refused.
    if (decoded.size() + 11 >= 256) {
        WEBS_LOG_IN(function, "%s", kBadRequestLine);
        WebSendError(request, 400, kUrlInvalid);
        return;
    }

    const char* relative = decoded.c_str();
    if (relative[0] == '/') {
        relative++;
    }
    char fileName[256];
    snprintf(fileName, sizeof(fileName), "%s/%s", kHtmlFolder, relative);
    // The mapped path is the one checked with stat, while the unmapped fileName is what SendFile
    // maps again and logs.
    const std::string mapped = CBoardRoot::Map(fileName);
    struct stat info;
    // A missing file is answered with 400, not 404.
    if (stat(mapped.c_str(), &info) != 0) {
        printf("---%s\n", fileName);
        WEBS_LOG_IN(function, "%s", kBadRequestLine);
        WebSendError(request, 400, kUrlInvalid);
        return;
    }
    // Only the pages themselves: no folder, no link out of the pages' folder.
    if (WebCheckServedFile(CBoardRoot::Map(kHtmlFolder), mapped) != 0) {
        WEBS_LOG_IN(function, "%s", kNotFoundLine);
        WebSendError(request, 404, "Not Found");
        return;
    }
    // Each file's MIME type comes from its decoded path.
    SendFile(request, fileName, WebMimeType(decoded), strstr(fileName, kIndexPage) != nullptr);
}

void COrvwebs::SendFile(struct evhttp_request* request, const char* fileName, const char* contentType,
                        bool withDeviceId)
{
    // A file that existed at the stat check but cannot be opened now gets 404.
    std::unique_ptr<FILE, FileCloser> file(fopen(CBoardRoot::Map(fileName).c_str(), "rb"));
    if (file == nullptr) {
        ORV_LOGE("Can't open file [%s]", fileName);
        WebSendError(request, 404, "Not Found");
        return;
    }
    EvbufferPtr body(evbuffer_new());
    if (body == nullptr) {
        return;
    }
    // The page is read into one block of its size and handed to the socket
    // as it is. Built piece by piece and copied, it left the top of the heap
    // free after each answer, and the heap's return of it to the system (a
    // flush on every CPU that runs a thread of the program) cost 40 times
    // the answer itself.
    struct stat info;
    // expected is 0 when fstat fails or the file is empty; the reservations below then simply
    // start small and grow.
    const size_t expected =
        fstat(fileno(file.get()), &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    char block[1024];
    size_t count;
    if (withDeviceId) {
        // the whole page at once, so that no marker is cut between two reads
        std::unique_ptr<std::string> page(new std::string);
        // kDeviceIdRoom is added so the replaced markers normally fit without the string
        // reallocating.
        page->reserve(expected + kDeviceIdRoom);
        while ((count = fread(block, 1, sizeof(block), file.get())) > 0) {
            page->append(block, count);
        }
        WebReplaceDeviceId(page.get(), context->deviceId);
        // libevent calls this once it is done with the referenced bytes, and only then is the page
        // deleted.
        auto release = [](const void* /*data*/, size_t /*size*/, void* held) {
            delete static_cast<std::string*>(held);
        };
        // If the reference cannot be added, the unique_ptr still owns the page and frees it at the
        // end of this block.
        if (evbuffer_add_reference(body.get(), page->data(), page->size(), release, page.get()) == 0) {
            page.release();  // the buffer's now
        }
    } else {
        evbuffer_expand(body.get(), expected);
        while ((count = fread(block, 1, sizeof(block), file.get())) > 0) {
            evbuffer_add(body.get(), block, count);
        }
    }
    struct evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", contentType);
    char length[32];
    // The length is taken from the buffer, not the file, because marker replacement changes the
    // page's size.
    snprintf(length, sizeof(length), "%zu", evbuffer_get_length(body.get()));
    evhttp_add_header(headers, "Content-length", length);
    WebSendReply(request, 200, "OK", body.get());
}
