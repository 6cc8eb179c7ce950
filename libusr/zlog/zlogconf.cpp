/*
 * Parses the zlog configuration text into formats, global settings and rules, decides whether a
 * rule matches a category and level, and expands a format pattern into one log line. Parse reads
 * line by line, tracking the current [global], [formats] or [rules] section. It stops at the first
 * bad line and puts that line's number in the error. Each rule has a category.level selector (with
 * an optional = or ! modifier), an output, and an optional format name. The output is stdout,
 * stderr, or a quoted file with optional size, count and rotation path, and the format name must
 * be defined on an earlier line.
 */
#include "zlogconf.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

struct LevelName {
    const char* name;
    int level;
};

// These numbers equal the zlog_level values; ZlogLevelFromName matches the names regardless of
// case.
const LevelName kLevels[] = {
    {"DEBUG", 20}, {"INFO", 40}, {"NOTICE", 60}, {"WARN", 80}, {"ERROR", 100}, {"FATAL", 120},
};

std::string Trim(const std::string& s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
        b++;
    }
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
        e--;
    }
    return s.substr(b, e - b);
}

// Removes a '#' comment that is not inside double quotes.
std::string StripComment(const std::string& line)
{
    // A '#' inside quotes, as in a format pattern, is kept: x = "a#b" # note becomes x = "a#b"
    // plus a space that Trim removes.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == '#' && !quoted) {
            return line.substr(0, i);
        }
    }
    return line;
}

// Reads a double-quoted string starting at s[*pos] (which must be '"').
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out)
{
    if (*pos >= s.size() || s[*pos] != '"') {
        return false;
    }
    // There are no escapes; the string ends at the next '"', so a quoted value cannot contain a
    // double quote.
    size_t end = s.find('"', *pos + 1);
    if (end == std::string::npos) {
        return false;
    }
    *out = s.substr(*pos + 1, end - *pos - 1);
    *pos = end + 1;
    return true;
}

void SkipSpace(const std::string& s, size_t* pos)
{
    while (*pos < s.size() && std::isspace(static_cast<unsigned char>(s[*pos]))) {
        (*pos)++;
    }
}

