#ifndef CORE_ORVMSG_H
#define CORE_ORVMSG_H

// Bus message ids. The numbers are fixed: the supervisor's router forwards
// whole ranges of them to the parameter store. Each id's payload and argument
// are listed beside it; arg, where used, points to the channel index (0 or 1).
enum ORV_MSG_ID {
    ORV_MSG_SAVE_PARAM = 1,              // none, or ST_PARAM_CHANGES_T to save before they are sent;
                                         // arg: optional out int, the save's result (0, -1)
    ORV_MSG_REBOOT_SYSTEM = 2,           // none
    ORV_MSG_SET_DEFAULT = 3,             // none; arg: optional out int, the save's result
    ORV_MSG_SET_CUSTOMER = 4,            // text: customer code; arg: optional out int, the save's result
    ORV_MSG_SET_DEVICE_NAME = 5,         // text
    ORV_MSG_GET_PROGRAM_PARAM = 6,       // out ST_PROGRAM_PARAM_T, channel
    ORV_MSG_SET_PROGRAM_PARAM = 7,       // in ST_PROGRAM_PARAM_T, channel
    ORV_MSG_GET_BASIC_INFO = 8,          // out ST_BASIC_INFO_T
    ORV_MSG_GET_NET_PARAM = 10,          // out ST_NET_PARAM_T
    ORV_MSG_SET_NET_PARAM = 11,          // in ST_NET_PARAM_T
    ORV_MSG_SET_OSD_MSG_PARAM = 14,      // in ST_OSD_PARAM_T, channel
    ORV_MSG_SET_OSD_LOGO_PARAM = 15,     // in ST_OSD_PARAM_T, channel
    ORV_MSG_GET_OSD_MSG_PARAM = 16,      // out ST_OSD_PARAM_T, channel
    ORV_MSG_GET_OSD_LOGO_PARAM = 17,     // out ST_OSD_PARAM_T, channel
    ORV_MSG_PAUSE_OSD = 22,              // none, channel
    ORV_MSG_RESUME_OSD = 23,             // none, channel
    ORV_MSG_SET_INPUT_STATUS = 35,       // in ST_INPUT_STATUS_T, channel
    ORV_MSG_GET_INPUT_STATUS = 36,       // out ST_INPUT_STATUS_T, channel
    ORV_MSG_START_UPGRADE = 37,          // in ST_UPGRADE_REQUEST_T
    ORV_MSG_GET_TSMUXER = 39,            // out: slot for the TS multiplexer manager as a COrvFrameSink pointer
    ORV_MSG_GET_BUILD_TIME = 48,         // out s32
    ORV_MSG_GET_BASIC_INFO_CACHED = 51,  // out ST_BASIC_INFO_T
    ORV_MSG_GET_CUSTOMER_INFO = 58,      // out ST_CUSTOMER_INFO_T, arg: customer code text
    ORV_MSG_SET_LANGUAGE = 59,           // in s32
    ORV_MSG_RESET_RUNTIME = 60,          // none
    ORV_MSG_SET_ACCOUNT = 62,            // in ST_WEB_ACCOUNT_T
    ORV_MSG_GET_ACCOUNT = 63,            // out ST_WEB_ACCOUNT_T
    ORV_MSG_SAVE_HW_VERSION = 64,        // text (at most 63 characters); arg: optional out int, the save's result
    ORV_MSG_SET_MUXER_STATE = 65,        // in s32: 1 running, 0 stopped, channel
    ORV_MSG_PUSH_STATUS_TEXT = 66,       // text
    ORV_MSG_POP_STATUS_TEXT = 67,        // out text
    ORV_MSG_STOP_STREAM = 68,            // none
    ORV_MSG_GET_STREAM_PROTOCOL = 69,    // out ST_STREAM_PROTOCOL_T
    ORV_MSG_SET_STREAM_PROTOCOL = 70,    // in ST_STREAM_PROTOCOL_T
    ORV_MSG_GET_SRT_COUNT = 71,          // out s32
    ORV_MSG_SET_VENC_PARAM = 72,         // in ST_VENC_PARAM_T, channel
    ORV_MSG_GET_VENC_PARAM = 73,         // out ST_VENC_PARAM_T, channel
};

#endif
