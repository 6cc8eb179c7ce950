/*
 * Builds codec configuration records (avcC for H.264, hvcC for H.265) from Annex B parameter sets,
 * and turns Annex B streams into units with 4-byte big-endian length prefixes. g_SplitAnnexB cuts
 * the input at start codes, and both record writers sort the resulting units by NAL type. For
 * H.265, the VPS, SPS and PPS are parsed with CBitReader, which strips emulation prevention bytes,
 * and their fields are merged into one HvccInfo. Input whose first byte is 1 is treated as a
 * finished record and copied unchanged. The writers append to `out` and return 0, or return -1
 * before appending anything.
 */
#include "isomconfig.h"

#include <algorithm>

namespace {

// Reads an RBSP (emulation prevention bytes removed) bit by bit. Reads past
// the end give zeros and set `overrun`, so a truncated unit is detected once
// at the end of a parse instead of at every field.
class CBitReader
{
public:
    // Skips the first headerBytes bytes, then copies the rest and drops every 0x03 that follows
    // two zero bytes. For example, 00 00 03 01 becomes 00 00 01.
    CBitReader(const uint8_t* nal, int size, int headerBytes)
    {
        int zeros = 0;
        for (int i = headerBytes; i < size; i++) {
            if (zeros >= 2 && nal[i] == 0x03) {
                // The zero count restarts after a removed byte, so in 00 00 03 00 00 03 both 0x03
                // bytes are removed.
                zeros = 0;
                continue;
            }
            zeros = (nal[i] == 0) ? zeros + 1 : 0;
            m_Rbsp.push_back(nal[i]);
        }
    }

    // Reads the bits most significant first, so U(3) over the bits 101 gives 5. Asking for more
    // than 32 bits shifts the earliest bits out.
    uint32_t U(int bits)
    {
        uint32_t v = 0;
        for (int i = 0; i < bits; i++) {
            v = (v << 1) | Bit();
        }
        return v;
    }

    // The 48-bit general_constraint_indicator_flags need the wider result.
    uint64_t U64(int bits)
    {
        uint64_t v = 0;
        for (int i = 0; i < bits; i++) {
            v = (v << 1) | Bit();
        }
        return v;
    }

    // Exp-Golomb: counts the zeros before the first 1 bit, then reads that many more bits and
    // returns 2^n - 1 + suffix. For example, 00101 has two leading zeros and suffix 01, giving 3 +
    // 1 = 4.
    uint32_t Ue()
    {
        int leading = 0;
        while (Bit() == 0) {
            // Past the end Bit returns 0 forever, so the overrun check stops the loop at once.
            // Otherwise it would stop after 32 zeros. Either way the result is 0.
            if (++leading > 31 || m_Overrun) {
                m_Overrun = true;
                return 0;
            }
        }
        return ((1u << leading) - 1) + U(leading);
    }

    int32_t Se()
    {
        // Maps the unsigned code to a signed value: 0→0, 1→1, 2→-1, 3→2, 4→-2.
        uint32_t k = Ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }

    void Skip(int bits)
    {
        // Skips by reading through Bit, so skipping past the end also sets the overrun flag.
        for (int i = 0; i < bits; i++) {
            Bit();
        }
    }

    bool Overrun() const { return m_Overrun; }

private:
    uint32_t Bit()
    {
        // m_Pos counts bits. Once it reaches the end of the RBSP, every further read gives 0 and
        // sets the overrun flag.
        if (m_Pos >= m_Rbsp.size() * 8) {
            m_Overrun = true;
            return 0;
        }
        // Bit 7 - m_Pos % 8 of the byte, so bits come out most significant first.
        uint32_t b = (m_Rbsp[m_Pos / 8] >> (7 - m_Pos % 8)) & 1;
        m_Pos++;
        return b;
    }

    std::vector<uint8_t> m_Rbsp;
    size_t m_Pos = 0;
    bool m_Overrun = false;
};

// Big-endian. PutBe32 of 0x01020304 appends 01 02 03 04.
void PutBe16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v)
{
    PutBe16(out, v >> 16);
    PutBe16(out, v & 0xFFFF);
}

// ---------------------------------------------------------------- H.264 --

enum {
    // H.264 nal_unit_type values, taken from the low five bits of the first byte of a unit.
    AVC_NAL_SPS = 7,
    AVC_NAL_PPS = 8,
    AVC_NAL_SPS_EXT = 13
};