// Reads decimal digits and then an optional unit (B, K/KB, M/MB or G/GB in any case, spaces
// allowed); "10 mb" gives 10485760.
bool ParseSize(const std::string& text, unsigned long long* out)
{
    std::string t = Trim(text);
    size_t i = 0;
    unsigned long long v = 0;
    if (t.empty() || !std::isdigit(static_cast<unsigned char>(t[0]))) {
        return false;
    }
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
        // Refuses any further digit once the value exceeds 2^40, which bounds the number before
        // the unit is applied.
        if (v > (1ULL << 40)) {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
        i++;
    }
    std::string unit = Trim(t.substr(i));
    for (auto& c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // No unit or B keeps the number as bytes.
    if (unit.empty() || unit == "B") {
    } else if (unit == "K" || unit == "KB") {
        v *= 1024ULL;
    } else if (unit == "M" || unit == "MB") {
        v *= 1024ULL * 1024ULL;
    } else if (unit == "G" || unit == "GB") {
        v *= 1024ULL * 1024ULL * 1024ULL;
    } else {
        return false;
    }
    *out = v;
    return true;
}

bool ParseKeyValue(const std::string& line, std::string* key, std::string* value)
{
    // Splits at the first '=', so the value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    *key = Trim(line.substr(0, eq));
    *value = Trim(line.substr(eq + 1));
    // An empty value is accepted; an empty key is not.
    return !key->empty();
}

// Accepts a quoted string followed by nothing but spaces: "x" passes and "x" y fails.
bool Unquote(std::string value, std::string* out)
{
    size_t pos = 0;
    if (!ReadQuoted(value, &pos, out)) {
        return false;
    }
    return Trim(value.substr(pos)).empty();
}

// Example: app.=INFO "a.log", 1MB * 3 ; simple gives category app, selector '=', level 40, a File
// output, maxSize 1048576, maxFiles 3 and format simple.
bool ParseRule(const std::string& line, ZlogRule* rule, std::string* error)
{
    size_t pos = 0;
    SkipSpace(line, &pos);
    size_t selStart = pos;
    // The selector ends at a space, a quote or a '>', so app.INFO>stdout needs no space.
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos])) && line[pos] != '"' &&
           line[pos] != '>') {
        pos++;
    }
    std::string selector = line.substr(selStart, pos - selStart);
    size_t dot = selector.find('.');
    // dot == 0 rejects an empty category such as ".INFO".
    if (dot == std::string::npos || dot == 0) {
        *error = "rule selector \"" + selector + "\" has no category.level";
        return false;
    }
    rule->category = selector.substr(0, dot);
    std::string level = selector.substr(dot + 1);
    rule->selector = '.';
    if (!level.empty() && (level[0] == '=' || level[0] == '!')) {
        rule->selector = level[0];
        level.erase(0, 1);
    }
    // '*' takes every level: with level 0 and the plain selector, any level of 0 or more matches,
    // and a modifier written before '*' is dropped.
    if (level == "*") {
        rule->selector = '.';
        rule->level = 0;
    } else {
        int lv = ZlogLevelFromName(level);
        if (lv < 0) {
            *error = "unknown level \"" + level + "\"";
            return false;
        }
        rule->level = lv;
    }

    SkipSpace(line, &pos);
    if (pos < line.size() && line[pos] == '>') {
        size_t start = ++pos;
        // Only letters are read as the target; anything after it is left for the trailing check
        // below.
        while (pos < line.size() && std::isalpha(static_cast<unsigned char>(line[pos]))) {
            pos++;
        }
        std::string target = line.substr(start, pos - start);
        if (target == "stdout") {
            rule->kind = ZlogRule::Stdout;
        } else if (target == "stderr") {
            rule->kind = ZlogRule::Stderr;
        } else {
            *error = "unknown output \">" + target + "\"";
            return false;
        }
    } else if (pos < line.size() && line[pos] == '"') {
        rule->kind = ZlogRule::File;
        if (!ReadQuoted(line, &pos, &rule->path) || rule->path.empty()) {
            *error = "bad file path in rule";
            return false;
        }
        SkipSpace(line, &pos);
        if (pos < line.size() && line[pos] == ',') {
            pos++;
            // The rotation text runs up to a ';' (format), a '~' (rotation path) or the line end.
            size_t end = line.find_first_of(";~", pos);
            std::string rotation = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            size_t star = rotation.find('*');
            std::string sizeText = star == std::string::npos ? rotation : rotation.substr(0, star);
            // A size of zero is refused.
            if (!ParseSize(sizeText, &rule->maxSize) || rule->maxSize == 0) {
                *error = "bad file size \"" + Trim(sizeText) + "\"";
                return false;
            }
            // Without a count, maxFiles is 1.
            rule->maxFiles = 1;
            if (star != std::string::npos) {
                std::string count = Trim(rotation.substr(star + 1));
                char* endp = nullptr;
                unsigned long n = std::strtoul(count.c_str(), &endp, 10);
                // The count must be 1 to 1000 with nothing after the digits.
                if (count.empty() || *endp != '\0' || n == 0 || n > 1000) {
                    *error = "bad file count \"" + count + "\"";
                    return false;
                }
                rule->maxFiles = static_cast<unsigned>(n);
            }
            // pos moves to the ';' or '~' found above, or to the line end.
            pos = end == std::string::npos ? line.size() : end;
            if (pos < line.size() && line[pos] == '~') {
                pos++;
                SkipSpace(line, &pos);
                if (!ReadQuoted(line, &pos, &rule->rotatePath)) {
                    *error = "bad rotation path";
                    return false;
                }
            }
        }
    } else {
        *error = "rule has no output";
        return false;
    }

    SkipSpace(line, &pos);
    // Anything left must start with ';'; "stdout ; simple" names format simple, while a bare ';'
    // leaves the format empty so the default is used.
    if (pos < line.size()) {
        if (line[pos] != ';') {
            *error = "unexpected text in rule: \"" + line.substr(pos) + "\"";
            return false;
        }
        rule->format = Trim(line.substr(pos + 1));
    }
    return true;
}

}  // namespace

