// The unit's identity and maintenance pages: basic information, device name,
// language and customer, factory reset, reboot, run-time counter, hardware
// version and the customer list.
#include <stdio.h>
#include <string.h>

#include <string>

#include "boardroot.h"
#include "orvflashroom.h"
#include "orvmsg.h"
#include "orvtext.h"
#include "orvwebroute.h"
#include "orvwebroutes.h"
#include "orvxmlfile.h"
#include "sdklog.h"
#include "xmldocument.h"

namespace {

const char kCustomFile[] = "/mnt/mtd/custom1.xml";
// AddCustomerInformation has always answered its failure spelled so.
const char kCustomerFailed[] = "failed";
// What a customer lookup and the start-up read of an entry added through the
// web: anything else an entry carries is not kept.
const char* const kCustomerAttributes[] = {"CUST", "LOGO", "DEVICENAME", "NAME", "LANGUAGE"};

// Customers whose hardware text carries an 8-character prefix of their own
// that the pages must not show.
bool HidesHardwarePrefix(const char* cust)
{
    return strncmp(cust, "K7716204", 8) == 0 || strncmp(cust, "K7718204", 8) == 0;
}

// The hardware text as the pages show it: the board's D and K letters
// trade places in the second and third characters.
std::string ShownHardwareVersion(const ST_BASIC_INFO_T& basic)
{
    char text[sizeof(basic.HARDVERSION)];
    memcpy(text, basic.HARDVERSION, sizeof(text));
    if (text[0] != '\0' && text[1] == 'D') {
        text[1] = 'K';
    }
    if (text[0] != '\0' && text[1] != '\0' && text[2] == 'K') {
        text[2] = 'D';
    }
    if (!HidesHardwarePrefix(basic.CUST)) {
        return text;
    }
    return strlen(text) > 8 ? std::string(text + 8) : std::string();
}

// The common shape of the routes that only confirm a request for the unit:
// a well-formed document, the root element, the ID check.
bool IsConfirmedRequest(COrvwebs* module, const std::string& text, const char* root)
{
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);
    CXmlDocument doc;
    return doc.SetDocumentText(text.c_str()) && doc.NextElement(root) && WebIdMatches(doc, basic);
}

// A new customer brings that customer's defaults, after a reboot. The
// customer file and the parameter file must agree at the next start: when
// either cannot be saved, the customer and the language of before are put
// back (the store keeps that choice and saves it by itself when its file
// cannot take it now). True when both are saved.
bool ChangeCustomer(COrvwebs* module, const ST_BASIC_INFO_T& basic, char* cust)
{
    if (WebStoreSaved(module, ORV_MSG_SET_CUSTOMER, cust) && WebStoreSaved(module, ORV_MSG_SET_DEFAULT)) {
        return true;
    }
    char previous[sizeof(basic.CUST)];
    memcpy(previous, basic.CUST, sizeof(previous));
    module->SendMessage(ORV_MSG_SET_CUSTOMER, previous, nullptr);
    s32 language = basic.LANGUAGE;
    module->SendMessage(ORV_MSG_SET_LANGUAGE, &language, nullptr);
    return false;
}

}  // namespace