// Profiles whose SPS carries chroma_format_idc and the bit depths.
bool AvcHasChromaInfo(int profileIdc)
{
    // For these profile_idc values the SPS holds chroma_format_idc and the bit depths right after
    // seq_parameter_set_id. The avcC record also gets its extension bytes only for them.
    switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
    case 144:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- H.265 --

enum {
    // H.265 nal_unit_type values, taken from bits 1 to 6 of the first header byte. 4096 is the
    // largest min_spatial_segmentation_idc the record accepts.
    HEVC_NAL_VPS = 32,
    HEVC_NAL_SPS = 33,
    HEVC_NAL_PPS = 34,
    HEVC_NAL_SEI_PREFIX = 39,
    HEVC_NAL_SEI_SUFFIX = 40,
    HEVC_MAX_SPATIAL_SEGMENTATION = 4096,
};

// Accumulates fields across all parameter sets. Compatibility and constraint flags start as all
// ones, so ANDing keeps only the bits every set shares. minSpatialSegmentation starts above the
// limit, so taking the minimum keeps the smallest value seen.
struct HvccInfo {
    uint8_t profileSpace = 0;
    uint8_t tierFlag = 0;
    uint8_t profileIdc = 0;
    uint32_t compatibilityFlags = 0xFFFFFFFF;
    uint64_t constraintFlags = 0xFFFFFFFFFFFFULL;
    uint8_t levelIdc = 0;
    uint32_t minSpatialSegmentation = HEVC_MAX_SPATIAL_SEGMENTATION + 1;
    uint8_t parallelismType = 0;
    uint8_t chromaFormat = 1;
    uint8_t bitDepthLumaMinus8 = 0;
    uint8_t bitDepthChromaMinus8 = 0;
    uint8_t numTemporalLayers = 0;
    uint8_t temporalIdNested = 0;
};

// The general profile, tier and level of the record cover every parameter
// set: the highest tier, profile and level, the flags all of them share.
void ParseProfileTierLevel(CBitReader& br, int maxSubLayersMinus1, HvccInfo& info)
{
    // general_profile_space, tier, profile_idc, compatibility flags, constraint flags and level
    // take 2+1+5+32+48+8 = 96 bits.
    uint8_t space = (uint8_t)br.U(2);
    uint8_t tier = (uint8_t)br.U(1);
    uint8_t profile = (uint8_t)br.U(5);
    uint32_t compat = br.U(32);
    uint64_t constraint = br.U64(48);
    uint8_t level = (uint8_t)br.U(8);

    // The profile space of the last parsed set is kept.
    info.profileSpace = space;
    // A higher tier replaces the level outright, even with a lower one. For example, a stored tier
    // 0 / level 120 followed by tier 1 / level 93 leaves level 93. Otherwise the larger level is
    // kept.
    if (info.tierFlag < tier) {
        info.levelIdc = level;
    } else {
        info.levelIdc = std::max(info.levelIdc, level);
    }
    info.tierFlag = std::max(info.tierFlag, tier);
    info.profileIdc = std::max(info.profileIdc, profile);
    info.compatibilityFlags &= compat;
    info.constraintFlags &= constraint;

    // maxSubLayersMinus1 comes from a 3-bit field, so it is at most 7 and fits these 8-entry
    // arrays.
    int profilePresent[8] = {};
    int levelPresent[8] = {};
    for (int i = 0; i < maxSubLayersMinus1; i++) {
        profilePresent[i] = (int)br.U(1);
        levelPresent[i] = (int)br.U(1);
    }
    // With sub-layers present, the flag pairs are padded to eight with 2-bit reserved fields. For
    // example, maxSubLayersMinus1 = 2 gives 4 flag bits plus 12 reserved bits.
    if (maxSubLayersMinus1 > 0) {
        for (int i = maxSubLayersMinus1; i < 8; i++) {
            br.Skip(2); /* reserved_zero_2bits */
        }
    }
    for (int i = 0; i < maxSubLayersMinus1; i++) {
        if (profilePresent[i]) {
            // 88 bits per sub-layer: 2 + 1 + 5 + 32 + 48, the same fields as the general profile
            // except the level.
            br.Skip(88); /* sub_layer profile space .. constraint flags */
        }
        if (levelPresent[i]) {
            br.Skip(8); /* sub_layer_level_idc */
        }
    }
}

// Starts the reader after the 2-byte NAL header. Only the sub-layer count and the profile, tier
// and level are kept.
int ParseVps(const ST_NAL_UNIT_T& nal, HvccInfo& info)
{
    CBitReader br(nal.data, nal.size, 2);
    br.Skip(4); /* vps_video_parameter_set_id */
    br.Skip(2); /* vps_base_layer_internal_flag, vps_base_layer_available_flag */
    br.Skip(6); /* vps_max_layers_minus1 */
    int maxSubLayersMinus1 = (int)br.U(3);
    br.Skip(1);  /* vps_temporal_id_nesting_flag */
    br.Skip(16); /* vps_reserved_0xffff_16bits */
    // numTemporalLayers keeps the largest sub-layer count over every VPS and SPS.
    info.numTemporalLayers = std::max<uint8_t>(info.numTemporalLayers, (uint8_t)(maxSubLayersMinus1 + 1));
    ParseProfileTierLevel(br, maxSubLayersMinus1, info);
    // An overrun anywhere in the read makes g_WriteHvcC reject the whole input.
    return br.Overrun() ? -1 : 0;
}

// Each CPB has two Exp-Golomb values, two more when sub-picture parameters are present, plus
// cbr_flag.
void SkipSubLayerHrd(CBitReader& br, int cpbCnt, int subPicParams)
{
    for (int i = 0; i < cpbCnt; i++) {
        br.Ue(); /* bit_rate_value_minus1 */
        br.Ue(); /* cpb_size_value_minus1 */
        if (subPicParams) {
            br.Ue(); /* cpb_size_du_value_minus1 */
            br.Ue(); /* bit_rate_du_value_minus1 */
        }
        br.Skip(1); /* cbr_flag */
    }
}

void SkipHrdParameters(CBitReader& br, int maxSubLayersMinus1)
{
    // The common part is always read, as in the form found inside the VUI.
    int nalHrd = (int)br.U(1);
    int vclHrd = (int)br.U(1);
    int subPicParams = 0;
    if (nalHrd || vclHrd) {
        subPicParams = (int)br.U(1);
        if (subPicParams) {
            br.Skip(8); /* tick_divisor_minus2 */
            br.Skip(5); /* du_cpb_removal_delay_increment_length_minus1 */
            br.Skip(1); /* sub_pic_cpb_params_in_pic_timing_sei_flag */
            br.Skip(5); /* dpb_output_delay_du_length_minus1 */
        }
        br.Skip(4); /* bit_rate_scale */
        br.Skip(4); /* cpb_size_scale */
        if (subPicParams) {
            br.Skip(4); /* cpb_size_du_scale */
        }
        br.Skip(5); /* initial_cpb_removal_delay_length_minus1 */
        br.Skip(5); /* au_cpb_removal_delay_length_minus1 */
        br.Skip(5); /* dpb_output_delay_length_minus1 */
    }
    for (int i = 0; i <= maxSubLayersMinus1; i++) {
        int fixedGeneral = (int)br.U(1);
        // fixed_pic_rate_within_cvs_flag is present only when the general flag is 0. Otherwise it
        // counts as 1.
        int fixedWithinCvs = fixedGeneral ? 1 : (int)br.U(1);
        int lowDelay = 0;
        int cpbCntMinus1 = 0;
        if (fixedWithinCvs) {
            br.Ue(); /* elemental_duration_in_tc_minus1 */
        } else {
            lowDelay = (int)br.U(1);
        }
        if (!lowDelay) {
            cpbCntMinus1 = (int)br.Ue();
            // NAL units reach this parser only when they are at most 0xFFFF bytes, fewer than 2^20
            // bits. Skipping 2^20 bits therefore always sets the overrun flag, and ParseSps
            // returns -1.
            if (cpbCntMinus1 > 31) {
                br.Skip(1 << 20);  // marks the unit unreadable
                return;
            }
        }
        if (nalHrd) {
            SkipSubLayerHrd(br, cpbCntMinus1 + 1, subPicParams);
        }
        if (vclHrd) {
            SkipSubLayerHrd(br, cpbCntMinus1 + 1, subPicParams);
        }
    }
}

// Only min_spatial_segmentation_idc is kept. Every earlier field is read only to reach
// bitstream_restriction.
void ParseVui(CBitReader& br, int maxSubLayersMinus1, HvccInfo& info)
{
    if (br.U(1)) {            /* aspect_ratio_info_present_flag */
        if (br.U(8) == 255) { /* aspect_ratio_idc: EXTENDED_SAR */
            br.Skip(32);      /* sar_width, sar_height */
        }
    }
    if (br.U(1)) {  /* overscan_info_present_flag */
        br.Skip(1); /* overscan_appropriate_flag */
    }
    if (br.U(1)) {       /* video_signal_type_present_flag */
        br.Skip(4);      /* video_format, video_full_range_flag */
        if (br.U(1)) {   /* colour_description_present_flag */
            br.Skip(24); /* colour_primaries, transfer, matrix */
        }
    }
    if (br.U(1)) { /* chroma_loc_info_present_flag */
        br.Ue();
        br.Ue();
    }
    // neutral_chroma_indication_flag, field_seq_flag and frame_field_info_present_flag, one bit
    // each.
    br.Skip(3);    /* neutral_chroma, field_seq, frame_field_info */
    if (br.U(1)) { /* default_display_window_flag */
        br.Ue();
        br.Ue();
        br.Ue();
        br.Ue();
    }
    if (br.U(1)) {     /* vui_timing_info_present_flag */
        br.Skip(64);   /* num_units_in_tick, time_scale */
        if (br.U(1)) { /* vui_poc_proportional_to_timing_flag */
            br.Ue();
        }
        if (br.U(1)) { /* vui_hrd_parameters_present_flag */
            // HRD parsing needs the SPS sub-layer count for its per-sub-layer loop.
            SkipHrdParameters(br, maxSubLayersMinus1);
        }
    }
    if (br.U(1)) {  /* bitstream_restriction_flag */
        br.Skip(3); /* tiles_fixed, mvs_over_pic_boundaries, restricted_ref_pic_lists */
        uint32_t minSpatial = br.Ue();
        // Across several SPS the smallest value wins.
        info.minSpatialSegmentation = std::min(info.minSpatialSegmentation, minSpatial);
        br.Ue(); /* max_bytes_per_pic_denom */
        br.Ue(); /* max_bits_per_min_cu_denom */
        br.Ue(); /* log2_max_mv_length_horizontal */
        br.Ue(); /* log2_max_mv_length_vertical */
    }
}

void SkipScalingListData(CBitReader& br)
{
    // sizeId 3 has only matrixId 0 and 3 because of the step of 3. coefNum is 16 for sizeId 0 and
    // 64 for every larger size.
    for (int sizeId = 0; sizeId < 4; sizeId++) {
        for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
            if (!br.U(1)) { /* scaling_list_pred_mode_flag */
                br.Ue();    /* scaling_list_pred_matrix_id_delta */
                continue;
            }
            int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
            if (sizeId > 1) {
                // Only the 16x16 and 32x32 lists (sizeId 2 and 3) carry a DC coefficient.
                br.Se(); /* scaling_list_dc_coef_minus8 */
            }
            for (int i = 0; i < coefNum; i++) {
                br.Se(); /* scaling_list_delta_coef */
            }
        }
    }
}