const char* ZlogLevelName(int level)
{
    for (const auto& l : kLevels) {
        if (l.level == level) {
            return l.name;
        }
    }
    // Unknown level numbers print as LEVEL.
    return "LEVEL";
}

int ZlogLevelFromName(const std::string& name)
{
    std::string upper;
    for (char c : name) {
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const auto& l : kLevels) {
        if (upper == l.name) {
            return l.level;
        }
    }
    return -1;
}

// Category "*" matches any category. '=' needs the exact level, '!' takes levels below it, and the
// plain form takes that level and above. With WARN (80), ERROR 100 matches the plain form, DEBUG
// 20 matches '!', and only 80 matches '='.
bool ZlogRule::Matches(const std::string& cname, int lvl) const
{
    if (category != "*" && category != cname) {
        return false;
    }
    switch (selector) {
    case '=':
        return lvl == level;
    case '!':
        return lvl < level;
    default:
        return lvl >= level;
    }
}

int ZlogConf::Parse(const std::string& text, std::string* error)
{
    enum {
        None,
        Global,
        Formats,
        Rules
    } section = None;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        lineNo++;
        // Comments are stripped before trimming, so a line holding only "  # x" counts as blank.
        std::string line = Trim(StripComment(raw));
        if (line.empty()) {
            continue;
        }
        std::string why;
        // A header must be exactly one of the three names, with no inner spaces.
        if (line.front() == '[') {
            if (line == "[global]") {
                section = Global;
            } else if (line == "[formats]") {
                section = Formats;
            } else if (line == "[rules]") {
                section = Rules;
            } else {
                why = "unknown section " + line;
            }
        } else if (section == Global) {
            std::string key;
            std::string value;
            if (!ParseKeyValue(line, &key, &value)) {
                why = "expected key = value";
            } else if (key == "default format") {
                if (!Unquote(value, &defaultFormat)) {
                    why = "default format must be quoted";
                }
            } else if (key == "file perms") {
                char* endp = nullptr;
                // The value is read in octal, so "640" gives 0640; anything above 0777 or with
                // trailing text is refused.
                unsigned long perms = std::strtoul(value.c_str(), &endp, 8);
                if (value.empty() || *endp != '\0' || perms > 0777) {
                    why = "bad file perms";
                } else {
                    filePerms = static_cast<unsigned>(perms);
                }
            }
            // Other global keys (buffer sizes, strict init, reload period)
            // tune zlog's own buffering and are accepted as they are.
        } else if (section == Formats) {
            ZlogFormat fmt;
            if (!ParseKeyValue(line, &fmt.name, &fmt.pattern) || !Unquote(fmt.pattern, &fmt.pattern)) {
                why = "expected name = \"pattern\"";
            } else {
                // If a name is defined twice, FindFormat returns the first, so the earlier
                // definition wins.
                formats.push_back(fmt);
            }
        } else if (section == Rules) {
            ZlogRule rule;
            if (ParseRule(line, &rule, &why)) {
                // Only the formats read so far are searched, so a format must appear before any
                // rule that names it.
                if (!rule.format.empty() && FindFormat(rule.format) == nullptr) {
                    why = "rule names unknown format \"" + rule.format + "\"";
                } else {
                    rules.push_back(rule);
                }
            }
        } else {
            why = "text outside any section";
        }
        if (!why.empty()) {
            if (error != nullptr) {
                *error = "line " + std::to_string(lineNo) + ": " + why;
            }
            return -1;
        }
    }
    return 0;
}

const std::string* ZlogConf::FindFormat(const std::string& name) const
{
    for (const auto& f : formats) {
        if (f.name == name) {
            return &f.pattern;
        }
    }
    return nullptr;
}

