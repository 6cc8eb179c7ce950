#ifndef CORE_SDKLOG_H
#define CORE_SDKLOG_H

// The one log call of the system. Two levels are used: 20 for progress and
// state, 100 for failures.
#define SDK_LOG_DEBUG 20
#define SDK_LOG_ERROR 100

int SdkLogInit(const char* confPath);
void SdkLogPrint(int level, const char* file, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

#define ORV_LOG(level, ...) SdkLogPrint((level), __FILE_NAME__, __LINE__, __FUNCTION__, __VA_ARGS__)
#define ORV_LOGD(...) ORV_LOG(SDK_LOG_DEBUG, __VA_ARGS__)
#define ORV_LOGE(...) ORV_LOG(SDK_LOG_ERROR, __VA_ARGS__)

#endif