// st_ref_pic_set(): only its length matters here; the number of pictures of
// each set is kept for the sets predicted from it.
int SkipShortTermRefPicSets(CBitReader& br, int count)
{
    // Holds the picture count of each set, so that a predicted set knows how many flags to read.
    std::vector<int> numDeltaPocs(count, 0);
    for (int idx = 0; idx < count; idx++) {
        // The first set is never predicted, so its flag is absent.
        int interPred = idx ? (int)br.U(1) : 0; /* inter_ref_pic_set_prediction_flag */
        if (interPred) {
            br.Skip(1); /* delta_rps_sign */
            br.Ue();    /* abs_delta_rps_minus1 */
            // A set is predicted from the one just before it. It reads refDeltaPocs + 1 flag pairs
            // and counts the pictures it keeps. For example, a reference with 2 pictures gives
            // three iterations.
            int refDeltaPocs = numDeltaPocs[idx - 1];
            int total = 0;
            for (int j = 0; j <= refDeltaPocs; j++) {
                int used = (int)br.U(1); /* used_by_curr_pic_flag */
                int useDelta = used ? 1 : (int)br.U(1);
                total += useDelta;
            }
            numDeltaPocs[idx] = total;
        } else {
            uint32_t negative = br.Ue();
            uint32_t positive = br.Ue();
            // Larger counts are rejected before the loop can run long over garbage.
            if (negative > 16 || positive > 16) {
                return -1;
            }
            for (uint32_t i = 0; i < negative + positive; i++) {
                br.Ue();    /* delta_poc_sX_minus1 */
                br.Skip(1); /* used_by_curr_pic_sX_flag */
            }
            numDeltaPocs[idx] = (int)(negative + positive);
        }
        // Checked after each set so a broken unit stops early.
        if (br.Overrun()) {
            return -1;
        }
    }
    return 0;
}

