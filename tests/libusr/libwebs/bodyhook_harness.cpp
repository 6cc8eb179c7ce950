// The web module and the parameter store on a board, without the media:
// what the upload end-to-end test measures. The body routes answer what
// their record brought (the document's size, or the file's name and size)
// and leave an uploaded file in /var for the test to compare. It writes its
// process id to /tmp/harness.pid on the board and runs until SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <event2/event.h>
#include <event2/thread.h>

#include "boardroot.h"
#include "orvbase.h"
#include "orvparam.h"
#include "orvwebs.h"
#include "sdklog.h"

namespace {

void Stop(evutil_socket_t /*fd*/, short /*events*/, void* arg)
{
    event_base_loopexit(static_cast<struct event_base*>(arg), nullptr);
}

void AnswerRecord(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    UploadRecordPtr record = module->TakeUploadRecord(request);
    if (record == nullptr) {
        module->RefuseRoute(request, "AnswerRecord");
        return;
    }
    std::string reply = std::string("file=") + record->filePath + " bytes=" + std::to_string(record->bytesWritten) +
                        " document=" + std::to_string(record->writePos);
    module->ReplyText(request, reply.c_str());
}

}  // namespace

int main()
{
    if (CBoardRoot::Init() != 0) {
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    SdkLogInit(CBoardRoot::Map("/tmp/app/res/sdklog.conf.default").c_str());
    evthread_use_pthreads();

    g_ResetAppContext(&g_AppContext);
    g_AppContext.dispatch = BroadcastMessage;
    g_AppContext.eventBase = event_base_new();
    if (g_AppContext.eventBase == nullptr) {
        return 1;
    }
    struct event* term = evsignal_new(g_AppContext.eventBase, SIGTERM, Stop, g_AppContext.eventBase);
    event_add(term, nullptr);

    COrvparam* store = new COrvparam(&g_AppContext);
    g_ModuleListAppend(store);
    COrvwebs* web = new COrvwebs(&g_AppContext);
    g_ModuleListAppend(web);
    if (web->Start("0.0.0.0", COrvwebs::kHttpPort) != 0) {
        return 1;
    }
    for (const char* uri : {"/cgiform/formSetUpgradeParam", "/cgiform/UploadLogo", "/cgiform/SetOSD"}) {
        web->SetRouteHandler(uri, AnswerRecord);
    }
    FILE* pid = fopen(CBoardRoot::Map("/tmp/harness.pid").c_str(), "w");
    if (pid != nullptr) {
        fprintf(pid, "%d\n", getpid());
        fclose(pid);
    }

    event_base_dispatch(g_AppContext.eventBase);
    while (COrvbase* module = g_ModuleListRemoveLast()) {
        module->Release();
    }
    event_free(term);
    event_base_free(g_AppContext.eventBase);
    return 0;
}
