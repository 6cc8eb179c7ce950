#ifndef LIBUSR_LIBWEBS_ORVWEBUPGRADE_H
#define LIBUSR_LIBWEBS_ORVWEBUPGRADE_H

#include <stddef.h>

#include <atomic>

#include "orvparamdef.h"
#include "orvtypes.h"

struct evhttp_request;

// The firmware upgrade as the pages see it: the upload route hands the
// uploaded image to the upgrade module over the bus, and the pages poll the
// stage the module reports back through the progress callback.

// The stages the pages poll. The upgrade module reports 0 erasing, 1 writing,
// 2 image accepted, 4 checksum, 5 success and 6 failure; the upload route
// itself sets 4 when it hands an image over.
static const s32 kUpgradeStageNone = -1;  // no upload since the program started
static const s32 kUpgradeStageStarted = 4;
static const s32 kUpgradeStageSuccess = 5;
static const s32 kUpgradeStageFailure = 6;

// The image header the upgrade module checks; the route reads only its time
// stamp, a 32-bit little-endian word.
static const size_t kUpgradeHeaderSize = 280;
static const size_t kUpgradeTimeStampOffset = 16;

// The last stage: written by the upload route on the main thread and by the
// progress callback on the upgrade thread.
extern std::atomic<s32> g_UpgradeStage;

// True when no upgrade is running: none yet, or the last one ended.
bool WebUpgradeIsIdle(s32 stage);

// Takes the upgrade for one upload in one atomic step: the stage goes from an
// idle one to 4, so of two uploads arriving together only one gets it. True
// with the stage it replaced, or false when an upgrade is running.
bool WebClaimUpgrade(s32* previous);

// Gives a claimed upgrade back when the upload is refused after all: the
// stage is again the one the claim replaced.
void WebReleaseUpgrade(s32 previous);

// Fills the upgrade request for an uploaded image from the first bytes of its
// file: the file path (a board path) and the header's time stamp. 0, or -1
// when the file is shorter than the header or the path does not fit the
// request with room to spare (127 characters or more).
int WebBuildUpgradeRequest(const char* filePath, const u8* head, size_t headSize, LPST_UPGRADE_REQUEST_T request);

// The web module's PFN_UPGRADE_PROGRESS: keeps the stage for the pages.
void UpgradeProgressCallback(int stage, double fraction, void* userData, void* upgrader);

// The routes: the upload of a firmware image (multipart, the image in the
// first part) and the stage of the upgrade.
void htmlSetUpgradeParam(struct evhttp_request* request, void* module);
void htmlGetUpdateProgress(struct evhttp_request* request, void* module);

#endif
