/*
 * Serves the web pages' on-screen display requests: reading and changing a channel's banner (MSG)
 * and logo (LOGO) settings, downloading the logo, and replacing it with an uploaded BMP or PNG.
 * Each handler parses an XML request, reads and writes settings through the bus's SendMessage, and
 * replies with "success" or "faild", a number, or an XML document. Changes are gathered into
 * ST_PARAM_CHANGES_T, saved by WebSaveChanges, and only then applied by WebSendChanges. A new logo
 * picture is written beside the logo file with ".new" appended, and renamed into place only after
 * its record has been saved. The html functions are libevent routes that check the request, take
 * its document and reply with the handler's text.
 */
#include "orvwebosd.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <event2/http.h>

#include "bmpimage.h"
#include "boardroot.h"
#include "loadbmp.h"
#include "orvC2P.h"
#include "orvbodyhook.h"
#include "orvflashroom.h"
#include "orvmsg.h"
#include "orvparamfile.h"
#include "orvtext.h"
#include "orvwebroute.h"
#include "orvwebs.h"
#include "sdklog.h"
#include "xmldocument.h"

namespace {

const char kSuccess[] = "success";
const char kFaild[] = "faild";
const char kDownloadReply[] = "logo.bmp";
// The upload query holds the document after this marker; the text from the marker onward is what
// is passed on as the document.
const char kDocumentMarker[] = "fval=";
// The BMP file header plus the info header, which PrepareBmp adds to the padded pixel rows to
// predict the size of the saved file.
const size_t kBmpHeadersSize = 54;

// Frees the text that evhttp_decode_uri allocates, which the caller must release.
struct FreeDeleter {
    void operator()(char* text) const { free(text); }
};

// The info is zeroed first, so if the query fills nothing, the ID is empty and OpenRequest refuses
// any request that checks it. The ID is terminated before it is used as text.
ST_BASIC_INFO_T FetchBasicInfo(COrvbase* bus)
{
    ST_BASIC_INFO_T basic;
    memset(&basic, 0, sizeof(basic));
    bus->SendMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
    g_TerminateText(basic.ID);
    return basic;
}

bool IsPresent(const CXmlDocument& doc, const char* name)
{
    // An attribute with an empty value counts as absent, so TakeInt leaves the member as it is.
    return !doc.GetAttribute(doc.GetCurrentPosition(), name).empty();
}

// An attribute that is present replaces the member; one that is not keeps it.
void TakeInt(const CXmlDocument& doc, const char* name, s32* member)
{
    if (IsPresent(doc, name)) {
        *member = g_ReadParamInt(doc, name);
    }
}

// The pages number channels 1 and 2; anything else means the first.
s32 ChannelOf(const CXmlDocument& doc)
{
    // The value is widened before subtracting 1, so the smallest s32 cannot overflow. For example,
    // CH 2 gives 1, while CH 1, 0 or 5 give 0.
    s64 channel = static_cast<s64>(g_ReadParamInt(doc, "CH")) - 1;
    return channel == 1 ? 1 : 0;
}

// Finds the root element of a request document. With checkId its ID must be
// the unit's; CH must be present. The document is left on the root.
bool OpenRequest(CXmlDocument& doc, const char* text, const char* root, const ST_BASIC_INFO_T* basic, s32* channel)
{
    if (text == nullptr || !doc.SetDocumentText(text) || !doc.NextElement(root)) {
        return false;
    }
    // When basic is null, the ID is not checked. WebGetOsd passes null, so it answers whatever the
    // ID is, as long as CH is present.
    if (basic != nullptr) {
        std::string id = doc.GetAttribute(doc.GetCurrentPosition(), "ID");
        if (id.empty() || id != basic->ID) {
            return false;
        }
    }
    if (!IsPresent(doc, "CH")) {
        return false;
    }
    *channel = ChannelOf(doc);
    return true;
}

// The fields that make the renderer draw the banner again.
bool BannerLooksDifferent(const ST_OSD_PARAM_T& a, const ST_OSD_PARAM_T& b)
{
    // ENABLE, X, REFRESH, DISPTIME and DISPINTERVAL are not compared, so changing only those
    // fields does not redraw the banner.
    return a.W != b.W || a.H != b.H || a.Y != b.Y || strncmp(a.INFO, b.INFO, sizeof(a.INFO)) != 0 ||
           a.BGALPHA != b.BGALPHA || a.BGCOLOR != b.BGCOLOR || a.FGALPHA != b.FGALPHA || a.FGCOLOR != b.FGCOLOR ||
           a.FONTIDX != b.FONTIDX;
}

// Takes a MSG element into msg; true when the banner must be drawn again.
bool TakeMsgElement(const CXmlDocument& doc, const ST_OSD_PARAM_T& old, ST_OSD_PARAM_T* msg)
{
    TakeInt(doc, "ENABLE", &msg->ENABLE);
    TakeInt(doc, "Y", &msg->Y);
    TakeInt(doc, "H", &msg->H);
    TakeInt(doc, "BGCOLOR", &msg->BGCOLOR);
    TakeInt(doc, "BGALPHA", &msg->BGALPHA);
    TakeInt(doc, "FGCOLOR", &msg->FGCOLOR);
    TakeInt(doc, "FGALPHA", &msg->FGALPHA);
    if (IsPresent(doc, "INFO")) {
        // The buffer is cleared first so a shorter new text leaves no tail of the old one.
        memset(msg->INFO, 0, sizeof(msg->INFO));
        doc.GetAttribute(doc.GetCurrentPosition(), "INFO", msg->INFO, sizeof(msg->INFO));
    }
    TakeInt(doc, "REFRESH", &msg->REFRESH);
    // Unlike the other fields, these two are read whether or not the element has them, so each MSG
    // element replaces them.
    msg->DISPTIME = g_ReadParamInt(doc, "DISPTIME");
    msg->DISPINTERVAL = g_ReadParamInt(doc, "DISPINTERVAL");

    // Once an earlier MSG element in the same request has set changed, every later one also
    // reports a redraw.
    if (BannerLooksDifferent(*msg, old) || msg->changed == 1) {
        msg->changed = 1;
        return true;
    }
    return false;
}

// A LOGO element changes only these fields; it does not touch INFO or REFRESH and never leads to a
// banner redraw.
void TakeLogoElement(const CXmlDocument& doc, ST_OSD_PARAM_T* logo)
{
    static const char* const kNames[] = {"ENABLE",  "X",       "Y",       "W",        "H",           "BGCOLOR",
                                         "BGALPHA", "FGCOLOR", "FGALPHA", "DISPTIME", "DISPINTERVAL"};
    // kNames and members are paired by index, so both lists must keep the same order and the same
    // count.
    s32* members[] = {&logo->ENABLE,  &logo->X,        &logo->Y,           &logo->W,
                      &logo->H,       &logo->BGCOLOR,  &logo->BGALPHA,     &logo->FGCOLOR,
                      &logo->FGALPHA, &logo->DISPTIME, &logo->DISPINTERVAL};
    for (size_t i = 0; i < sizeof(members) / sizeof(members[0]); i++) {
        TakeInt(doc, kNames[i], members[i]);
    }
}

void AppendMsgElement(CXmlDocument& doc, const ST_OSD_PARAM_T& msg)
{
    doc.AppendElement("MSG");
    int32_t at = doc.GetCurrentPosition();
    doc.SetAttributeInt(at, "ENABLE", msg.ENABLE);
    doc.SetAttributeInt(at, "X", msg.X);
    doc.SetAttributeInt(at, "Y", msg.Y);
    doc.SetAttributeInt(at, "H", msg.H);
    doc.SetAttributeInt(at, "BGCOLOR", msg.BGCOLOR);
    doc.SetAttributeInt(at, "BGALPHA", msg.BGALPHA);
    doc.SetAttributeInt(at, "FGCOLOR", msg.FGCOLOR);
    doc.SetAttributeInt(at, "FGALPHA", msg.FGALPHA);
    // INFO may fill its whole buffer without a terminator, so strnlen limits the copy to the
    // buffer.
    doc.SetAttribute(at, "INFO", std::string(msg.INFO, strnlen(msg.INFO, sizeof(msg.INFO))).c_str());
    doc.SetAttributeInt(at, "REFRESH", msg.REFRESH);
    doc.SetAttributeInt(at, "DISPINTERVAL", msg.DISPINTERVAL);
    doc.SetAttributeInt(at, "DISPTIME", msg.DISPTIME);
}

void AppendLogoElement(CXmlDocument& doc, const ST_OSD_PARAM_T& logo)
{
    doc.AppendElement("LOGO");
    int32_t at = doc.GetCurrentPosition();
    doc.SetAttributeInt(at, "ENABLE", logo.ENABLE);
    doc.SetAttributeInt(at, "X", logo.X);
    doc.SetAttributeInt(at, "Y", logo.Y);
    doc.SetAttributeInt(at, "W", logo.W);
    doc.SetAttributeInt(at, "H", logo.H);
    doc.SetAttributeInt(at, "BGCOLOR", logo.BGCOLOR);
    doc.SetAttributeInt(at, "BGALPHA", logo.BGALPHA);
    doc.SetAttributeInt(at, "FGCOLOR", logo.FGCOLOR);
    doc.SetAttributeInt(at, "FGALPHA", logo.FGALPHA);
    doc.SetAttributeInt(at, "DISPINTERVAL", logo.DISPINTERVAL);
    doc.SetAttributeInt(at, "DISPTIME", logo.DISPTIME);
}

// Tells the page's status messages that the channel's picture (what: "banner"
// or "logo") was not stored for want of room on the flash.
void SayNoRoom(COrvbase* bus, const char* what, s32 channel)
{
    char text[64];
    // snprintf cuts the text to fit the 64-byte buffer.
    snprintf(text, sizeof(text), "Channel%d %s not stored: the flash is full.\r\n", channel, what);
    bus->SendMessage(ORV_MSG_PUSH_STATUS_TEXT, text, nullptr);
}

// Whether a banner of bytes fits the flash in place of the one in the
// record's folder (the channel's own, or folder 0 for the shared banner).
bool BannerFits(const ST_OSD_PARAM_T& msg, s64 bytes, s32 channel)
{
    char folder[64];
    // A nonzero ATTRIBUTE chooses the channel's own folder, and otherwise folder 0. For example,
    // ATTRIBUTE 1 on channel 1 gives /mnt/mtd/osd/msg/1/.
    snprintf(folder, sizeof(folder), "/mnt/mtd/osd/msg/%d/", msg.ATTRIBUTE != 0 ? channel : 0);
    const u64 freed = g_FlashBytesOf((std::string(folder) + "msg.bmp").c_str()) +
                      g_FlashBytesOf((std::string(folder) + "info").c_str());
    // the info file: a short line
    const u64 infoBytes = 64;
    // The new picture and its info file are weighed against the space that removing the current
    // two files would free.
    if (g_FlashHasRoomFor({static_cast<u64>(bytes), infoBytes}, freed)) {
        return true;
    }
    ORV_LOGE("ch%d banner of %lld bytes refused: no room on the flash", channel, static_cast<long long>(bytes));
    return false;
}

// A banner the renderer would not draw is refused; the log says why, so that
// one refused for want of its font is not blamed on its height.
void LogRefusedBanner(const ST_OSD_PARAM_T& msg, ORV_BANNER_RESULT_E drawn, s32 channel)
{
    // ORV_BANNER_DRAWN logs nothing.
    switch (drawn) {
    case ORV_BANNER_BAD_HEIGHT:
        ORV_LOGE("ch%d banner of H %d refused: H must be %d to %d", channel, msg.H, ORV_BANNER_MIN_HEIGHT,
                 ORV_PICTURE_MAX_HEIGHT);
        break;
    case ORV_BANNER_BAD_FONT:
        ORV_LOGE("ch%d banner refused: its font cannot be read", channel);
        break;
    case ORV_BANNER_TOO_LARGE:
        ORV_LOGE("ch%d banner of H %d refused: its picture is larger than the overlay takes", channel, msg.H);
        break;
    case ORV_BANNER_DRAWN:
        break;
    }
}

off_t FileSize(const std::string& hostPath)
{
    struct stat info;
    // On a failed stat it returns -1, which cannot equal the expected size of a saved file.
    return stat(hostPath.c_str(), &info) == 0 ? info.st_size : -1;
}

// Writes only to the aside path, never to the logo itself. width and height are set only when it
// returns ORV_LOGO_STORED.
ORV_LOGO_RESULT_E PrepareBmp(const char* uploadPath, const std::string& aside, s32* width, s32* height)
{
    CBmpImage image;
    if (!image.LoadFromFile(uploadPath)) {
        return ORV_LOGO_UNREADABLE;
    }
    // Pictures of fewer than 24 bits are refused; pictures with more bits are converted to 24
    // below.
    if (image.GetBitsPerPixel() < 24) {
        return ORV_LOGO_REFUSED;
    }
    // The overlay takes even sizes only: an odd side loses its last column or row.
    s32 evenWidth = image.GetWidth() - image.GetWidth() % 2;
    s32 evenHeight = image.GetHeight() - image.GetHeight() % 2;
    // Only a 24-bit, bottom-up picture with even sides is saved as loaded; any other is copied
    // into even.
    bool asIs = image.GetBitsPerPixel() == 24 && image.IsTopDown() == 0 && evenWidth == image.GetWidth() &&
                evenHeight == image.GetHeight();
    CBmpImage even;
    CBmpImage* stored = &image;
    if (!asIs) {
        if (!even.SetDimensions(evenWidth, evenHeight)) {
            return ORV_LOGO_REFUSED;
        }
        if (image.IsTopDown() != 0) {
            // the file's first row, the picture's top, was read into the last row
            image.CopyRectFlippedTo(0, evenWidth, image.GetHeight() - 1, image.GetHeight() - evenHeight, even, 0, 0);
        } else {
            image.CopyRectTo(0, evenWidth, evenHeight, 0, even, 0, 0);
        }
        if (image.GetBitsPerPixel() != 24) {
            even.SetBitsPerPixel(24);
        }
        stored = &even;
    }
    // A save that fails, or leaves a file of another size, keeps the old logo.
    off_t expected = static_cast<off_t>(kBmpHeadersSize) +
                     static_cast<off_t>((static_cast<size_t>(stored->GetWidth()) * 3 + 3) & ~static_cast<size_t>(3)) *
                         stored->GetHeight();
    // it is written beside the logo, which goes only once its record is saved
    if (!g_FlashHasRoomFor({static_cast<u64>(expected)}, 0)) {
        return ORV_LOGO_NO_ROOM;
    }
    // A failed or wrongly sized save leaves no partial file behind.
    if (!stored->SaveToFile(aside.c_str()) || FileSize(CBoardRoot::Map(aside)) != expected) {
        remove(CBoardRoot::Map(aside).c_str());
        return ORV_LOGO_WRITE_FAILED;
    }
    if (!asIs) {
        CheckBmpFileReadable(aside.c_str());
    }
    *width = stored->GetWidth();
    *height = stored->GetHeight();
    return ORV_LOGO_STORED;
}

// A PNG logo is kept as uploaded, once the overlay's own loader decodes it.
ORV_LOGO_RESULT_E PreparePng(const char* uploadPath, const std::string& aside, s32* width, s32* height)
{
    COrvBmp picture(nullptr, uploadPath, 0);
    // Refused unless the overlay's loader reads the file and reports kind 1.
    if (!picture.IsLoaded() || picture.GetFileKind() != 1) {
        return ORV_LOGO_REFUSED;
    }
    const off_t size = FileSize(CBoardRoot::Map(uploadPath));
    // If the size is unknown (-1) or zero, the room check is skipped.
    if (size > 0 && !g_FlashHasRoomFor({static_cast<u64>(size)}, 0)) {
        return ORV_LOGO_NO_ROOM;
    }
    // Copies to the aside path; the caller removes the upload itself.
    if (g_CopyFile(CBoardRoot::Map(uploadPath).c_str(), CBoardRoot::Map(aside).c_str(), 0) != 0) {
        remove(CBoardRoot::Map(aside).c_str());
        return ORV_LOGO_WRITE_FAILED;
    }
    *width = picture.GetWidth();
    *height = picture.GetHeight();
    return ORV_LOGO_STORED;
}

// For example, logo.bmp becomes logo.bmp.new in the same folder.
std::string AsidePath(const char* destination)
{
    return std::string(destination) + ".new";
}

void RemoveUpload(const char* uploadPath)
{
    // A null or empty path is ignored.
    if (uploadPath != nullptr && uploadPath[0] != '\0') {
        remove(CBoardRoot::Map(uploadPath).c_str());
    }
}

}  // namespace

