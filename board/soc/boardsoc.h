#ifndef BOARD_SOC_BOARDSOC_H
#define BOARD_SOC_BOARDSOC_H

#include <string>
#include <vector>

#include "hi_type.h"

// Test side of the media SoC stand-in: a journal of the calls the
// application made, and failures on request, so that call orders and error
// paths can be checked without a board.

// The journal, oldest first: "HI_MPI_VPSS_StopGrp 0", "HI_MPI_VENC_CreateChn 1".
// It keeps the latest 20000 calls.
std::vector<std::string> BoardSocJournal();
void BoardSocClearJournal();

// Makes the named call fail with code (after checking nothing else) for the
// next `times` calls, or for every call when times is negative.
void BoardSocFailCall(const char* name, HI_S32 code, int times = -1);
void BoardSocClearFailures();

// Powers the media SoC off and on: every unit torn down, the system not
// initialised, no codec registered, journal and failures cleared.
void BoardSocReset();

// Size of the pictures VI channel chn captures now; false while it is disabled.
bool BoardSocViCapturedSize(int chn, HI_U32* width, HI_U32* height);

// What a channel took in since it was enabled (VI, AI) or created (VENC):
// every input picture or audio frame is either done (captured, encoded) or
// dropped because its moment had passed or the stream buffer was full.
struct ST_BOARD_SOC_COUNTS_T {
    unsigned long long taken = 0;
    unsigned long long done = 0;
    unsigned long long dropped = 0;
};
// false for a channel that never ran.
bool BoardSocViCounts(int chn, ST_BOARD_SOC_COUNTS_T* counts);
bool BoardSocVencCounts(int chn, ST_BOARD_SOC_COUNTS_T* counts);
bool BoardSocAiCounts(int dev, ST_BOARD_SOC_COUNTS_T* counts);

// Makes every picture the encoder channel codes keep its capture ms longer,
// as a starved encoder does (0: none); for tests of what the capture does
// when its pictures cannot be handled in time.
void BoardSocSlowVenc(int chn, int ms);

// The tone the audio inputs capture: device n plays a sine of this frequency.
int BoardSocToneHz(int dev);

#endif
