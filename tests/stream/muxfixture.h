// A bus with a stand-in parameter store, for driving the channel muxers
// without the rest of the program.
#pragma once

#include <event2/event.h>
#include <event2/thread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orvbase.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvtsmuxer.h"

// Answers the records the muxers ask for and notes the states they report.
class CFakeParamStore : public COrvbase
{
public:
    explicit CFakeParamStore(LPST_APP_CONTEXT_T context) : COrvbase(context)
    {
        for (int i = 0; i < ORV_CHANNEL_COUNT; i++) {
            ST_PROGRAM_PARAM_T& p = program[i];
            memset(&p, 0, sizeof(p));
            p.PROTOCOL = ORV_PROTOCOL_UDP;
            snprintf(p.IP, sizeof(p.IP), "127.0.0.1");
            p.PORT = 10001 + i;
            p.TSID = p.ONID = p.NID = p.PROGRAM = p.LCN = 10 * i + 1;
            p.PMT = 10 * i + 32;
            p.VIDEO = 10 * i + 33;
            p.AUDIO = 10 * i + 34;
            snprintf(p.NETWORKNAME, sizeof(p.NETWORKNAME), "Velna");
            snprintf(p.SERVICEPROVIDER, sizeof(p.SERVICEPROVIDER), "Velna");
            snprintf(p.SERVICENAME, sizeof(p.SERVICENAME), "Velna-%d", i + 1);
            p.SRT.MODE = 0;
            snprintf(p.SRT.IP, sizeof(p.SRT.IP), "127.0.0.1");
            p.SRT.PORT = 9001 + i;
            p.SRT.DELAY = 200;
            p.RC.FPS = 25;
            p.RC.VBPS = 4096;
            p.RC.GOP = 25;
            state[i] = -1;
            runningReports[i] = 0;
        }
        ports.HTTPPORT = 8080;
        ports.RTSPPORT = 8554;
    }

    int OnMessage(int id, void* data, int* arg) override
    {
        switch (id) {
        case ORV_MSG_GET_PROGRAM_PARAM:
            if (arg && *arg >= 0 && *arg < ORV_CHANNEL_COUNT) {
                *static_cast<ST_PROGRAM_PARAM_T*>(data) = program[*arg];
            }
            break;
        case ORV_MSG_GET_STREAM_PROTOCOL:
            *static_cast<ST_STREAM_PROTOCOL_T*>(data) = ports;
            break;
        case ORV_MSG_GET_SRT_COUNT: {
            s32 n = 0;
            for (const ST_PROGRAM_PARAM_T& p : program) {
                n += p.PROTOCOL == ORV_PROTOCOL_SRT ? 1 : 0;
            }
            *static_cast<s32*>(data) = n;
            break;
        }
        case ORV_MSG_SET_MUXER_STATE:
            if (arg && *arg >= 0 && *arg < ORV_CHANNEL_COUNT) {
                state[*arg] = *static_cast<s32*>(data);
                if (state[*arg] == 1) {
                    runningReports[*arg]++;
                    startedOutputs++;
                }
            }
            break;
        default:
            break;
        }
        return 0;
    }

    ST_PROGRAM_PARAM_T program[ORV_CHANNEL_COUNT];
    ST_STREAM_PROTOCOL_T ports;
    std::atomic<int> state[ORV_CHANNEL_COUNT];
    std::atomic<int> runningReports[ORV_CHANNEL_COUNT];
    // Outputs started on either channel: each asks the encoder for an IDR frame.
    std::atomic<int> startedOutputs{0};
};

// The context, an event base and the stand-in store in the module list.
class CMuxBus
{
public:
    CMuxBus()
    {
        static bool threads = (evthread_use_pthreads(), true);
        (void)threads;
        g_ResetAppContext(&g_AppContext);
        g_AppContext.dispatch = BroadcastMessage;
        g_AppContext.eventBase = event_base_new();
        store = new CFakeParamStore(&g_AppContext);
        g_ModuleListAppend(store);
    }
    ~CMuxBus()
    {
        while (COrvbase* module = g_ModuleListRemoveLast()) {
            module->Release();
        }
        event_base_free(g_AppContext.eventBase);
        g_ResetAppContext(&g_AppContext);
    }
    // Runs the event loop for a while (timers fire on this thread).
    void RunFor(int ms)
    {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        event_base_loopexit(g_AppContext.eventBase, &tv);
        event_base_dispatch(g_AppContext.eventBase);
    }

    CFakeParamStore* store;
};

// Reads a whole file made by a fixture tool.
inline std::vector<u8> ReadWholeFile(const std::string& path)
{
    std::vector<u8> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        return bytes;
    }
    u8 buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    fclose(f);
    return bytes;
}

// Runs a fixture command (ffmpeg) quietly; true on success.
inline bool RunTool(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}
