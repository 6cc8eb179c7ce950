#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "boardroot.h"
#include "mpi_sys.h"
#include "socstate.h"

// The register space as the application sees it through the memory map.
// Only the chip's temperature sensor has a meaning: its data register
// reports <root>/state/temperature in the sensor's own code.
namespace {

const HI_U32 kTempDataReg = 0x120E0118;

struct ST_MAPPING_T {
    HI_U32 addr;
    HI_U32 size;
};

struct ST_REGS_T {
    std::mutex mutex;
    std::map<HI_U32, HI_U32> words;
    std::map<void*, ST_MAPPING_T> mappings;
};

ST_REGS_T& Regs()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_REGS_T* s_regs = new ST_REGS_T;
    return *s_regs;
}

// The sensor reports (code - 125) / 806 * 165 - 40 degrees in its low 10 bits.
// No temperature file means no reading: the register holds 0.
HI_U32 TemperatureCode()
{
    if (!CBoardRoot::IsReady())
        return 0;
    std::ifstream in(CBoardRoot::Map("/state/temperature"));
    double celsius = 0;
    if (!(in >> celsius))
        return 0;
    double code = std::lround((celsius + 40.0) * 806.0 / 165.0 + 125.0);
    if (code < 0)
        code = 0;
    if (code > 1023)
        code = 1023;
    return (HI_U32)code;
}

HI_U32 ReadWord(ST_REGS_T& regs, HI_U32 addr)
{
    if (addr == kTempDataReg)
        return TemperatureCode();
    auto it = regs.words.find(addr);
    return it == regs.words.end() ? 0 : it->second;
}

}  // namespace

void CSocState::ResetRegisters()
{
    ST_REGS_T& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    regs.words.clear();
}

HI_VOID* HI_MPI_SYS_Mmap(HI_U32 u32PhyAddr, HI_U32 u32Size)
{
    if (CSocState::Enter("HI_MPI_SYS_Mmap", CSocState::Args({u32PhyAddr, u32Size})) != 0)
        return nullptr;
    if (u32PhyAddr == 0 || u32Size == 0 || (u32PhyAddr & 3) != 0 || u32Size > 0x10000 ||
        (HI_U64)u32PhyAddr + u32Size > 0x100000000ull)
        return nullptr;
    ST_REGS_T& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    HI_U32 words = (u32Size + 3) / 4;
    HI_U32* shadow = static_cast<HI_U32*>(std::calloc(words, sizeof(HI_U32)));
    if (shadow == nullptr)
        return nullptr;
    for (HI_U32 i = 0; i < words; ++i)
        shadow[i] = ReadWord(regs, u32PhyAddr + 4 * i);
    regs.mappings[shadow] = ST_MAPPING_T{u32PhyAddr, u32Size};
    return shadow;
}

HI_S32 HI_MPI_SYS_Munmap(HI_VOID* pVirAddr, HI_U32 u32Size)
{
    SOC_ENTER("HI_MPI_SYS_Munmap", u32Size);
    ST_REGS_T& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    auto it = regs.mappings.find(pVirAddr);
    if (it == regs.mappings.end() || it->second.size != u32Size)
        return HI_FAILURE;
    const HI_U32* shadow = static_cast<const HI_U32*>(pVirAddr);
    HI_U32 words = (u32Size + 3) / 4;
    // Writes reach the register space when the mapping goes; the sensor's
    // data register is read-only.
    for (HI_U32 i = 0; i < words; ++i) {
        HI_U32 addr = it->second.addr + 4 * i;
        if (addr != kTempDataReg && shadow[i] != ReadWord(regs, addr))
            regs.words[addr] = shadow[i];
    }
    regs.mappings.erase(it);
    std::free(pVirAddr);
    return HI_SUCCESS;
}
