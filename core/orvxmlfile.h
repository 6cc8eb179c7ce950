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

// How a load of a configuration file went. Only an absent or a damaged file
// may be rebuilt from the defaults: a file that is there but cannot be read
// now (no descriptor left, no permission, a read error, a folder in its
// place) still holds the unit's settings.
enum ORV_XML_LOAD {
    ORV_XML_LOADED,      // read and well formed
    ORV_XML_ABSENT,      // no such file
    ORV_XML_DAMAGED,     // read, but not a well-formed document (an empty file too)
    ORV_XML_UNREADABLE,  // there, but could not be read
};

// Loads path (a host path) into document and says how it went.
ORV_XML_LOAD g_LoadXmlFile(CXmlDocument& document, const char* path);

#endif
