/*
 * Accepts an uploaded firmware image over HTTP, hands it to the upgrade module by message, and
 * reports upgrade progress back to the browser. One atomic stage value links these steps.
 * htmlSetUpgradeParam claims it by moving it from an idle stage to Started. The upgrade's progress
 * callback then overwrites it with each stage it reports, and htmlGetUpdateProgress reads it into
 * the PROGRESS attribute. The upload must already be recorded by the module. The handler either
 * passes the closed file on to the upgrade, or deletes it and restores the stage it replaced.
 */
#include "orvwebupgrade.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <event2/http.h>

#include "boardroot.h"
#include "orvmsg.h"
#include "orvtext.h"
#include "orvwebs.h"
#include "sdklog.h"
#include "xmldocument.h"

// Starts at None, and is idle again once an upgrade ends in Success or Failure, so a new claim can
// begin.
std::atomic<s32> g_UpgradeStage(kUpgradeStageNone);

namespace {

// Reply bodies for the upload handler; the browser gets one of these two texts.
const char kSuccess[] = "success";
const char kFailed[] = "faild";

// The header's time stamp: little-endian whatever the unit is.
s32 ReadTimeStamp(const u8* head)
{
    const u8* word = head + kUpgradeTimeStampOffset;
    // Assembles four bytes low byte first, so bytes 01 02 03 04 give 0x04030201 whatever the
    // host's byte order.
    u32 value = static_cast<u32>(word[0]) | static_cast<u32>(word[1]) << 8 | static_cast<u32>(word[2]) << 16 |
                static_cast<u32>(word[3]) << 24;
    return static_cast<s32>(value);
}

// A refused upload leaves nothing behind in /var: the upgrade module never
// sees this file, so nobody else would remove it.
void DiscardUpload(ST_UPLOAD_RECORD_T* record)
{
    // The stream is closed before the unlink so no handle stays open on the removed file; an empty
    // path means there is nothing on disk to remove.
    if (record->file != nullptr) {
        fclose(record->file);
        record->file = nullptr;
    }
    if (record->filePath[0] != '\0') {
        unlink(CBoardRoot::Map(record->filePath).c_str());
    }
}

}  // namespace

// An upgrade may start only from these three stages; any other value means one is claimed or in
// progress.
bool WebUpgradeIsIdle(s32 stage)
{
    return stage == kUpgradeStageNone || stage == kUpgradeStageSuccess || stage == kUpgradeStageFailure;
}

bool WebClaimUpgrade(s32* previous)
{
    s32 stage = g_UpgradeStage.load();
    // A failed compare_exchange_weak reloads stage, so a spurious failure loops again while a
    // concurrent claim (stage now Started) ends the loop with false; *previous receives the idle
    // stage that was replaced, for WebReleaseUpgrade.
    while (WebUpgradeIsIdle(stage)) {
        if (g_UpgradeStage.compare_exchange_weak(stage, kUpgradeStageStarted)) {
            *previous = stage;
            return true;
        }
    }
    return false;
}

void WebReleaseUpgrade(s32 previous)
{
    // Nothing else writes the stage while the claim holds: no upgrade thread
    // runs, and the last one reported its end before the claim was taken.
    s32 claimed = kUpgradeStageStarted;
    // The stage is restored only if it is still Started; if it has moved, the exchange fails and
    // the current value stays.
    g_UpgradeStage.compare_exchange_strong(claimed, previous);
}

