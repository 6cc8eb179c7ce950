#ifndef LIBUSR_ZLOG_ZLOGCONF_H
#define LIBUSR_ZLOG_ZLOGCONF_H

#include <string>
#include <vector>

// The parsed form of a zlog configuration file, limited to what the
// appliance's own configuration uses:
//
//   [global]            key = value lines (default format, file perms; others ignored)
//   [formats]           name = "pattern"
//   [rules]             category.LEVEL  output ; format
//
// A rule's category is a name or "*"; its level selector is ".LEVEL" (this
// level and above), "=LEVEL" (only this level) or "!LEVEL" (below it). An
// output is ">stdout", ">stderr" or a quoted file path, optionally followed by
// ", SIZE * COUNT ~ \"rotated path\"" for size rotation.
struct ZlogFormat {
    std::string name;
    std::string pattern;
};

struct ZlogRule {
    std::string category;  // "*" matches every category
    char selector = '.';   // '.', '=' or '!'
    int level = 0;
    enum Kind {
        Stdout,
        Stderr,
        File
    } kind = File;
    std::string path;
    unsigned long long maxSize = 0;  // 0: no rotation
    unsigned maxFiles = 0;
    std::string rotatePath;
    std::string format;  // name of a format, empty for the default

    bool Matches(const std::string& cname, int lvl) const;
};

struct ZlogConf {
    std::string defaultFormat = "%d(%F %T) %V [%p:%F:%L] %m%n";
    unsigned filePerms = 0600;
    std::vector<ZlogFormat> formats;
    std::vector<ZlogRule> rules;

    // Parses the text; returns 0, or -1 with a reason in *error.
    int Parse(const std::string& text, std::string* error);
    const std::string* FindFormat(const std::string& name) const;
};

// Level names as zlog writes them (%V upper case, %v lower case).
const char* ZlogLevelName(int level);
int ZlogLevelFromName(const std::string& name);

// Expands one format pattern for one message.
struct ZlogEvent {
    const char* category;
    const char* file;
    size_t fileLen;
    const char* func;
    size_t funcLen;
    long line;
    int level;
    const char* message;
};
std::string ZlogFormatEvent(const std::string& pattern, const ZlogEvent& ev);

#endif
