// Decoder configuration records of ISO/IEC 14496-15 and the frame layout
// they announce: what an FLV (or MP4) reader needs to decode H.264 and H.265
// from the encoders' Annex B output.
#pragma once

#include <cstdint>
#include <vector>

// AVCDecoderConfigurationRecord from SPS and PPS in start-code form. A
// configuration that already is a record (first byte 1) is copied. Returns
// 0, or -1 (nothing appended) without an SPS or on an unreadable SPS.
int g_WriteAvcC(std::vector<uint8_t>& out, const uint8_t* data, int size);

// HEVCDecoderConfigurationRecord from the VPS, SPS, PPS and SEI units in
// start-code form, arrays not marked complete, 4-byte NAL lengths. A record
// (first byte 1) is copied. Returns 0, or -1 (nothing appended) when a VPS,
// an SPS or a PPS is missing or unreadable.
int g_WriteHvcC(std::vector<uint8_t>& out, const uint8_t* data, int size);

// Annex B to 4-byte big-endian NAL lengths; every NAL unit is kept.
void g_AnnexBToLengthPrefixed(std::vector<uint8_t>& out, const uint8_t* data, int size);

// Splits Annex B into NAL units (start codes and trailing zeros removed).
struct ST_NAL_UNIT_T {
    const uint8_t* data;
    int size;
};
std::vector<ST_NAL_UNIT_T> g_SplitAnnexB(const uint8_t* data, int size);
