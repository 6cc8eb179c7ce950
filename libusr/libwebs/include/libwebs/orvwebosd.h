// The OSD and logo routes: the banner and logo settings of a channel, the
// logo upload and the copy of the logo the page downloads. Each route is a
// thin handler over a core that takes the request's texts and answers the
// reply text, sending on the bus of the module it is given.
#ifndef LIBUSR_LIBWEBS_ORVWEBOSD_H
#define LIBUSR_LIBWEBS_ORVWEBOSD_H

#include <string>

#include "orvbase.h"
#include "orvparamdef.h"

struct evhttp_request;

void htmlSetOSD(struct evhttp_request* request, void* module);
void htmlGetOSD(struct evhttp_request* request, void* module);
void htmlUploadLogo(struct evhttp_request* request, void* module);
void htmlDownloadLogo(struct evhttp_request* request, void* module);

// The logo picture of channel c (0 or 1), a 24-bit bottom-up BMP or a PNG.
#define ORV_LOGO_PATH_FORMAT "/mnt/mtd/osd/logo/ch%d.bmp"
// Where the page fetches the logo from: the server serves /tmp/html only.
#define ORV_LOGO_DOWNLOAD_PATH "/tmp/html/logo.bmp"

// The request document of SetOSD (OSD with ID, CH, MSG and LOGO); the reply
// is "success" or "faild", and the save message is sent either way. What
// changed is saved before it is sent. A banner to be drawn again that the
// flash has no room for is refused whole ("faild", and a status text).
std::string WebSetOsd(COrvbase* bus, const char* document);
// The channel's banner and logo settings (OSD document with CH).
std::string WebGetOsd(COrvbase* bus, const char* document);
// Copies the channel's logo to ORV_LOGO_DOWNLOAD_PATH: "logo.bmp" or "faild".
std::string WebDownloadLogo(COrvbase* bus, const char* document);

// Outcome of preparing an uploaded logo picture.
typedef enum {
    ORV_LOGO_STORED = 0,    // the picture is ready beside the channel's logo
    ORV_LOGO_UNREADABLE,    // a BMP that did not load: g_BmpLoadError tells why
    ORV_LOGO_REFUSED,       // below 24 bits per pixel, an unknown type, a PNG that does not decode
    ORV_LOGO_WRITE_FAILED,  // the picture could not be written whole
    ORV_LOGO_NO_ROOM,       // the flash has no room for it beside the settings and the log
} ORV_LOGO_RESULT_E;

// Writes the uploaded file at uploadPath (a board path) beside the logo at
// destination (destination with ".new"): a BMP as a 24-bit bottom-up picture
// of even size, a PNG as it is once it decodes; the logo folder is made when
// missing. *width and *height get the picture's size. The logo stays as it is
// until WebReplaceLogo renames the picture over it (false when that fails;
// the picture is then removed); WebDropLogoPicture removes the picture.
ORV_LOGO_RESULT_E WebPrepareLogoPicture(const char* uploadPath, const char* destination, s32* width, s32* height);
bool WebReplaceLogo(const char* destination);
void WebDropLogoPicture(const char* destination);

// UploadLogo: document is the decoded query from "fval=" on (NULL when
// there is none), uploadPath the uploaded file (NULL when none was
// written). The file is removed in every case. The picture replaces the logo
// only once the logo record with its size is saved. The reply is "0" when a
// picture was stored, the BMP load error when a BMP did not load, else
// "faild" (with a status text when the flash has no room for the picture).
std::string WebUploadLogo(COrvbase* bus, const char* document, const char* uploadPath);

#endif