// The clock is read once per call, so %d, %ms and %us in one line describe the same instant.
std::string ZlogFormatEvent(const std::string& pattern, const ZlogEvent& ev)
{
    std::string out;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmNow;
    localtime_r(&tv.tv_sec, &tmNow);

    size_t i = 0;
    while (i < pattern.size()) {
        char c = pattern[i];
        // A '%' as the last character is copied unchanged.
        if (c != '%' || i + 1 >= pattern.size()) {
            out += c;
            i++;
            continue;
        }
        i++;
        // optional width: %-5V, %10c
        bool left = false;
        int width = 0;
        // A '-' pads on the right, otherwise padding goes on the left: %-5V with INFO gives "INFO
        // " and %5V gives " INFO".
        if (pattern[i] == '-') {
            left = true;
            i++;
        }
        // a field is never padded past one line's worth
        while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
            width = std::min(width * 10 + (pattern[i] - '0'), 1024);
            i++;
        }
        // A pattern that ends inside a width, such as a trailing "%-5", ends the output there.
        if (i >= pattern.size()) {
            break;
        }
        char conv = pattern[i++];
        std::string piece;
        switch (conv) {
        case 'c':
            piece = ev.category != nullptr ? ev.category : "";
            break;
        case 'd': {
            // %d defaults to date and time, and %d(...) supplies its own strftime format; when no
            // ')' is found, the default is used and the '(' stays in the text.
            std::string fmt = "%F %T";
            if (i < pattern.size() && pattern[i] == '(') {
                size_t close = pattern.find(')', i);
                if (close != std::string::npos) {
                    fmt = pattern.substr(i + 1, close - i - 1);
                    i = close + 1;
                }
            }
            char buf[128];
            // strftime returns 0 when the result does not fit in 128 bytes, which leaves the field
            // empty.
            size_t n = std::strftime(buf, sizeof(buf), fmt.c_str(), &tmNow);
            piece.assign(buf, n);
            break;
        }
        case 'm':
            if (i < pattern.size() && pattern[i] == 's') {  // %ms: milliseconds
                char buf[24];
                std::snprintf(buf, sizeof(buf), "%03ld", static_cast<long>(tv.tv_usec / 1000));
                piece = buf;
                i++;
            } else {
                piece = ev.message != nullptr ? ev.message : "";
            }
            break;
        case 'u':
            // A bare %u yields an empty field.
            if (i < pattern.size() && pattern[i] == 's') {  // %us: microseconds
                char buf[24];
                std::snprintf(buf, sizeof(buf), "%06ld", static_cast<long>(tv.tv_usec));
                piece = buf;
                i++;
            }
            break;
        case 'F':
            // The given length is used rather than a terminator.
            piece.assign(ev.file != nullptr ? ev.file : "", ev.file != nullptr ? ev.fileLen : 0);
            break;
        case 'f': {
            std::string full(ev.file != nullptr ? ev.file : "", ev.file != nullptr ? ev.fileLen : 0);
            size_t slash = full.rfind('/');
            // %f keeps only the part after the last '/'.
            piece = slash == std::string::npos ? full : full.substr(slash + 1);
            break;
        }
        case 'U':
            piece.assign(ev.func != nullptr ? ev.func : "", ev.func != nullptr ? ev.funcLen : 0);
            break;
        case 'L':
            piece = std::to_string(ev.line);
            break;
        case 'V':
            piece = ZlogLevelName(ev.level);
            break;
        case 'v':
            piece = ZlogLevelName(ev.level);
            for (auto& ch : piece) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            break;
        case 'p':
            piece = std::to_string(static_cast<long>(getpid()));
            break;
        case 'T':
        // %T and %t both give the kernel thread id.
        case 't':
            piece = std::to_string(static_cast<long>(syscall(SYS_gettid)));
            break;
        case 'n':
            piece = "\n";
            break;
        case '%':
            piece = "%";
            break;
        default:
            // An unknown conversion is copied back as written, so %q stays %q.
            piece = std::string("%") + conv;
            break;
        }
        if (static_cast<int>(piece.size()) < width) {
            std::string pad(static_cast<size_t>(width) - piece.size(), ' ');
            piece = left ? piece + pad : pad + piece;
        }
        out += piece;
    }
    return out;
}