void htmlGetBasicInfo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);
    ST_CUSTOMER_INFO_T customer;
    memset(&customer, 0, sizeof(customer));
    // the customer code travels in the argument slot
    module->SendMessage(ORV_MSG_GET_CUSTOMER_INFO, &customer, reinterpret_cast<int*>(basic.CUST));
    g_TerminateText(customer.LOGO);
    g_TerminateText(customer.LOGO_FILE);

    char cpu[32];
    snprintf(cpu, sizeof(cpu), "%.1f", basic.CPU * 100);
    char message[sizeof(ST_STATUS_TEXT_T::text)];
    memset(message, 0, sizeof(message));
    module->SendMessage(ORV_MSG_POP_STATUS_TEXT, message, nullptr);
    g_TerminateText(message);

    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("BASIC");
    WebSetText(doc, "ID", basic.ID);
    WebSetText(doc, "DEVNAME", basic.NAME);
    WebSetText(doc, "HARDVERSION", ShownHardwareVersion(basic).c_str());
    WebSetText(doc, "SOFTVERSION", basic.SOFTVERSION);
    WebSetNumber(doc, "RUNTIME", basic.RUNTIME);
    WebSetNumber(doc, "LANGUAGE", basic.LANGUAGE);
    WebSetText(doc, "CUST", basic.CUST);
    WebSetText(doc, "LOGO", customer.LOGO);
    WebSetText(doc, "LOGO_FILE", customer.LOGO_FILE);
    WebSetNumber(doc, "TEMP", static_cast<s32>(basic.TEMP * 10));
    WebSetText(doc, "CPU", cpu);
    WebSetText(doc, "MSG", message);

    doc.EnterElement();
    doc.AppendElement("RESOLUTION");
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        ST_INPUT_STATUS_T status;
        memset(&status, 0, sizeof(status));
        module->SendMessage(ORV_MSG_GET_INPUT_STATUS, &status, &channel);
        char name[16];
        snprintf(name, sizeof(name), "CH%d", channel + 1);
        WebSetNumber(doc, name, status.vloss ? 0 : status.resolution);
    }
    doc.LeaveElement();
    module->ReplyText(request, doc.GetDocumentText().c_str());
}

void htmlSetBasicInfo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetBasicInfo", &text)) {
        return;
    }
    const char* reply = kWebFaild;
    bool reboot = false;
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);

    CXmlDocument doc;
    if (doc.SetDocumentText(text.c_str()) && doc.NextElement("BASIC") && WebIdMatches(doc, basic)) {
        ST_PARAM_CHANGES_T changes;
        memset(&changes, 0, sizeof(changes));
        char name[128] = {0};
        if (WebTextAttribute(doc, "DEVNAME", name) && strcmp(name, basic.NAME) != 0) {
            WebAddChange(&changes, ORV_MSG_SET_DEVICE_NAME, name);
        }
        s32 language = 0;
        if (WebNumberAttribute(doc, "LANGUAGE", &language) && language != basic.LANGUAGE && language >= 0 &&
            language <= 2) {
            WebAddChange(&changes, ORV_MSG_SET_LANGUAGE, &language);
        }
        char cust[sizeof(basic.CUST)] = {0};
        if (WebTextAttribute(doc, "CUST", cust) && strcmp(cust, basic.CUST) != 0) {
            // the customer's defaults replace the name and the language too
            reboot = ChangeCustomer(module, basic, cust);
            reply = reboot ? kWebSuccess : kWebFaild;
        } else {
            // saved before the answer, which says whether the file holds it
            reply = changes.count == 0 || WebSaveAndSend(module, changes) ? kWebSuccess : kWebFaild;
        }
    }
    module->ReplyText(request, reply);

    if (reboot) {
        module->SendMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
        // the defaults hold the factory account: the login follows them
        module->LoadAccount();
    }
}

void htmlSetDefault(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetDefault", &text)) {
        return;
    }
    bool confirmed = IsConfirmedRequest(module, text, "FACTORY");
    // The defaults are saved before the answer. When the file cannot take
    // them the unit keeps its settings, banners and logos, and does not
    // reboot: it would only come back as it is.
    bool saved = confirmed && WebStoreSaved(module, ORV_MSG_SET_DEFAULT);
    module->ReplyText(request, saved ? kWebSuccess : kWebFaild);
    if (saved) {
        module->SendMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
        // the defaults hold the factory account: the login follows them
        module->LoadAccount();
    }
}

void htmlSetReboot(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetReboot", &text)) {
        return;
    }
    bool confirmed = IsConfirmedRequest(module, text, "REBOOT");
    module->ReplyText(request, confirmed ? kWebSuccess : kWebFaild);
    if (confirmed) {
        module->SendMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
    }
}

void htmlRuntimeReset(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    module->ReplyText(request, kWebSuccess);
    module->SendMessage(ORV_MSG_RESET_RUNTIME, nullptr, nullptr);
}