// Replies kSuccess only when the request is usable and its changes are saved. An unusable request
// still goes through the save and send with an empty change set, and replies kFaild.
std::string WebSetOsd(COrvbase* bus, const char* document)
{
    ST_BASIC_INFO_T basic = FetchBasicInfo(bus);
    CXmlDocument doc;
    s32 channel = 0;
    ST_OSD_PARAM_T msg;
    ST_OSD_PARAM_T logo;
    bool redraw = false;
    ST_PARAM_CHANGES_T changes;
    memset(&changes, 0, sizeof(changes));
    const bool usable = OpenRequest(doc, document, "OSD", &basic, &channel);
    if (usable) {
        ST_OSD_PARAM_T oldMsg;
        ST_OSD_PARAM_T oldLogo;
        memset(&oldMsg, 0, sizeof(oldMsg));
        memset(&oldLogo, 0, sizeof(oldLogo));
        // msg and logo start from the current settings, so attributes the request leaves out keep
        // their values.
        bus->SendMessage(ORV_MSG_GET_OSD_MSG_PARAM, &oldMsg, &channel);
        bus->SendMessage(ORV_MSG_GET_OSD_LOGO_PARAM, &oldLogo, &channel);
        // Clearing changed means only this request can mark the banner for redraw.
        oldMsg.changed = 0;
        msg = oldMsg;
        logo = oldLogo;
        doc.EnterElement();
        while (doc.NextElement()) {
            std::string name = doc.GetCurrentName();
            if (name == "MSG") {
                redraw = TakeMsgElement(doc, oldMsg, &msg) || redraw;
            } else if (name == "LOGO") {
                TakeLogoElement(doc, &logo);
            }
        }
        doc.LeaveElement();
        // nothing of a refused request is taken: the unit shows what it showed
        ORV_BANNER_RESULT_E drawn = ORV_BANNER_DRAWN;
        // The banner's file size is computed only when a redraw is due. A negative result means
        // the renderer would not draw it, and drawn says why.
        const s64 bytes = redraw ? COrvC2P::BannerFileBytes(msg, &drawn) : 0;
        if (bytes < 0) {
            LogRefusedBanner(msg, drawn, channel);
            WebStoreSaved(bus, ORV_MSG_SAVE_PARAM);
            return kFaild;
        }
        if (redraw && !BannerFits(msg, bytes, channel)) {
            SayNoRoom(bus, "banner", channel);
            WebStoreSaved(bus, ORV_MSG_SAVE_PARAM);
            return kFaild;
        }
        // The whole structures are compared, including changed, so a banner that only needs
        // redrawing still differs from oldMsg and is sent.
        if (memcmp(&msg, &oldMsg, sizeof(oldMsg)) != 0) {
            WebAddChange(&changes, ORV_MSG_SET_OSD_MSG_PARAM, &msg, channel);
        }
        if (memcmp(&logo, &oldLogo, sizeof(oldLogo)) != 0) {
            WebAddChange(&changes, ORV_MSG_SET_OSD_LOGO_PARAM, &logo, channel);
        }
    }
    // saved before it is taken: an overlay shows only what the file holds
    if (!WebSaveChanges(bus, changes)) {
        return kFaild;
    }
    if (redraw) {
        // the renderer draws the banner again and then resumes the overlay
        bus->SendMessage(ORV_MSG_PAUSE_OSD, nullptr, &channel);
    }
    WebSendChanges(bus, changes);
    return usable ? kSuccess : kFaild;
}

