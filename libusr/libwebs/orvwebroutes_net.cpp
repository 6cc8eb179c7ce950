// The network page, the web account, the administrator password the pages
// ask for, and the HTTP and RTSP ports of the stream outputs.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "orvmsg.h"
#include "orvpasswd.h"
#include "orvtext.h"
#include "orvwebrequest.h"
#include "orvwebroute.h"
#include "orvwebroutes.h"
#include "xmldocument.h"

namespace {

// The network record's texts as the ETH element names them, in the order
// the page reads them, with the check a value passes before it is stored
// (none for the MAC, which the network thread never applies).
struct NetText {
    const char* attribute;
    char (ST_NET_PARAM_T::*field)[32];
    bool (*usable)(const std::string& text);
};
const NetText kNetTexts[] = {
    {"IP", &ST_NET_PARAM_T::IP, WebIsHostAddress},          {"MASK", &ST_NET_PARAM_T::MASK, WebIsNetMask},
    {"GATEWAY", &ST_NET_PARAM_T::GW, WebIsHostAddress},     {"FIRSTDNS", &ST_NET_PARAM_T::MDNS, WebIsHostAddress},
    {"SECONDDNS", &ST_NET_PARAM_T::SDNS, WebIsHostAddress}, {"MAC", &ST_NET_PARAM_T::MAC, nullptr},
};

// TYPE: 0 the address comes from DHCP, 1 it is the stored one.
const s32 kNetDhcp = 0;
const s32 kNetStatic = 1;

void WipeAccount(ST_WEB_ACCOUNT_T* account)
{
    memset(account, 0, sizeof(*account));
}

// A wiped copy of a password read from a document.
struct PasswordText {
    char text[1024];
    PasswordText() { memset(text, 0, sizeof(text)); }
    ~PasswordText() { memset(text, 0, sizeof(text)); }
};

}  // namespace

void htmlGetNetInfo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);
    ST_NET_PARAM_T net;
    memset(&net, 0, sizeof(net));
    module->SendMessage(ORV_MSG_GET_NET_PARAM, &net, nullptr);

    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("NET");
    WebSetText(doc, "ID", basic.ID);
    doc.EnterElement();
    doc.AppendElement("ETH");
    WebSetNumber(doc, "DHCP", net.TYPE);
    for (const NetText& item : kNetTexts) {
        g_TerminateText(net.*item.field);
        WebSetText(doc, item.attribute, net.*item.field);
    }
    doc.LeaveElement();
    module->ReplyText(request, doc.GetDocumentText().c_str());
}

void htmlSetNetInfo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetNetInfo", &text)) {
        return;
    }
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);
    ST_NET_PARAM_T net;
    memset(&net, 0, sizeof(net));
    module->SendMessage(ORV_MSG_GET_NET_PARAM, &net, nullptr);

    CXmlDocument doc;
    if (!doc.SetDocumentText(text.c_str()) || !doc.NextElement("NET") || !WebIdMatches(doc, basic)) {
        module->ReplyText(request, kWebFaild);
        return;
    }
    // A value the network thread cannot apply would be stored and refused
    // by it every second: it is ignored, and the stored one stays.
    doc.EnterElement();
    while (doc.NextElement(nullptr)) {
        if (doc.GetCurrentName() != "ETH") {
            continue;
        }
        s32 type = 0;
        if (WebNumberAttribute(doc, "DHCP", &type) && (type == kNetDhcp || type == kNetStatic)) {
            net.TYPE = type;
        }
        for (const NetText& item : kNetTexts) {
            const std::string value = doc.GetAttribute(doc.GetCurrentPosition(), item.attribute);
            if (item.usable == nullptr || item.usable(value)) {
                WebTextAttribute(doc, item.attribute, net.*item.field);
            }
        }
    }
    doc.LeaveElement();
    // saved before it is stored: the network thread applies the stored record
    // on its next turn, so an address the file does not hold never reaches
    // the interface, and the answer says which happened
    ST_PARAM_CHANGES_T changes;
    memset(&changes, 0, sizeof(changes));
    WebAddChange(&changes, ORV_MSG_SET_NET_PARAM, &net);
    module->ReplyText(request, WebSaveAndSend(module, changes) ? kWebSuccess : kWebFaild);
}

void htmlGetAccount(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    ST_WEB_ACCOUNT_T account;
    memset(&account, 0, sizeof(account));
    module->SendMessage(ORV_MSG_GET_ACCOUNT, &account, nullptr);
    g_TerminateText(account.USER);
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);

    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("ACCOUNT");
    WebSetText(doc, "ID", basic.ID);
    // the stored password is never sent
    WebSetText(doc, "PASSWORD", "");
    WebSetText(doc, "USERNAME", account.USER);
    WipeAccount(&account);
    module->ReplyText(request, doc.GetDocumentText().c_str());
}

