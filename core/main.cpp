// The resident application of the two-channel HDMI encoder: prepares the
// process, creates the top-level modules in their fixed order, runs the event
// loop until SIGINT or SIGTERM, then releases the modules in reverse order.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}
#include <event2/event.h>
#include <event2/thread.h>

#include "boardidentity.h"
#include "boardroot.h"
#include "orvC2P.h"
#include "orvaencmanage.h"
#include "orvbase.h"
#include "orvgpio.h"
#include "orvkv2.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvtsmuxmanage.h"
#include "orvvencmanage.h"
#include "orvvi.h"
#include "orvwebs.h"
#include "sample_comm_sys.h"
#include "sdklog.h"
#include "zlog.h"

namespace {

const char* const kDefaultBootDevice = "/dev/mtd4";

// The boot partition's device name must fit "/dev/%s" in bootDevice and may
// only name a device file: letters, digits and '_'.
bool IsValidBootName(const char* name)
{
    size_t len = strlen(name);
    if (len == 0 || len > 26) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        if (!isalnum(static_cast<unsigned char>(name[i])) && name[i] != '_') {
            return false;
        }
    }
    return true;
}

void signal_cb(evutil_socket_t /*fd*/, short /*events*/, void* arg)
{
    LPST_APP_CONTEXT_T context = static_cast<LPST_APP_CONTEXT_T>(arg);
    context->exitFlag.store(1);
    struct timeval delay = {1, 0};
    event_base_loopexit(context->eventBase, &delay);
}

template <typename T>
void CreateModule()
{
    COrvbase* module = new T(&g_AppContext);
    g_ModuleListAppend(module);
}

void CreateModules()
{
    // the supervisor creates the parameter store, watchdog, clock and network modules
    CreateModule<COrv_kv2>();

    // the start-up script gets the HTTP port before the other modules exist
    ST_STREAM_PROTOCOL_T ports;
    memset(&ports, 0, sizeof(ports));
    g_AppContext.dispatch(ORV_MSG_GET_STREAM_PROTOCOL, &ports, nullptr, nullptr);
    char command[64];
    snprintf(command, sizeof(command), "%s %d", "./run.sh", ports.HTTPPORT);
    g_SystemCmd(command);

    CreateModule<COrvgpio>();
    CreateModule<COrvTsMuxManage>();
    CreateModule<COrvwebs>();
    CreateModule<COrvViManage>();
    CreateModule<COrvVencManage>();
    CreateModule<COrvAencManage>();
}

}  // namespace

int main(int argc, char** argv)
{
    // Every input change frees and allocates again the encoders' picture
    // and stream memory. With a fixed threshold, blocks this large always
    // come from mmap and go back to the system when freed: glibc's sliding
    // threshold would move them onto the heap, which then grows with every
    // change and is never given back.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    if (CBoardRoot::Init() != 0) {
        return 2;
    }

    std::string logDir = CBoardRoot::Map("/mnt/mtd/log");
    if (access(logDir.c_str(), R_OK | W_OK | X_OK) != 0) {
        mkdir(logDir.c_str(), 0755);
    }

    g_ResetAppContext(&g_AppContext);
    g_AppContext.dispatch = BroadcastMessage;
    snprintf(g_AppContext.macText, sizeof(g_AppContext.macText), "%s", "00:60:70:00:00:00");
    bool badBootName = argc > 1 && !IsValidBootName(argv[1]);
    if (argc > 1 && !badBootName) {
        snprintf(g_AppContext.bootDevice, sizeof(g_AppContext.bootDevice), "/dev/%s", argv[1]);
    } else {
        snprintf(g_AppContext.bootDevice, sizeof(g_AppContext.bootDevice), "%s", kDefaultBootDevice);
    }
    // an empty identity is valid: the unit then has none to show
    CBoardIdentity::ReadDeviceId(g_AppContext.deviceId, sizeof(g_AppContext.deviceId));

    prctl(PR_SET_NAME, "Main");
    signal(SIGPIPE, SIG_IGN);
    // A log file at the file-size limit fails its writes like a full disk;
    // it does not end the program.
    signal(SIGXFSZ, SIG_IGN);
    srand(static_cast<unsigned>(time(nullptr)));

    SdkLogInit(CBoardRoot::Map("/tmp/app/res/sdklog.conf.default").c_str());
    if (badBootName) {
        ORV_LOGE("boot device name ignored, using %s", kDefaultBootDevice);
    }
    ORV_LOGD("Boot Program on %s", g_AppContext.bootDevice);

    if (COrvC2P::SetupFontCache() != 0) {
        ORV_LOGE("the font cache could not be set up");
    }
    avformat_network_init();
    av_log_set_level(40);
    evthread_use_pthreads();
    g_AppContext.eventBase = g_NewEventBase();

    int status = 0;
    struct event* sigInt = nullptr;
    struct event* sigTerm = nullptr;
    if (g_AppContext.eventBase == nullptr) {
        ORV_LOGE("Could not initialize libevent!");
        status = 1;
    } else {
        sigInt = evsignal_new(g_AppContext.eventBase, SIGINT, signal_cb, &g_AppContext);
        if (sigInt == nullptr || event_add(sigInt, nullptr) < 0) {
            ORV_LOGE("Could not create/add a signal event!");
            status = 1;
        }
        if (status == 0) {
            sigTerm = evsignal_new(g_AppContext.eventBase, SIGTERM, signal_cb, &g_AppContext);
            if (sigTerm == nullptr || event_add(sigTerm, nullptr) < 0) {
                ORV_LOGE("Could not create/add a signal event!");
                status = 1;
            }
        }
    }

    if (status == 0) {
        CreateModules();
        event_base_dispatch(g_AppContext.eventBase);
        while (COrvbase* module = g_ModuleListRemoveLast()) {
            module->Release();
        }
    }

    if (sigInt != nullptr) {
        event_free(sigInt);
    }
    if (sigTerm != nullptr) {
        event_free(sigTerm);
    }
    if (g_AppContext.eventBase != nullptr) {
        event_base_free(g_AppContext.eventBase);
        g_AppContext.eventBase = nullptr;
    }

    avformat_network_deinit();
    COrvC2P::ShutdownFontCache();
    SAMPLE_COMM_SYS_Exit();
    ORV_LOGD("Exit Ostrawave_KV2_V1.0 Program!");
    zlog_fini();
    return status;
}