// Besides the profile, tier and level, it keeps the chroma format, bit depths, temporal nesting,
// and the minimum spatial segmentation from the VUI. The last SPS wins for the chroma format, bit
// depths and nesting.
int ParseSps(const ST_NAL_UNIT_T& nal, HvccInfo& info)
{
    CBitReader br(nal.data, nal.size, 2);
    br.Skip(4); /* sps_video_parameter_set_id */
    int maxSubLayersMinus1 = (int)br.U(3);
    info.numTemporalLayers = std::max<uint8_t>(info.numTemporalLayers, (uint8_t)(maxSubLayersMinus1 + 1));
    info.temporalIdNested = (uint8_t)br.U(1);
    ParseProfileTierLevel(br, maxSubLayersMinus1, info);
    br.Ue(); /* sps_seq_parameter_set_id */
    info.chromaFormat = (uint8_t)br.Ue();
    if (info.chromaFormat == 3) {
        br.Skip(1); /* separate_colour_plane_flag */
    }
    br.Ue();       /* pic_width_in_luma_samples */
    br.Ue();       /* pic_height_in_luma_samples */
    if (br.U(1)) { /* conformance_window_flag */
        br.Ue();
        br.Ue();
        br.Ue();
        br.Ue();
    }
    info.bitDepthLumaMinus8 = (uint8_t)br.Ue();
    info.bitDepthChromaMinus8 = (uint8_t)br.Ue();
    // log2_max_pic_order_cnt_lsb_minus4 + 4, which sets the width of each long-term POC LSB field
    // further on.
    uint32_t log2MaxPocLsb = br.Ue() + 4;
    int orderingAll = (int)br.U(1); /* sps_sub_layer_ordering_info_present_flag */
    // Without the ordering-info flag only the highest sub-layer's values are present, so the loop
    // runs once.
    for (int i = orderingAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; i++) {
        br.Ue(); /* sps_max_dec_pic_buffering_minus1 */
        br.Ue(); /* sps_max_num_reorder_pics */
        br.Ue(); /* sps_max_latency_increase_plus1 */
    }
    br.Ue();           /* log2_min_luma_coding_block_size_minus3 */
    br.Ue();           /* log2_diff_max_min_luma_coding_block_size */
    br.Ue();           /* log2_min_luma_transform_block_size_minus2 */
    br.Ue();           /* log2_diff_max_min_luma_transform_block_size */
    br.Ue();           /* max_transform_hierarchy_depth_inter */
    br.Ue();           /* max_transform_hierarchy_depth_intra */
    if (br.U(1)) {     /* scaling_list_enabled_flag */
        if (br.U(1)) { /* sps_scaling_list_data_present_flag */
            SkipScalingListData(br);
        }
    }
    br.Skip(2);     /* amp_enabled_flag, sample_adaptive_offset_enabled_flag */
    if (br.U(1)) {  /* pcm_enabled_flag */
        br.Skip(8); /* pcm sample bit depths */
        br.Ue();
        br.Ue();
        br.Skip(1); /* pcm_loop_filter_disabled_flag */
    }
    uint32_t shortTermSets = br.Ue();
    // The bound of 64 is checked before SkipShortTermRefPicSets sizes its vector from the count.
    if (shortTermSets > 64 || SkipShortTermRefPicSets(br, (int)shortTermSets) < 0) {
        return -1;
    }
    if (br.U(1)) { /* long_term_ref_pics_present_flag */
        uint32_t longTerm = br.Ue();
        // The bound keeps the loop short, and keeps each Skip within a 16-bit POC field.
        if (longTerm > 32 || log2MaxPocLsb > 16) {
            return -1;
        }
        for (uint32_t i = 0; i < longTerm; i++) {
            br.Skip((int)log2MaxPocLsb); /* lt_ref_pic_poc_lsb_sps */
            br.Skip(1);                  /* used_by_curr_pic_lt_sps_flag */
        }
    }
    br.Skip(2);    /* temporal_mvp, strong_intra_smoothing */
    if (br.U(1)) { /* vui_parameters_present_flag */
        ParseVui(br, maxSubLayersMinus1, info);
    }
    // Overrun is checked only here, once for the whole read, as the reader is designed for.
    return br.Overrun() ? -1 : 0;
}

