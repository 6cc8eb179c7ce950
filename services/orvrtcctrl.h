#ifndef SERVICES_ORVRTCCTRL_H
#define SERVICES_ORVRTCCTRL_H

#include "orvbase.h"

// The real-time clock module. The running system sends it nothing, so it
// neither reads nor sets the clock.
class COrvrtcctrl : public COrvbase
{
public:
    explicit COrvrtcctrl(LPST_APP_CONTEXT_T context);
    ~COrvrtcctrl() override;
};

#endif
