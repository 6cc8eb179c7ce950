/*
 * Shared pieces of the web routes: checks on IPv4 texts, a list of parameter changes that is saved
 * through the store and then sent on the bus, the start of a set route, and attribute access on a
 * CXmlDocument's current element. Changes are noted with WebAddChange and saved in one request by
 * WebSaveChanges. WebSendChanges is meant to follow only a successful save, which is the order
 * WebSaveAndSend keeps.
 */
#include "orvwebroute.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "orvmsg.h"
#include "orvtext.h"
#include "sdklog.h"

const char kWebSuccess[] = "success";
const char kWebFaild[] = "faild";

namespace {

// The address in host order; false for anything but four decimal numbers
// 0..255 with dots (no leading zeros, no host names).
bool ParseIpv4(const std::string& text, u32* address)
{
    struct in_addr parsed;
    // With AF_INET, inet_pton takes only the dotted-decimal form. Its result is in network order,
    // so ntohl makes the top byte the first number.
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return false;
    }
    *address = ntohl(parsed.s_addr);
    return true;
}

}  // namespace

bool WebStoreSaved(COrvbase* bus, int id, void* data)
{
    // only the store answers; a bus without one saved nothing
    int result = -1;
    bus->SendMessage(id, data, &result);
    return result == 0;
}

void WebAddChange(ST_PARAM_CHANGES_T* changes, int id, const void* data, int channel)
{
    u32 at = 0;
    // Looks for an entry with the same id and channel. On a match, at points to it and it is
    // overwritten; otherwise at equals count and the change is appended.
    while (at < changes->count && (changes->change[at].id != id || changes->change[at].channel != channel)) {
        ++at;
    }
    // at reaches the maximum only when the list is full and nothing matched, so the change is
    // dropped with a log line.
    if (at == ORV_PARAM_CHANGES_MAX) {
        ORV_LOGE("message %d not noted: %d changes at most", id, ORV_PARAM_CHANGES_MAX);
        return;
    }
    changes->change[at].id = id;
    changes->change[at].channel = channel;
    changes->change[at].data = data;
    // The count grows only on an append.
    changes->count = at == changes->count ? at + 1 : changes->count;
}

bool WebSaveChanges(COrvbase* bus, const ST_PARAM_CHANGES_T& changes)
{
    if (changes.count == 0) {
        // With nothing noted, a plain save is requested with no data.
        return WebStoreSaved(bus, ORV_MSG_SAVE_PARAM);
    }
    return WebStoreSaved(bus, ORV_MSG_SAVE_PARAM, const_cast<ST_PARAM_CHANGES_T*>(&changes));
}

void WebSendChanges(COrvbase* bus, const ST_PARAM_CHANGES_T& changes)
{
    for (u32 i = 0; i < changes.count; ++i) {
        int channel = changes.change[i].channel;
        // A negative channel sends a null argument; otherwise the address of a local copy is
        // passed, valid only during the call.
        bus->SendMessage(changes.change[i].id, const_cast<void*>(changes.change[i].data),
                         channel >= 0 ? &channel : nullptr);
    }
}

bool WebSaveAndSend(COrvbase* bus, const ST_PARAM_CHANGES_T& changes)
{
    if (!WebSaveChanges(bus, changes)) {
        return false;
    }
    WebSendChanges(bus, changes);
    return true;
}

bool WebIsHostAddress(const std::string& text)
{
    u32 address = 0;
    if (!ParseIpv4(text, &address)) {
        return false;
    }
    u32 top = address >> 24;
    // 0.x.x.x names no host; 224 and above are groups, reserved or broadcast
    return top >= 1 && top <= 223;
}

bool WebIsStreamDestination(const std::string& text)
{
    u32 address = 0;
    if (!ParseIpv4(text, &address)) {
        return false;
    }
    u32 top = address >> 24;
    // The range 224 to 239 adds the multicast groups; 240 and above stay refused.
    return (top >= 1 && top <= 223) || (top >= 224 && top <= 239);
}

bool WebIsNetMask(const std::string& text)
{
    u32 mask = 0;
    if (!ParseIpv4(text, &mask) || mask == 0) {
        return false;
    }
    // contiguous: the inverted mask plus one is a power of two
    u32 hosts = ~mask;
    return (hosts & (hosts + 1)) == 0;
}

// The body hook has collected the document into the request's upload record.
bool TakeRouteDocument(struct evhttp_request* request, COrvwebs* module, const char* function, std::string* text)
{
    // A nonzero result means there is no document; RefuseRoute answers the request, so the caller
    // must not reply again.
    if (module->TakeRequestDocument(request, text) != 0) {
        module->RefuseRoute(request, function);
        return false;
    }
    return true;
}

bool WebBeginSetRoute(struct evhttp_request* request, COrvwebs* module, const char* function, std::string* text)
{
    // A zero from CheckValidRequest ends the route before the body is taken.
    if (module->CheckValidRequest(request) == 0) {
        return false;
    }
    return TakeRouteDocument(request, module, function, text);
}

void WebFetchBasicInfo(COrvwebs* module, int id, LPST_BASIC_INFO_T basic)
{
    // The record is zeroed first so fields the store leaves unset read as empty. Each text is then
    // terminated so a full-length field cannot run past its end.
    memset(basic, 0, sizeof(*basic));
    module->SendMessage(id, basic, nullptr);
    g_TerminateText(basic->ID);
    g_TerminateText(basic->NAME);
    g_TerminateText(basic->CUST);
    g_TerminateText(basic->HARDVERSION);
    g_TerminateText(basic->SOFTVERSION);
}

bool WebIdMatches(const CXmlDocument& doc, const ST_BASIC_INFO_T& basic)
{
    const std::string id = doc.GetAttribute(doc.GetCurrentPosition(), "ID");
    // An empty ID never matches, not even a unit whose own ID is empty.
    return !id.empty() && id == basic.ID;
}

bool WebTextAttribute(const CXmlDocument& doc, const char* name, char* field, size_t size)
{
    char value[1024];
    // Reads at most the smaller of the local buffer and the field, so the value fits the field
    // when it is copied; an empty value counts as absent.
    doc.GetAttribute(doc.GetCurrentPosition(), name, value, sizeof(value) < size ? sizeof(value) : size);
    if (value[0] == '\0') {
        return false;
    }
    g_CopyText(field, size, value);
    return true;
}

bool WebNumberAttribute(const CXmlDocument& doc, const char* name, s32* value)
{
    const std::string text = doc.GetAttribute(doc.GetCurrentPosition(), name);
    if (text.empty()) {
        return false;
    }
    // Out-of-range numbers are clamped, so "5000000000" stores INT_MAX; text that starts with no
    // digits reads as 0 and still counts as present.
    long long number = strtoll(text.c_str(), nullptr, 10);
    if (number > INT_MAX) {
        number = INT_MAX;
    } else if (number < INT_MIN) {
        number = INT_MIN;
    }
    *value = static_cast<s32>(number);
    return true;
}

void WebSetText(CXmlDocument& doc, const char* name, const char* value)
{
    doc.SetAttribute(doc.GetCurrentPosition(), name, value);
}

void WebSetNumber(CXmlDocument& doc, const char* name, s32 value)
{
    doc.SetAttributeInt(doc.GetCurrentPosition(), name, value);
}
