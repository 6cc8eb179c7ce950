/*
 * Construction and destruction of the clock module, each only logged.
 */
#include "orvrtcctrl.h"

#include "sdklog.h"

COrvrtcctrl::COrvrtcctrl(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx)
{
    ORV_LOGD("Create COrvrtcctrl class!");
}

COrvrtcctrl::~COrvrtcctrl()
{
    ORV_LOGD("Destroy COrvrtcctrl class!");
}