void htmlSetHardwareVersion(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetHardwareVersion", &text)) {
        return;
    }
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO_CACHED, &basic);
    const char* reply = kWebFaild;
    CXmlDocument doc;
    // the element's name is spelled so by the pages
    if (doc.SetDocumentText(text.c_str()) && doc.NextElement("HADRWARE") && WebIdMatches(doc, basic)) {
        char version[64] = {0};
        if (WebTextAttribute(doc, "VERSION", version)) {
            bool saved =
                strcmp(version, basic.HARDVERSION) == 0 || WebStoreSaved(module, ORV_MSG_SAVE_HW_VERSION, version);
            reply = saved ? kWebSuccess : kWebFaild;
        }
    }
    module->ReplyText(request, reply);
}

void htmlAddCustomerInformation(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlAddCustomerInformation", &text)) {
        return;
    }
    // Only whole CUSTOMER elements go into the file: a broken fragment would
    // leave a customer file that the next start throws away with every entry.
    CXmlDocument fragment;
    bool usable = fragment.SetDocumentText(("<CUSTOMERS>" + text + "</CUSTOMERS>").c_str()) &&
                  fragment.NextElement("CUSTOMERS") && fragment.EnterElement() && fragment.NextElement(nullptr);
    if (usable) {
        fragment.SetPosition(0, 0, 0);
        fragment.NextElement("CUSTOMERS");
        fragment.EnterElement();
        while (usable && fragment.NextElement(nullptr)) {
            usable = fragment.GetCurrentName() == "CUSTOMER";
        }
    }

    const std::string path = CBoardRoot::Map(kCustomFile);
    CXmlDocument doc;
    if (!usable || !doc.LoadFromFile(path.c_str()) || !doc.NextElement("CUSTOMERS")) {
        module->ReplyText(request, kCustomerFailed);
        return;
    }
    // each entry is written anew, after the last child, with only the
    // attributes an entry is read for
    doc.EnterElement();
    while (doc.NextElement(nullptr)) {
    }
    fragment.SetPosition(0, 0, 0);
    fragment.NextElement("CUSTOMERS");
    fragment.EnterElement();
    while (usable && fragment.NextElement("CUSTOMER")) {
        usable = doc.AppendElement("CUSTOMER");
        for (const char* name : kCustomerAttributes) {
            char present[1];
            if (usable && fragment.GetAttribute(fragment.GetCurrentPosition(), name, present, sizeof(present))) {
                usable = doc.SetAttribute(doc.GetCurrentPosition(), name,
                                          fragment.GetAttribute(fragment.GetCurrentPosition(), name).c_str());
            }
        }
    }
    doc.LeaveElement();
    const u64 bytes = doc.GetDocumentText().size();
    if (!usable || bytes > ORV_CUSTOM_FILE_MOST_BYTES) {
        module->ReplyText(request, kCustomerFailed);
        return;
    }
    // The list shares the partition with the settings, which must find room
    // for their saves: an entry is added, as a picture is stored, only where
    // it leaves them that room.
    if (!g_FlashHasRoomFor({bytes}, g_FlashBytesOf(kCustomFile))) {
        ORV_LOGE("customer list of %llu bytes refused: no room on the flash", static_cast<unsigned long long>(bytes));
        char text[] = "Customer not added: the flash is full.\r\n";
        module->SendMessage(ORV_MSG_PUSH_STATUS_TEXT, text, nullptr);
        module->ReplyText(request, kCustomerFailed);
        return;
    }
    module->ReplyText(request, g_SaveXmlFile(doc, path.c_str(), 0644) == 0 ? kWebSuccess : kCustomerFailed);
}

void htmlGetCustomerList(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    CXmlDocument doc;
    if (!doc.LoadFromFile(CBoardRoot::Map(kCustomFile).c_str())) {
        module->ReplyText(request, "");
        return;
    }
    module->ReplyText(request, doc.GetDocumentText().c_str());
}
