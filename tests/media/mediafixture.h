#ifndef TESTS_MEDIA_MEDIAFIXTURE_H
#define TESTS_MEDIA_MEDIAFIXTURE_H

#include <gtest/gtest.h>

#include <event2/event.h>
#include <event2/thread.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "boardroot.h"
#include "boardsoc.h"
#include "orvbase.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvparamfile.h"
#include "sdklog.h"

// A listed module standing in for the parameter store: it answers the
// records the encoders ask for, with the factory encoder settings.
class CFakeParam : public COrvbase
{
public:
    explicit CFakeParam(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx)
    {
        memset(program, 0, sizeof(program));
        memset(input, 0, sizeof(input));
        for (ST_PROGRAM_PARAM_T& p : program) {
            p.RC = FactoryVenc();
        }
        for (ST_INPUT_STATUS_T& s : input) {
            s.fps = 25;
            s.resolution = 3;
            s.audioSR = 48000;
        }
    }

    // The factory encoder settings, as the parameter store makes them.
    static ST_VENC_PARAM_T FactoryVenc()
    {
        ST_WORK_PARAM_T block;
        g_ParamDefaults(g_CustomerTable[0], &block);
        return block.program[0].RC;
    }

    int OnMessage(int id, void* data, int* arg) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        s32 ch = arg != nullptr ? *arg : -1;
        if (ch < 0 || ch >= ORV_CHANNEL_COUNT || data == nullptr) {
            return 0;
        }
        switch (id) {
        case ORV_MSG_GET_PROGRAM_PARAM:
            memcpy(data, &program[ch], sizeof(program[ch]));
            break;
        case ORV_MSG_GET_INPUT_STATUS:
            memcpy(data, &input[ch], sizeof(input[ch]));
            break;
        case ORV_MSG_SET_OSD_MSG_PARAM:
            osdSets.push_back(*static_cast<LPST_OSD_PARAM_T>(data));
            break;
        default:
            break;
        }
        return 0;
    }

    std::mutex m_lock;
    ST_PROGRAM_PARAM_T program[ORV_CHANNEL_COUNT];
    ST_INPUT_STATUS_T input[ORV_CHANNEL_COUNT];
    std::vector<ST_OSD_PARAM_T> osdSets;
};

// A fresh board with both receivers at 1280x720p25 48 kHz, a powered-on SoC,
// an event base in the context and the fake parameter store on the bus.
class MediaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orv-media-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        std::filesystem::create_directories(m_root + "/dev");
        std::filesystem::create_directories(m_root + "/state");
        SetInput(1, "signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000");
        SetInput(2, "signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000");
        ASSERT_EQ(CBoardRoot::SetRoot(m_root), 0);
        BoardSocReset();

        evthread_use_pthreads();
        g_ResetAppContext(&g_AppContext);
        g_AppContext.dispatch = BroadcastMessage;
        g_AppContext.eventBase = event_base_new();
        ASSERT_NE(g_AppContext.eventBase, nullptr);
        m_param = new CFakeParam(&g_AppContext);
        g_ModuleListAppend(m_param);
    }

    void TearDown() override
    {
        while (COrvbase* module = g_ModuleListRemoveLast()) {
            module->Release();
        }
        BoardSocReset();
        event_base_free(g_AppContext.eventBase);
        g_AppContext.eventBase = nullptr;
        std::filesystem::remove_all(m_root);
    }

    void SetInput(int receiver, const std::string& text)
    {
        std::string path = m_root + "/dev/it6801_" + std::to_string(receiver);
        {
            std::ofstream out(path + ".tmp");
            out << text << "\n";
        }
        std::filesystem::rename(path + ".tmp", path);
    }

    // Sends the SDK log (DEBUG and up, the message alone) to sdk.log in the
    // board root; the result of SdkLogInit.
    int LogToFile() const
    {
        const std::string conf = m_root + "/sdklog.conf";
        std::ofstream(conf) << "[formats]\nplain = \"%V %m%n\"\n[rules]\nsdk.DEBUG \"" << m_root
                            << "/sdk.log\"; plain\n";
        return SdkLogInit(conf.c_str());
    }
    // What the SDK log holds so far (after LogToFile).
    std::string Log() const
    {
        std::ifstream in(m_root + "/sdk.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the event loop for ms milliseconds (timers fire on this thread).
    static void RunLoop(int ms)
    {
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        event_base_loopexit(g_AppContext.eventBase, &tv);
        event_base_dispatch(g_AppContext.eventBase);
    }

    // How many journalled calls start with name.
    static int CountCalls(const std::string& name)
    {
        int n = 0;
        for (const std::string& e : BoardSocJournal()) {
            if (e.compare(0, name.size() + 1, name + " ") == 0 || e == name) {
                n++;
            }
        }
        return n;
    }

    static ST_INPUT_STATUS_T Status(u8 vloss, u8 interlace, s32 fps, s32 resolution, s32 audioSR)
    {
        ST_INPUT_STATUS_T s;
        memset(&s, 0, sizeof(s));
        s.vloss = vloss;
        s.interlace = interlace;
        s.fps = fps;
        s.resolution = resolution;
        s.audioSR = audioSR;
        return s;
    }

    std::string m_root;
    CFakeParam* m_param = nullptr;
};

#endif