// Only the parallelism type is taken, and each PPS overwrites it, so the last one wins.
int ParsePps(const ST_NAL_UNIT_T& nal, HvccInfo& info)
{
    CBitReader br(nal.data, nal.size, 2);
    br.Ue();       /* pps_pic_parameter_set_id */
    br.Ue();       /* pps_seq_parameter_set_id */
    br.Skip(7);    /* dependent_slice .. cabac_init_present_flag */
    br.Ue();       /* num_ref_idx_l0_default_active_minus1 */
    br.Ue();       /* num_ref_idx_l1_default_active_minus1 */
    br.Se();       /* init_qp_minus26 */
    br.Skip(2);    /* constrained_intra_pred, transform_skip_enabled */
    if (br.U(1)) { /* cu_qp_delta_enabled_flag */
        br.Ue();   /* diff_cu_qp_delta_depth */
    }
    br.Se();    /* pps_cb_qp_offset */
    br.Se();    /* pps_cr_qp_offset */
    br.Skip(4); /* slice chroma offsets, weighted pred/bipred, transquant bypass */
    int tiles = (int)br.U(1);
    int entropySync = (int)br.U(1);
    // Both tiles and wavefront give 0, wavefront alone 3, tiles alone 2, and neither 1.
    if (entropySync && tiles) {
        info.parallelismType = 0; /* mixed */
    } else if (entropySync) {
        info.parallelismType = 3; /* wavefront */
    } else if (tiles) {
        info.parallelismType = 2; /* tiles */
    } else {
        info.parallelismType = 1; /* slices */
    }
    return br.Overrun() ? -1 : 0;
}

}  // namespace