std::string WebGetOsd(COrvbase* bus, const char* document)
{
    ST_BASIC_INFO_T basic = FetchBasicInfo(bus);
    s32 channel = 0;
    CXmlDocument request;
    // The request supplies only CH. If it cannot be opened, channel stays 0 and the first channel
    // is reported.
    OpenRequest(request, document, "OSD", nullptr, &channel);

    ST_OSD_PARAM_T msg;
    ST_OSD_PARAM_T logo;
    ST_INPUT_STATUS_T input;
    memset(&msg, 0, sizeof(msg));
    memset(&logo, 0, sizeof(logo));
    memset(&input, 0, sizeof(input));
    bus->SendMessage(ORV_MSG_GET_OSD_MSG_PARAM, &msg, &channel);
    bus->SendMessage(ORV_MSG_GET_OSD_LOGO_PARAM, &logo, &channel);
    bus->SendMessage(ORV_MSG_GET_INPUT_STATUS, &input, &channel);
    // INFO is terminated before AppendMsgElement copies it.
    g_TerminateText(msg.INFO);

    CXmlDocument doc;
    doc.AppendElement("OSD");
    int32_t at = doc.GetCurrentPosition();
    doc.SetAttribute(at, "ID", basic.ID);
    // Back to the pages' numbering: channel 1 is reported as CH 2.
    doc.SetAttributeInt(at, "CH", channel + 1);
    doc.SetAttributeInt(at, "RESOLUTION", input.resolution);
    doc.EnterElement();
    AppendMsgElement(doc, msg);
    AppendLogoElement(doc, logo);
    doc.LeaveElement();
    return doc.GetDocumentText();
}

