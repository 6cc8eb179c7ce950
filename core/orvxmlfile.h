#ifndef CORE_ORVXMLFILE_H
#define CORE_ORVXMLFILE_H

#include <sys/types.h>

class CXmlDocument;

// Writes an XML document over a configuration file so that a crash or a power
// cut at any moment leaves either the old file or the new one, never a
// truncated one: the document goes to "<path>.tmp" (created with mode), is
// read back and compared, flushed to the flash, and only then renamed over
// path. The bytes written are those of CXmlDocument::SaveToFile. path is a
// host path (already mapped to the board root). Returns 0, or -1 with the old
// file untouched and the temporary file removed.
int g_SaveXmlFile(CXmlDocument& document, const char* path, mode_t mode);

#endif