void htmlSetAccount(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetAccount", &text)) {
        return;
    }
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);

    CXmlDocument doc;
    bool usable = doc.SetDocumentText(text.c_str()) && doc.NextElement("ACCOUNT") && WebIdMatches(doc, basic);
    std::fill(text.begin(), text.end(), '\0');
    if (!usable) {
        module->ReplyText(request, kWebFaild);
        return;
    }
    char oldUser[64] = {0};
    char newUser[64] = {0};
    PasswordText oldPassword;
    PasswordText newPassword;
    doc.EnterElement();
    while (doc.NextElement(nullptr)) {
        const std::string name = doc.GetCurrentName();
        if (name == "OLD") {
            WebTextAttribute(doc, "PASSWORD", oldPassword.text);
            WebTextAttribute(doc, "USERNAME", oldUser);
        } else if (name == "NEW") {
            WebTextAttribute(doc, "PASSWORD", newPassword.text);
            WebTextAttribute(doc, "USERNAME", newUser);
        }
    }
    doc.LeaveElement();
    doc.SetDocumentText(nullptr);

    // An empty name or password would open the box to anyone (an empty name
    // brings the factory account back at the next start), and a name no
    // browser can send would lock everyone out: refused.
    if (!module->GetAuth().CheckAccount(oldUser, oldPassword.text) || newUser[0] == '\0' || !WebIsLoginName(newUser) ||
        newPassword.text[0] == '\0') {
        module->ReplyText(request, kWebFaild);
        return;
    }
    ST_WEB_ACCOUNT_T account;
    memset(&account, 0, sizeof(account));
    g_CopyText(account.USER, newUser);
    if (g_HashPassword(newPassword.text, account.PASSWD, sizeof(account.PASSWD)) != 0) {
        module->ReplyText(request, kWebFaild);
        return;
    }
    // An account the file does not hold would be gone at the next start,
    // and the login with it: it is taken only once it is saved.
    ST_WEB_ACCOUNT_T previous;
    memset(&previous, 0, sizeof(previous));
    module->SendMessage(ORV_MSG_GET_ACCOUNT, &previous, nullptr);
    module->SendMessage(ORV_MSG_SET_ACCOUNT, &account, nullptr);
    bool saved = WebStoreSaved(module, ORV_MSG_SAVE_PARAM);
    if (saved) {
        module->SetAccount(account.USER, account.PASSWD);
    } else {
        module->SendMessage(ORV_MSG_SET_ACCOUNT, &previous, nullptr);
    }
    WipeAccount(&previous);
    WipeAccount(&account);
    module->ReplyText(request, saved ? kWebSuccess : kWebFaild);
}

void htmlGetAdminPassword(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);
    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("AUTH");
    // The unit keeps no administrator password apart from the web account:
    // the setting is the empty text and the pages do not depend on it.
    WebSetText(doc, "PASSWORD", "");
    WebSetText(doc, "ID", basic.ID);
    module->ReplyText(request, doc.GetDocumentText().c_str());
}

void htmlSetAdvancedSetting(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetAdvancedSetting", &text)) {
        return;
    }
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);
    ST_STREAM_PROTOCOL_T ports;
    memset(&ports, 0, sizeof(ports));
    module->SendMessage(ORV_MSG_GET_STREAM_PROTOCOL, &ports, nullptr);

    CXmlDocument doc;
    // a refused request is not reported as done
    if (!doc.SetDocumentText(text.c_str()) || !doc.NextElement("MODULE") || !WebIdMatches(doc, basic)) {
        module->ReplyText(request, kWebFaild);
        return;
    }
    s32 command = 0;
    if (!WebNumberAttribute(doc, "CMD", &command)) {
        printf("not support CMD = %d\n", 0);
        module->ReplyText(request, kWebSuccess);
        return;
    }
    if (command == 1) {
        CXmlDocument reply;
        reply.SetDocumentText(nullptr);
        reply.AppendElement("MODULE");
        WebSetText(reply, "ID", basic.ID);
        WebSetNumber(reply, "CMD", 1);
        reply.EnterElement();
        reply.AppendElement("PROTOCOL");
        WebSetNumber(reply, "HTTPPORT", ports.HTTPPORT);
        WebSetNumber(reply, "RTSPPORT", ports.RTSPPORT);
        reply.LeaveElement();
        module->ReplyText(request, reply.GetDocumentText().c_str());
        return;
    }
    if (command != 2) {
        printf("not support CMD = %d\n", command);
        module->ReplyText(request, kWebSuccess);
        return;
    }
    doc.EnterElement();
    if (!doc.NextElement("PROTOCOL")) {
        module->ReplyText(request, kWebFaild);
        return;
    }
    ST_STREAM_PROTOCOL_T next;
    memset(&next, 0, sizeof(next));
    WebNumberAttribute(doc, "HTTPPORT", &next.HTTPPORT);
    WebNumberAttribute(doc, "RTSPPORT", &next.RTSPPORT);
    doc.LeaveElement();
    bool saved = true;
    if (next.HTTPPORT != ports.HTTPPORT || next.RTSPPORT != ports.RTSPPORT) {
        ST_PARAM_CHANGES_T changes;
        memset(&changes, 0, sizeof(changes));
        WebAddChange(&changes, ORV_MSG_SET_STREAM_PROTOCOL, &next);
        saved = WebSaveAndSend(module, changes);
    }
    module->ReplyText(request, saved ? kWebSuccess : kWebFaild);
}