std::string WebDownloadLogo(COrvbase* bus, const char* document)
{
    ST_BASIC_INFO_T basic = FetchBasicInfo(bus);
    CXmlDocument doc;
    s32 channel = 0;
    // OpenRequest sets channel only on success, so a refused request still copies channel 0's logo
    // but replies kFaild.
    bool ok = OpenRequest(doc, document, "LOGO", &basic, &channel);
    char source[64];
    snprintf(source, sizeof(source), ORV_LOGO_PATH_FORMAT, channel);
    // The probe only tests that the logo opens; it is closed before the copy.
    std::unique_ptr<FILE, int (*)(FILE*)> probe(fopen(CBoardRoot::Map(source).c_str(), "rb"), fclose);
    if (probe == nullptr) {
        perror(source);
        return kFaild;
    }
    probe.reset();
    if (g_CopyFile(CBoardRoot::Map(source).c_str(), CBoardRoot::Map(ORV_LOGO_DOWNLOAD_PATH).c_str(), 0) != 0) {
        ok = false;
    }
    // On success the reply is the name the page fetches.
    return ok ? kDownloadReply : kFaild;
}

// The first bytes choose the format: "BM" goes to PrepareBmp, and 0x89 followed by 'P' goes to
// PreparePng. Anything else is refused after its four bytes are printed.
ORV_LOGO_RESULT_E WebPrepareLogoPicture(const char* uploadPath, const char* destination, s32* width, s32* height)
{
    u8 head[4] = {0, 0, 0, 0};
    std::unique_ptr<FILE, int (*)(FILE*)> upload(fopen(CBoardRoot::Map(uploadPath).c_str(), "rb"), fclose);
    if (upload == nullptr) {
        perror(uploadPath);
        return ORV_LOGO_REFUSED;
    }
    size_t got = fread(head, 1, sizeof(head), upload.get());
    upload.reset();

    std::error_code error;
    // The destination's folder is created so the aside file can be written there. An error here is
    // not checked; a save that then fails reports ORV_LOGO_WRITE_FAILED.
    std::filesystem::create_directories(std::filesystem::path(CBoardRoot::Map(destination)).parent_path(), error);
    const std::string aside = AsidePath(destination);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M') {
        return PrepareBmp(uploadPath, aside, width, height);
    }
    if (got >= 2 && head[0] == 0x89 && head[1] == 'P') {
        return PreparePng(uploadPath, aside, width, height);
    }
    u32 flag = static_cast<u32>(head[0]) | (static_cast<u32>(head[1]) << 8) | (static_cast<u32>(head[2]) << 16) |
               (static_cast<u32>(head[3]) << 24);
    printf("error not support, picFlag=%x\n", flag);
    return ORV_LOGO_REFUSED;
}