// Splits at each 00 00 01 start code, ignoring bytes before the first one. A 4-byte start code's
// extra zero ends up as a trailing zero of the previous unit and is trimmed. For example, 00 00 00
// 01 67 AA 00 00 01 68 BB gives {67 AA} and {68 BB}. With no start code the result is empty.
std::vector<ST_NAL_UNIT_T> g_SplitAnnexB(const uint8_t* data, int size)
{
    std::vector<ST_NAL_UNIT_T> units;
    int i = 0;
    int start = -1;
    while (i + 2 < size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start >= 0) {
                int end = i;
                // Zero bytes just before a start code are trimmed from the unit.
                while (end > start && data[end - 1] == 0) {
                    end--;
                }
                // Units left empty after trimming, as between back-to-back start codes, are
                // dropped.
                if (end > start) {
                    units.push_back({data + start, end - start});
                }
            }
            i += 3;
            start = i;
            continue;
        }
        i++;
    }
    // The last unit runs to the end of the buffer, with trailing zeros trimmed the same way.
    if (start >= 0) {
        int end = size;
        while (end > start && data[end - 1] == 0) {
            end--;
        }
        if (end > start) {
            units.push_back({data + start, end - start});
        }
    }
    return units;
}

// Each unit gets a 4-byte big-endian length, matching the lengthSizeMinusOne of 3 both writers
// declare. Input without a start code appends nothing.
void g_AnnexBToLengthPrefixed(std::vector<uint8_t>& out, const uint8_t* data, int size)
{
    for (const ST_NAL_UNIT_T& nal : g_SplitAnnexB(data, size)) {
        PutBe32(out, (uint32_t)nal.size);
        out.insert(out.end(), nal.data, nal.data + nal.size);
    }
}

