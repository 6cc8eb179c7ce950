#ifndef BOARD_SOC_SOCSTATE_H
#define BOARD_SOC_SOCSTATE_H

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hi_common.h"

// Shared state of the SoC stand-in's units: the call journal, injected
// failures, the system's readiness and the bind table.
class CSocState
{
public:
    // Journals the call and answers an injected failure (0 when none).
    static HI_S32 Enter(const char* name, const std::string& args = std::string());

    static bool SysReady();

    // Bind table. Destinations are normalised: a VPSS group is fed on its
    // channel 0, encoders are on device 0.
    static bool FindSource(const MPP_CHN_S& dest, MPP_CHN_S* src);
    static std::vector<MPP_CHN_S> FindDests(const MPP_CHN_S& src);

    // Each unit registers its tear-down, run (outside any lock) by the system exit.
    static void AddTeardown(std::function<void()> fn);
    static void RunTeardowns();
    // Each unit's power-on state (codec registrations, lasting descriptors),
    // restored only by BoardSocReset after the tear-downs.
    static void AddReset(std::function<void()> fn);
    static void RunResets();
    static void ResetSys();
    static void ResetRegisters();

    static std::string Args(std::initializer_list<long long> values);

    // Names the calling thread, one of a unit's own (a capture's, which
    // codes what it captures too), and keeps it at the machine's normal
    // priority, never above: on the board the units are hardware beside the
    // processor, so a program started before the machine's other work (a
    // test that gives it the processor first) does not lift the units'
    // coding with it. A unit short of processor falls behind, and says so.
    static void BecomeUnitThread(const char* name);
};

#define SOC_ENTER(name, ...)                                                       \
    do {                                                                           \
        HI_S32 socFault_ = CSocState::Enter(name, CSocState::Args({__VA_ARGS__})); \
        if (socFault_ != 0)                                                        \
            return socFault_;                                                      \
    } while (0)

#endif
