// The server side of the web module tests: a board root of the test's own
// under /tmp, an event loop that runs on the test's thread, the context the
// module sees (its loop, the test's bus, a device id) and the module, made by
// the test once the files it reads are in place.
#ifndef TESTS_LIBUSR_LIBWEBS_WEBSERVERFIXTURE_H
#define TESTS_LIBUSR_LIBWEBS_WEBSERVERFIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "boardroot.h"
#include "orvbase.h"
#include "orvwebs.h"

class WebServerTest : public ::testing::Test
{
protected:
    // name: the root's folder is /tmp/orv-<name>-XXXXXX; dispatch: the bus
    // the module sends on.
    WebServerTest(const char* name, ORV_DISPATCH_FUNC dispatch) : rootName(name), busDispatch(dispatch) {}

    void SetUp() override
    {
        std::string pattern = "/tmp/orv-" + rootName + "-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root = pattern;
        ASSERT_EQ(CBoardRoot::SetRoot(root), 0);

        evthread_use_pthreads();
        base = g_NewEventBase();  // the main loop's, with its priorities
        ASSERT_NE(base, nullptr);
        g_ResetAppContext(&context);
        context.eventBase = base;
        context.dispatch = busDispatch;
        strcpy(context.deviceId, "K7718204ABCD");
    }

    void TearDown() override
    {
        if (module != nullptr) {
            module->Release();
        }
        if (base != nullptr) {
            event_base_free(base);
        }
        std::filesystem::remove_all(root);
    }

    std::string root;
    struct event_base* base = nullptr;
    ST_APP_CONTEXT_T context;
    COrvwebs* module = nullptr;

private:
    std::string rootName;
    ORV_DISPATCH_FUNC busDispatch;
};

#endif