bool WebReplaceLogo(const char* destination)
{
    const std::string aside = AsidePath(destination);
    // rename replaces the logo in a single step. If it fails, the aside file is removed and the
    // old logo stays.
    if (rename(CBoardRoot::Map(aside).c_str(), CBoardRoot::Map(destination).c_str()) != 0) {
        perror(destination);
        remove(CBoardRoot::Map(aside).c_str());
        return false;
    }
    return true;
}

void WebDropLogoPicture(const char* destination)
{
    remove(CBoardRoot::Map(AsidePath(destination)).c_str());
}

// Replies "0" on success, the value of g_BmpLoadError for an unreadable BMP, and kFaild otherwise.
// The upload is removed on every path.
std::string WebUploadLogo(COrvbase* bus, const char* document, const char* uploadPath)
{
    ST_BASIC_INFO_T basic = FetchBasicInfo(bus);
    CXmlDocument doc;
    s32 channel = 0;
    if (!OpenRequest(doc, document, "LOGO", &basic, &channel) || uploadPath == nullptr || uploadPath[0] == '\0') {
        RemoveUpload(uploadPath);
        return kFaild;
    }
    ST_OSD_PARAM_T logo;
    memset(&logo, 0, sizeof(logo));
    bus->SendMessage(ORV_MSG_GET_OSD_LOGO_PARAM, &logo, &channel);
    // Only these fields are taken from the request, so colours and BGALPHA keep their current
    // values; W and H are replaced later by the picture's size.
    static const char* const kNames[] = {"ENABLE", "X", "Y", "W", "H", "FGALPHA", "DISPTIME", "DISPINTERVAL"};
    s32* members[] = {&logo.ENABLE, &logo.X,       &logo.Y,        &logo.W,
                      &logo.H,      &logo.FGALPHA, &logo.DISPTIME, &logo.DISPINTERVAL};
    for (size_t i = 0; i < sizeof(members) / sizeof(members[0]); i++) {
        TakeInt(doc, kNames[i], members[i]);
    }
    char destination[64];
    snprintf(destination, sizeof(destination), ORV_LOGO_PATH_FORMAT, channel);

    s32 width = 0;
    s32 height = 0;
    ORV_LOGO_RESULT_E result = WebPrepareLogoPicture(uploadPath, destination, &width, &height);
    // The upload is removed as soon as it has been prepared, whatever the result.
    RemoveUpload(uploadPath);
    switch (result) {
    case ORV_LOGO_STORED:
        break;
    case ORV_LOGO_UNREADABLE:
        return std::to_string(g_BmpLoadError);
    case ORV_LOGO_NO_ROOM:
        ORV_LOGE("ch%d logo refused: no room on the flash", channel);
        SayNoRoom(bus, "logo", channel);
        return kFaild;
    default:
        return kFaild;
    }
    // the record differs from what the overlay shows, so it loads the picture again
    logo.W = width;
    logo.H = height;
    logo.changed = 1;
    ST_PARAM_CHANGES_T changes;
    memset(&changes, 0, sizeof(changes));
    WebAddChange(&changes, ORV_MSG_SET_OSD_LOGO_PARAM, &logo, channel);
    // The record is saved before the picture replaces the logo: when the
    // file cannot take it, the unit keeps the logo it shows, and its size.
    if (!WebSaveChanges(bus, changes)) {
        // The record was not saved, so the aside picture is dropped and the old logo and record
        // stay.
        WebDropLogoPicture(destination);
        return kFaild;
    }
    if (!WebReplaceLogo(destination)) {
        // the file holds the new size: the store writes back the record it
        // still holds, the old one (and keeps it until it is saved)
        WebStoreSaved(bus, ORV_MSG_SAVE_PARAM);
        return kFaild;
    }
    // Changes are applied only once the new picture is in place.
    WebSendChanges(bus, changes);
    return "0";
}