int g_WriteAvcC(std::vector<uint8_t>& out, const uint8_t* data, int size)
{
    if (!data || size <= 0) {
        return -1;
    }
    // An Annex B stream starting with a start code begins with 0. Data whose first byte is 1 is
    // treated as an avcC record (configurationVersion 1) and copied unchanged.
    if (data[0] == 1) {
        out.insert(out.end(), data, data + size);
        return 0;
    }
    std::vector<ST_NAL_UNIT_T> sps, pps, spsExt;
    for (const ST_NAL_UNIT_T& nal : g_SplitAnnexB(data, size)) {
        // Record lengths are 16-bit, so a longer unit fails the whole call.
        if (nal.size > 0xFFFF) {
            return -1;
        }
        switch (nal.data[0] & 0x1F) {
        case AVC_NAL_SPS:
            // An SPS shorter than 4 bytes is left out, because bytes 1 to 3 supply the profile,
            // compatibility and level.
            if (nal.size >= 4)
                sps.push_back(nal);
            break;
        case AVC_NAL_PPS:
            pps.push_back(nal);
            break;
        case AVC_NAL_SPS_EXT:
            spsExt.push_back(nal);
            break;
        default:
            break;
        }
    }
    // The limits come from the field widths: 5 bits for the SPS count, 8 bits for the PPS and
    // extension counts.
    if (sps.empty() || sps.size() > 31 || pps.size() > 255 || spsExt.size() > 255) {
        return -1;
    }
    // The first SPS supplies the record's profile, compatibility and level bytes.
    const uint8_t* first = sps[0].data;
    int profileIdc = first[1];
    int chromaFormat = 1, depthLuma = 0, depthChroma = 0;
    if (AvcHasChromaInfo(profileIdc)) {
        // A header size of 4 skips the NAL header, profile_idc, the constraint byte and level_idc,
        // so reading starts at seq_parameter_set_id.
        CBitReader br(first, sps[0].size, 4);
        br.Ue(); /* seq_parameter_set_id */
        chromaFormat = (int)br.Ue();
        if (chromaFormat == 3) {
            br.Skip(1); /* separate_colour_plane_flag */
        }
        depthLuma = (int)br.Ue();
        depthChroma = (int)br.Ue();
        // The values must fit the 2-bit chroma field and the 3-bit depth fields. A bit depth minus
        // 8 above 6 is rejected.
        if (br.Overrun() || chromaFormat > 3 || depthLuma > 6 || depthChroma > 6) {
            return -1;
        }
    }

    out.push_back(1);                            /* configurationVersion */
    out.push_back(first[1]);                     /* AVCProfileIndication */
    out.push_back(first[2]);                     /* profile_compatibility */
    out.push_back(first[3]);                     /* AVCLevelIndication */
    // 0xFC | 3 = 0xFF, which declares 4-byte NAL lengths.
    out.push_back(0xFC | 3);                     /* reserved, lengthSizeMinusOne */
    // The top three bits are reserved ones. The count is at most 31, so it fits the low five bits.
    out.push_back((uint8_t)(0xE0 | sps.size())); /* reserved, numOfSequenceParameterSets */
    for (const ST_NAL_UNIT_T& nal : sps) {
        PutBe16(out, (uint32_t)nal.size); /* sequenceParameterSetLength */
        out.insert(out.end(), nal.data, nal.data + nal.size);
    }
    out.push_back((uint8_t)pps.size()); /* numOfPictureParameterSets */
    for (const ST_NAL_UNIT_T& nal : pps) {
        PutBe16(out, (uint32_t)nal.size); /* pictureParameterSetLength */
        out.insert(out.end(), nal.data, nal.data + nal.size);
    }
    // Uses the same profile test as the parse above, so these bytes appear exactly when
    // chromaFormat and the depths were read.
    if (AvcHasChromaInfo(profileIdc)) {
        out.push_back((uint8_t)(0xFC | chromaFormat)); /* reserved, chroma_format */
        out.push_back((uint8_t)(0xF8 | depthLuma));    /* reserved, bit_depth_luma_minus8 */
        out.push_back((uint8_t)(0xF8 | depthChroma));  /* reserved, bit_depth_chroma_minus8 */
        out.push_back((uint8_t)spsExt.size());         /* numOfSequenceParameterSetExt */
        for (const ST_NAL_UNIT_T& nal : spsExt) {
            PutBe16(out, (uint32_t)nal.size);
            out.insert(out.end(), nal.data, nal.data + nal.size);
        }
    }
    return 0;
}

