// What the /cgiform/ route handlers share: taking the request document,
// reading its attributes, the ID check against the unit's basic information,
// and the reply texts. Runs on the main thread inside the HTTP server's
// callbacks, like the handlers.
#ifndef LIBUSR_LIBWEBS_ORVWEBROUTE_H
#define LIBUSR_LIBWEBS_ORVWEBROUTE_H

#include <stddef.h>

#include <string>

#include "orvparamdef.h"
#include "orvwebs.h"
#include "xmldocument.h"

struct evhttp_request;

extern const char kWebSuccess[];  // "success"
extern const char kWebFaild[];    // "faild", as the pages expect it

// The request document of a set route. Without one (no body) the request is
// answered 400 "URL is invalid" with the refusal's log line under the
// route's name, and false is returned.
bool TakeRouteDocument(struct evhttp_request* request, COrvwebs* module, const char* function, std::string* text);

// The start of every set route: the login and cookie checks, then the
// request document. False when the request has been answered.
bool WebBeginSetRoute(struct evhttp_request* request, COrvwebs* module, const char* function, std::string* text);

// Sends a request that makes the parameter store write its files (a save,
// the defaults, the customer, the hardware version) and tells whether the
// file now holds it; false too when no store answered.
bool WebStoreSaved(COrvbase* bus, int id, void* data = nullptr);

// The settings a request changes are saved before they are taken: the
// store, the muxers, the encoders, the overlays and the network thread all
// act on the set messages, so one whose save failed is never sent and the
// unit stays as it was. WebAddChange notes a set message (channel -1 for
// those that take none; a second one of the same id and channel replaces the
// first); data must live until the changes are sent. WebSaveChanges has the
// store write the block as it will be with them (a plain save when there are
// none); WebSendChanges sends them in the order noted; WebSaveAndSend does
// both and tells whether they were saved (and so sent).
void WebAddChange(ST_PARAM_CHANGES_T* changes, int id, const void* data, int channel = -1);
bool WebSaveChanges(COrvbase* bus, const ST_PARAM_CHANGES_T& changes);
void WebSendChanges(COrvbase* bus, const ST_PARAM_CHANGES_T& changes);
bool WebSaveAndSend(COrvbase* bus, const ST_PARAM_CHANGES_T& changes);

// The unit's basic information as the parameter store gives it (id 8, or
// 51 for the record without the version refresh).
void WebFetchBasicInfo(COrvwebs* module, int id, LPST_BASIC_INFO_T basic);

// True when the current element's ID is present and equals the unit's ID.
bool WebIdMatches(const CXmlDocument& doc, const ST_BASIC_INFO_T& basic);

// An attribute of the current element counts when its value is not empty.
// Texts are cut to the field (size bytes with the NUL) on a character
// boundary; numbers read as atoi reads them, held to the s32 range.
bool WebTextAttribute(const CXmlDocument& doc, const char* name, char* field, size_t size);
template <size_t N>
inline bool WebTextAttribute(const CXmlDocument& doc, const char* name, char (&field)[N])
{
    return WebTextAttribute(doc, name, field, N);
}
bool WebNumberAttribute(const CXmlDocument& doc, const char* name, s32* value);

// Address texts the device can use. Only dotted-decimal IPv4 is taken: neither
// the stream outputs nor the network settings resolve host names.
// A host's address (1.x.x.x to 223.x.x.x): the box's own, its gateway, its
// DNS servers, an SRT peer.
bool WebIsHostAddress(const std::string& text);
// Where a UDP or RTP output can send: a host or a multicast group.
bool WebIsStreamDestination(const std::string& text);
// A network mask: ones from the top, then zeros, at least one bit set.
bool WebIsNetMask(const std::string& text);

// Attribute writers on the current element of a reply document.
void WebSetText(CXmlDocument& doc, const char* name, const char* value);
void WebSetNumber(CXmlDocument& doc, const char* name, s32 value);

#endif