// Stops when CheckValidRequest returns 0, refuses the route when no document can be taken, and
// otherwise replies with WebSetOsd's text.
void htmlSetOSD(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    std::string document;
    if (module->TakeRequestDocument(request, &document) != 0) {
        module->RefuseRoute(request, "htmlSetOSD");
        return;
    }
    module->ReplyText(request, WebSetOsd(module, document.c_str()).c_str());
}

// Same steps as htmlSetOSD, replying with the XML from WebGetOsd.
void htmlGetOSD(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    std::string document;
    if (module->TakeRequestDocument(request, &document) != 0) {
        module->RefuseRoute(request, "htmlGetOSD");
        return;
    }
    module->ReplyText(request, WebGetOsd(module, document.c_str()).c_str());
}

// Same steps, replying with the download name or kFaild.
void htmlDownloadLogo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    std::string document;
    if (module->TakeRequestDocument(request, &document) != 0) {
        module->RefuseRoute(request, "htmlDownloadLogo");
        return;
    }
    module->ReplyText(request, WebDownloadLogo(module, document.c_str()).c_str());
}

// The LOGO document rides in the query ("fval=" and the percent-encoded
// document); the picture is the body's file part, which the body hook has
// written under /var.
void htmlUploadLogo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    UploadRecordPtr record = module->TakeUploadRecord(request);
    if (record == nullptr) {
        // Without an upload record there is no picture, so the route is refused.
        module->RefuseRoute(request, "htmlUploadLogo");
        return;
    }
    std::string document;
    const char* uri = evhttp_request_get_uri(request);
    // Everything after '?' is decoded. A missing query or marker leaves the document empty.
    const char* query = uri != nullptr ? strchr(uri, '?') : nullptr;
    if (query != nullptr) {
        std::unique_ptr<char, FreeDeleter> decoded(evhttp_decode_uri(query + 1));
        const char* marker = decoded != nullptr ? strstr(decoded.get(), kDocumentMarker) : nullptr;
        if (marker != nullptr) {
            document = marker;
        }
    }
    // the record closes the file; the core removes it
    const char* uploadPath = record->filePath[0] != '\0' ? record->filePath : nullptr;
    // An empty document is passed as null, so WebUploadLogo refuses it, removes the upload and
    // replies kFaild.
    module->ReplyText(request,
                      WebUploadLogo(module, document.empty() ? nullptr : document.c_str(), uploadPath).c_str());
}
