#include "orvxmlfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "sdklog.h"
#include "xmldocument.h"

namespace {

int SyncPath(const char* path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// Creates (or empties) the temporary file with the final mode before the
// document class writes into it, so a secret never sits in a file that others
// may read, not even for a moment.
int PrepareFile(const char* path, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    int rc = fchmod(fd, mode);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// Reading the file back is the one check that does not depend on how the
// bytes were buffered on their way: a short write hidden in a late flush
// (full flash, file size limit) shows as a different text.
bool IsWrittenWhole(const CXmlDocument& document, const char* path)
{
    CXmlDocument written;
    written.LoadFromFile(path);
    return written.GetDocumentText() == document.GetDocumentText();
}

}  // namespace

int g_SaveXmlFile(CXmlDocument& document, const char* path, mode_t mode)
{
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    const std::string temp = std::string(path) + ".tmp";
    const char* step = "create";
    bool ok = PrepareFile(temp.c_str(), mode) == 0;
    if (ok) {
        step = "write";
        errno = 0;
        ok = document.SaveToFile(temp.c_str()) && IsWrittenWhole(document, temp.c_str());
    }
    if (ok) {
        step = "flush";
        ok = SyncPath(temp.c_str(), O_RDONLY) == 0;
    }
    if (ok) {
        step = "rename";
        ok = rename(temp.c_str(), path) == 0;
    }
    if (!ok) {
        int err = errno;
        unlink(temp.c_str());
        ORV_LOGE("save %s failed at %s: %s", path, step, err != 0 ? strerror(err) : "incomplete write");
        return -1;
    }
    // The rename itself reaches the flash with the folder.
    std::string folder(path);
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    SyncPath(folder.c_str(), O_RDONLY | O_DIRECTORY);
    return 0;
}

ORV_XML_LOAD g_LoadXmlFile(CXmlDocument& document, const char* path)
{
    if (document.LoadFromFile(path)) {
        return ORV_XML_LOADED;
    }
    // The document class notes a failed open or read as a file_error entry
    // with the error number; without one the bytes were read but did not
    // parse.
    CXmlDocument entries;
    entries.SetDocumentText(document.GetResultText().c_str());
    if (!entries.NextElement("file_error")) {
        return ORV_XML_DAMAGED;
    }
    const int error = atoi(entries.GetAttribute(entries.GetCurrentPosition(), "n").c_str());
    return error == ENOENT ? ORV_XML_ABSENT : ORV_XML_UNREADABLE;
}
