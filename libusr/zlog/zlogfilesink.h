#ifndef LIBUSR_ZLOG_ZLOGFILESINK_H
#define LIBUSR_ZLOG_ZLOGFILESINK_H

#include <sys/types.h>

#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

// A log file on the device's flash, which it shares with the settings: the
// file and its rotated copies keep to their budget, and a line the flash
// cannot take is dropped instead of blocking or stopping the program.
//
// With a size, the file is rotated as zlog's "SIZE * COUNT" does: when a line
// would take it past SIZE it becomes <base>.1<ext>, the older copies move one
// number up and the oldest (COUNT) goes, so the log never holds more than
// SIZE x (COUNT + 1) bytes and always keeps its newest lines. A log left by a
// configuration with larger or more files is brought within the budget when
// it is opened: copies past COUNT go, and a file past SIZE keeps its newest
// lines. Without a size the file just grows.
//
// Every line is one write(2) on a descriptor opened for appending. A line
// the flash has no room for takes the place of the oldest rotated copies,
// one by one; one it still cannot take (no room and no copy left, the
// file-size limit) is dropped whole: what the flash took of it is taken back,
// so no line is ever cut. The first drop and the recovery are said on
// standard error once, and a dropped line of level error or above is written
// there in full.
class CZlogFileSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // Throws spdlog::spdlog_ex when the file cannot be opened.
    CZlogFileSink(const std::string& path, unsigned long long maxSize, unsigned maxFiles, mode_t perms);
    ~CZlogFileSink() override;

    CZlogFileSink(const CZlogFileSink&) = delete;
    CZlogFileSink& operator=(const CZlogFileSink&) = delete;

    // The most bytes the file and its copies hold; 0 without rotation.
    unsigned long long Budget() const;
    // Bytes the file and its copies take on the flash now.
    unsigned long long Used();
    // Removes the rotated copies (the current file stays); bytes freed.
    unsigned long long DropCopies();
    // Path of rotated copy n (1 the newest).
    std::string CopyPath(unsigned n) const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void Open();
    void Rotate();
    void KeepToBudget();
    void KeepNewestLines(const std::string& path);
    bool WriteLine(const char* data, size_t size);
    bool TryWrite(const char* data, size_t length, size_t* taken, int* error);
    bool TakeBack(size_t taken);
    bool DropOldestCopy();

    std::string path;
    unsigned long long maxSize;  // 0: no rotation
    unsigned maxFiles;
    mode_t perms;
    int fd;
    unsigned long long size;  // of the current file
    bool cut;                 // the last line was written in part and could not be taken back
    unsigned long dropped;    // lines dropped since the flash last took one
};

#endif