int g_WriteHvcC(std::vector<uint8_t>& out, const uint8_t* data, int size)
{
    if (!data || size <= 0) {
        return -1;
    }
    // As with avcC, a first byte of 1 marks data already in record form.
    if (data[0] == 1) {
        out.insert(out.end(), data, data + size);
        return 0;
    }
    // arrays in the order a reader sets up its decoder
    const int arrayTypes[] = {HEVC_NAL_VPS, HEVC_NAL_SPS, HEVC_NAL_PPS, HEVC_NAL_SEI_PREFIX, HEVC_NAL_SEI_SUFFIX};
    // Index i holds the units of type arrayTypes[i].
    std::vector<ST_NAL_UNIT_T> arrays[5];
    HvccInfo info;
    for (const ST_NAL_UNIT_T& nal : g_SplitAnnexB(data, size)) {
        // Units without a full 2-byte header, or too long for a 16-bit length, are skipped rather
        // than failing the call.
        if (nal.size < 2 || nal.size > 0xFFFF) {
            continue;
        }
        // nal_unit_type is bits 1 to 6 of the first header byte.
        int type = (nal.data[0] >> 1) & 0x3F;
        int ret = 0;
        switch (type) {
        case HEVC_NAL_VPS:
            ret = ParseVps(nal, info);
            arrays[0].push_back(nal);
            break;
        case HEVC_NAL_SPS:
            ret = ParseSps(nal, info);
            arrays[1].push_back(nal);
            break;
        case HEVC_NAL_PPS:
            ret = ParsePps(nal, info);
            arrays[2].push_back(nal);
            break;
        case HEVC_NAL_SEI_PREFIX:
            arrays[3].push_back(nal);
            break;
        case HEVC_NAL_SEI_SUFFIX:
            arrays[4].push_back(nal);
            break;
        default:
            break;
        }
        if (ret < 0) {
            return -1;
        }
    }
    // At least one VPS, SPS and PPS must be present.
    if (arrays[0].empty() || arrays[1].empty() || arrays[2].empty()) {
        return -1;
    }
    // A value never lowered from its starting 4097, or one read above 4096, becomes 0.
    if (info.minSpatialSegmentation > HEVC_MAX_SPATIAL_SEGMENTATION) {
        info.minSpatialSegmentation = 0;
    }
    // For example, with no SPS bitstream restriction, a PPS that chose wavefront still ends up as
    // 0.
    if (info.minSpatialSegmentation == 0) {
        info.parallelismType = 0;  // unknown without a segmentation bound
    }
    int numArrays = 0;
    for (const std::vector<ST_NAL_UNIT_T>& a : arrays) {
        numArrays += a.empty() ? 0 : 1;
    }

    out.push_back(1); /* configurationVersion */
    // 2-bit space, 1-bit tier and 5-bit profile. Space 0, tier 1, profile 2 gives 0x22.
    out.push_back((uint8_t)(info.profileSpace << 6 | info.tierFlag << 5 | info.profileIdc));
    /* general_profile_space, tier, idc */
    PutBe32(out, info.compatibilityFlags);                /* general_profile_compatibility_flags */
    // The 48 constraint bits go out as their high 32 bits, then their low 16 bits.
    PutBe32(out, (uint32_t)(info.constraintFlags >> 16)); /* general_constraint_indicator_flags */
    PutBe16(out, (uint32_t)(info.constraintFlags & 0xFFFF));
    out.push_back(info.levelIdc);                               /* general_level_idc */
    // The top four bits are reserved ones. The value, at most 4096, fits the low twelve bits.
    PutBe16(out, 0xF000 | info.minSpatialSegmentation);         /* reserved, min_spatial_segmentation_idc */
    out.push_back((uint8_t)(0xFC | info.parallelismType));      /* reserved, parallelismType */
    out.push_back((uint8_t)(0xFC | info.chromaFormat));         /* reserved, chromaFormat */
    out.push_back((uint8_t)(0xF8 | info.bitDepthLumaMinus8));   /* reserved, bitDepthLumaMinus8 */
    out.push_back((uint8_t)(0xF8 | info.bitDepthChromaMinus8)); /* reserved, bitDepthChromaMinus8 */
    // An avgFrameRate of 0 leaves the frame rate unspecified.
    PutBe16(out, 0);                                            /* avgFrameRate */
    // numTemporalLayers is masked to three bits, so 8 would wrap to 0. One layer, nested, gives
    // 0x0F.
    out.push_back((uint8_t)(0 << 6 | (info.numTemporalLayers & 7) << 3 | info.temporalIdNested << 2 | 3));
    /* constantFrameRate, numTemporalLayers,
       temporalIdNested, lengthSizeMinusOne */
    out.push_back((uint8_t)numArrays); /* numOfArrays */
    for (int i = 0; i < 5; i++) {
        if (arrays[i].empty()) {
            continue;
        }
        // array_completeness and the reserved bit are both 0, and the NAL type fills the low six
        // bits.
        out.push_back((uint8_t)(arrayTypes[i] & 0x3F)); /* array_completeness 0, NAL_unit_type */
        PutBe16(out, (uint32_t)arrays[i].size());       /* numNalus */
        for (const ST_NAL_UNIT_T& nal : arrays[i]) {
            PutBe16(out, (uint32_t)nal.size); /* nalUnitLength */
            out.insert(out.end(), nal.data, nal.data + nal.size);
        }
    }
    return 0;
}