int WebBuildUpgradeRequest(const char* filePath, const u8* head, size_t headSize, LPST_UPGRADE_REQUEST_T request)
{
    // headSize must cover the whole header because ReadTimeStamp reads at a fixed offset inside
    // it.
    if (filePath == nullptr || head == nullptr || headSize < kUpgradeHeaderSize) {
        return -1;
    }
    // strnlen never scans past the buffer; a path of size-1 characters or more is refused, so an
    // accepted path is at most size-2 long.
    if (strnlen(filePath, sizeof(request->filePath)) >= sizeof(request->filePath) - 1) {
        return -1;
    }
    // Zeroing first leaves every field not set below at zero.
    memset(request, 0, sizeof(*request));
    g_CopyText(request->filePath, filePath);
    request->timeStamp = ReadTimeStamp(head);
    // The upgrade module reports each stage through this callback, which is what moves
    // g_UpgradeStage after the claim.
    request->progressCallback = UpgradeProgressCallback;
    request->userData = nullptr;
    request->reserved = 0;
    return 0;
}

void UpgradeProgressCallback(int stage, double /*fraction*/, void* /*userData*/, void* /*upgrader*/)
{
    // Every block reports; the log keeps only the steps of the upgrade.
    if (g_UpgradeStage.exchange(stage) != stage) {
        // exchange stores the new stage and returns the old one, so a run of reports with the same
        // stage logs only once.
        ORV_LOGD("upgrade stage %d", stage);
    }
}

void htmlSetUpgradeParam(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    // Returns at once when CheckValidRequest gives 0.
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    // The record now belongs to this handler, which must either hand its file to the upgrade or
    // remove it.
    UploadRecordPtr record = module->TakeUploadRecord(request);
    if (record == nullptr) {
        module->RefuseRoute(request, "htmlSetUpgradeParam");
        return;
    }

    s32 previous = kUpgradeStageNone;
    // The claim comes before the file is read so two uploads cannot both start an upgrade;
    // previous is kept for the release on each failure path.
    if (!WebClaimUpgrade(&previous)) {
        ORV_LOGE("upgrade is running, upload %s refused", record->filePath);
        DiscardUpload(record.get());
        module->ReplyText(request, kFailed);
        return;
    }

    ST_UPGRADE_REQUEST_T upgrade;
    u8 head[kUpgradeHeaderSize];
    size_t got = 0;
    // Each failing branch falls through to the cleanup after this chain, which removes the upload
    // and returns the stage to previous.
    if (record->file == nullptr || record->bytesWritten == 0) {
        ORV_LOGE("firmware upload brought no file");
    } else if (fseek(record->file, 0, SEEK_SET) != 0 ||
               (got = fread(head, 1, sizeof(head), record->file)) < sizeof(head)) {
        // got holds the bytes read, or 0 when fseek failed before fread ran.
        ORV_LOGE("firmware upload %s of %zu bytes has no whole header", record->filePath, got);
    } else if (WebBuildUpgradeRequest(record->filePath, head, got, &upgrade) != 0) {
        ORV_LOGE("firmware upload path %s too long", record->filePath);
    } else {
        // The file stays in /var for the upgrade module, which removes it.
        fclose(record->file);
        // Cleared so the record no longer holds a closed stream.
        record->file = nullptr;
        ORV_LOGD("upgrade stage %d", kUpgradeStageStarted);
        // The stage stays Started from the claim until the progress callback moves it.
        module->SendMessage(ORV_MSG_START_UPGRADE, &upgrade, nullptr);
        module->ReplyText(request, kSuccess);
        return;
    }

    DiscardUpload(record.get());
    WebReleaseUpgrade(previous);
    module->ReplyText(request, kFailed);
}

void htmlGetUpdateProgress(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    ST_BASIC_INFO_T basic;
    memset(&basic, 0, sizeof(basic));
    module->SendMessage(ORV_MSG_GET_BASIC_INFO_CACHED, &basic, nullptr);
    g_TerminateText(basic.ID);

    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("MSG");
    doc.SetAttribute(doc.GetCurrentPosition(), "ID", basic.ID);
    // PROGRESS is the raw value of g_UpgradeStage, the same stage numbers the callback stores, not
    // a fraction.
    doc.SetAttributeInt(doc.GetCurrentPosition(), "PROGRESS", g_UpgradeStage.load());
    module->ReplyText(request, doc.GetDocumentText().c_str());
}
