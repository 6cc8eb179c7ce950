// Character entity names a browser or a hand-edited file may use: the HTML 4
// set plus apos. Generated table: entries grouped by bucket, where a bucket is
// the sum of the lower-cased name bytes modulo 130.
#include "xmlentities.h"

#include <cstring>

namespace {

// One entry of the lookup table; nLength lets XmlLookupEntity skip every candidate whose length
// differs from the query before any byte comparison.
struct ST_XML_ENTITY_T {
    // Compared with memcmp over exactly nLength bytes, so nLength must equal the number of bytes
    // in this name.
    const char* pName;
    uint8_t nLength;
    // Value returned on a match; no entry holds 0, so callers can read a 0 result as meaning no
    // such entity.
    uint32_t nCodePoint;
};

// Lookup scans only the index range between two consecutive bucket starts, so entries of one
// bucket must stay together in bucket order, and moving or adding an entry shifts the start of
// every later bucket; names that differ only in case always share a bucket because the bucket uses
// lowered bytes.
const ST_XML_ENTITY_T g_XmlEntities[] = {
    {"Oslash", 6, 216},  {"Ugrave", 6, 217},  {"oslash", 6, 248},  {"ugrave", 6, 249},   {"Omega", 5, 937},
    {"Yacute", 6, 221},  {"lceil", 5, 8968},  {"omega", 5, 969},   {"yacute", 6, 253},   {"Delta", 5, 916},
    {"Icirc", 5, 206},   {"delta", 5, 948},   {"icirc", 5, 238},   {"weierp", 6, 8472},  {"sup1", 4, 185},
    {"lfloor", 6, 8970}, {"sup2", 4, 178},    {"Kappa", 5, 922},   {"curren", 6, 164},   {"kappa", 5, 954},
    {"mdash", 5, 8212},  {"sup3", 4, 179},    {"diams", 5, 9830},  {"ndash", 5, 8211},   {"otimes", 6, 8855},
    {"rceil", 5, 8969},  {"OElig", 5, 338},   {"Ocirc", 5, 212},   {"ocirc", 5, 244},    {"oelig", 5, 339},
    {"trade", 5, 8482},  {"Aring", 5, 197},   {"Sigma", 5, 931},   {"aring", 5, 229},    {"sigma", 5, 963},
    {"acute", 5, 180},   {"rfloor", 6, 8971}, {"tilde", 5, 732},   {"lsaquo", 6, 8249},  {"infin", 5, 8734},
    {"thinsp", 6, 8201}, {"iexcl", 5, 161},   {"Theta", 5, 920},   {"Ucirc", 5, 219},    {"theta", 5, 952},
    {"ucirc", 5, 251},   {"oline", 5, 8254},  {"frasl", 5, 8260},  {"lowast", 6, 8727},  {"clubs", 5, 9827},
    {"iquest", 6, 191},  {"rsaquo", 6, 8250}, {"crarr", 5, 8629},  {"micro", 5, 181},    {"bdquo", 5, 8222},
    {"Prime", 5, 8243},  {"plusmn", 6, 177},  {"prime", 5, 8242},  {"Beta", 4, 914},     {"beta", 4, 946},
    {"laquo", 5, 171},   {"times", 5, 215},   {"circ", 4, 710},    {"lang", 4, 9001},    {"ldquo", 5, 8220},
    {"macr", 4, 175},    {"para", 4, 182},    {"pound", 5, 163},   {"real", 4, 8476},    {"notin", 5, 8713},
    {"raquo", 5, 187},   {"cong", 4, 8773},   {"szlig", 5, 223},   {"upsih", 5, 978},    {"asymp", 5, 8776},
    {"equiv", 5, 8801},  {"rang", 4, 9002},   {"sbquo", 5, 8218},  {"THORN", 5, 222},    {"dArr", 4, 8659},
    {"darr", 4, 8595},   {"fnof", 4, 402},    {"rdquo", 5, 8221},  {"thorn", 5, 254},    {"cent", 4, 162},
    {"minus", 5, 8722},  {"exist", 5, 8707},  {"ordf", 4, 170},    {"Iota", 4, 921},     {"empty", 5, 8709},
    {"hArr", 4, 8660},   {"harr", 4, 8596},   {"iota", 4, 953},    {"Auml", 4, 196},     {"auml", 4, 228},
    {"bull", 4, 8226},   {"sect", 4, 167},    {"sube", 4, 8838},   {"lArr", 4, 8656},    {"larr", 4, 8592},
    {"oplus", 5, 8853},  {"deg", 3, 176},     {"lsquo", 5, 8216},  {"ordm", 4, 186},     {"Euml", 4, 203},
    {"apos", 4, 39},     {"euml", 4, 235},    {"isin", 4, 8712},   {"nbsp", 4, 160},     {"Zeta", 4, 918},
    {"zeta", 4, 950},    {"and", 3, 8743},    {"emsp", 4, 8195},   {"prod", 4, 8719},    {"Chi", 3, 935},
    {"cap", 3, 8745},    {"chi", 3, 967},     {"ensp", 4, 8194},   {"Iuml", 4, 207},     {"iuml", 4, 239},
    {"part", 4, 8706},   {"perp", 4, 8869},   {"rArr", 4, 8658},   {"rarr", 4, 8594},    {"ang", 3, 8736},
    {"nsub", 4, 8836},   {"rsquo", 5, 8217},  {"sdot", 4, 8901},   {"uArr", 4, 8657},    {"uarr", 4, 8593},
    {"copy", 4, 169},    {"euro", 4, 8364},   {"Eta", 3, 919},     {"eta", 3, 951},      {"Ouml", 4, 214},
    {"ouml", 4, 246},    {"supe", 4, 8839},   {"amp", 3, 38},      {"reg", 3, 174},      {"prop", 4, 8733},
    {"ETH", 3, 208},     {"Phi", 3, 934},     {"Uuml", 4, 220},    {"eth", 3, 240},      {"phi", 3, 966},
    {"uuml", 4, 252},    {"Yuml", 4, 376},    {"yuml", 4, 255},    {"quot", 4, 34},      {"zwnj", 4, 8204},
    {"cup", 3, 8746},    {"there4", 6, 8756}, {"Rho", 3, 929},     {"rho", 3, 961},      {"sim", 3, 8764},
    {"Tau", 3, 932},     {"sub", 3, 8834},    {"tau", 3, 964},     {"int", 3, 8747},     {"lrm", 3, 8206},
    {"rlm", 3, 8207},    {"Psi", 3, 936},     {"psi", 3, 968},     {"yen", 3, 165},      {"ge", 2, 8805},
    {"uml", 3, 168},     {"piv", 3, 982},     {"not", 3, 172},     {"le", 2, 8804},      {"shy", 3, 173},
    {"loz", 3, 9674},    {"ne", 2, 8800},     {"sum", 3, 8721},    {"sup", 3, 8835},     {"ni", 2, 8715},
    {"Pi", 2, 928},      {"pi", 2, 960},      {"zwj", 3, 8205},    {"Lambda", 6, 923},   {"gt", 2, 62},
    {"lambda", 6, 955},  {"Ccedil", 6, 199},  {"ccedil", 6, 231},  {"lt", 2, 60},        {"Xi", 2, 926},
    {"or", 2, 8744},     {"xi", 2, 958},      {"Mu", 2, 924},      {"mu", 2, 956},       {"Nu", 2, 925},
    {"nu", 2, 957},      {"Dagger", 6, 8225}, {"dagger", 6, 8224}, {"thetasym", 8, 977}, {"alefsym", 7, 8501},
    {"Aacute", 6, 193},  {"Atilde", 6, 195},  {"aacute", 6, 225},  {"atilde", 6, 227},   {"Omicron", 7, 927},
    {"divide", 6, 247},  {"omicron", 7, 959}, {"Agrave", 6, 192},  {"agrave", 6, 224},   {"Eacute", 6, 201},
    {"eacute", 6, 233},  {"sigmaf", 6, 962},  {"Epsilon", 7, 917}, {"epsilon", 7, 949},  {"Egrave", 6, 200},
    {"egrave", 6, 232},  {"Iacute", 6, 205},  {"iacute", 6, 237},  {"Igrave", 6, 204},   {"hellip", 6, 8230},
    {"igrave", 6, 236},  {"brvbar", 6, 166},  {"Ntilde", 6, 209},  {"forall", 6, 8704},  {"nabla", 5, 8711},
    {"ntilde", 6, 241},  {"spades", 6, 9824}, {"Oacute", 6, 211},  {"Otilde", 6, 213},   {"frac12", 6, 189},
    {"middot", 6, 183},  {"oacute", 6, 243},  {"otilde", 6, 245},  {"cedil", 5, 184},    {"frac14", 6, 188},
    {"AElig", 5, 198},   {"Acirc", 5, 194},   {"Ograve", 6, 210},  {"acirc", 5, 226},    {"aelig", 5, 230},
    {"ograve", 6, 242},  {"Gamma", 5, 915},   {"frac34", 6, 190},  {"gamma", 5, 947},    {"image", 5, 8465},
    {"radic", 5, 8730},  {"Scaron", 6, 352},  {"scaron", 6, 353},  {"Uacute", 6, 218},   {"hearts", 6, 9829},
    {"uacute", 6, 250},  {"Alpha", 5, 913},   {"Ecirc", 5, 202},   {"Upsilon", 7, 933},  {"alpha", 5, 945},
    {"ecirc", 5, 234},   {"upsilon", 7, 965}, {"permil", 6, 8240},
};

// First entry of each bucket; the last value ends the table.
const uint16_t g_XmlEntityBuckets[131] = {
    0,   4,   9,   14,  15,  17,  22,  24,  26,  31,  35,  38,  39,  41,  42,  46,  47,  49,  52,  54,  55,  55,
    58,  60,  60,  60,  60,  62,  63,  64,  66,  69,  69,  71,  74,  78,  84,  86,  88,  88,  93,  93,  98,  98,
    101, 104, 109, 111, 114, 118, 124, 127, 127, 130, 132, 134, 137, 137, 137, 139, 140, 140, 146, 146, 146, 146,
    148, 148, 150, 152, 155, 158, 161, 164, 164, 166, 167, 167, 168, 168, 169, 170, 173, 173, 173, 174, 175, 175,
    178, 178, 181, 181, 181, 183, 183, 184, 187, 189, 191, 193, 194, 194, 194, 194, 195, 195, 195, 195, 199, 199,
    202, 204, 207, 209, 209, 211, 213, 213, 213, 216, 217, 222, 228, 228, 230, 236, 241, 243, 246, 252, 253,
};

}  // namespace

// Folds only A to Z; every other byte, including bytes of UTF-8 sequences, passes through
// unchanged, so a non-ASCII name only ever matches an entry byte for byte.
static inline char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

// Returns the code point for name, reading exactly length bytes so the name needs no NUL
// terminator; an exact spelling wins at once, otherwise a match that ignores ASCII case is used,
// and 0 means empty, overlong or unknown.
uint32_t XmlLookupEntity(const char* name, size_t length)
{
    // Longer names can never be in the table, so they are rejected before summing.
    if (length == 0 || length > XML_MAX_ENTITY_NAME)
        return 0;
    unsigned sum = 0;
    // Example: amp sums 97 + 109 + 112 = 318, giving bucket 58; reg also sums to 318 and is
    // scanned in the same range, and AMP lowers to the same sum so it reaches amp.
    for (size_t i = 0; i < length; ++i)
        sum += (unsigned char)LowerAscii(name[i]);
    // The bucket is at most 129, so reading bucket + 1 stays within the 131 stored starts.
    unsigned bucket = sum % 130;
    // Best case-insensitive candidate so far, kept while the scan goes on in case an exact
    // spelling follows.
    uint32_t folded = 0;
    bool foldedHasCapital = false;
    // Only entries from this bucket's start up to the next bucket's start are candidates.
    for (unsigned i = g_XmlEntityBuckets[bucket]; i < g_XmlEntityBuckets[bucket + 1]; ++i) {
        const ST_XML_ENTITY_T& e = g_XmlEntities[i];
        if (e.nLength != length)
            continue;
        // An exact spelling returns at once, so dagger yields 8224 even though Dagger sits in the
        // same bucket.
        if (memcmp(e.pName, name, length) == 0)
            return e.nCodePoint;
        bool equalIgnoringCase = true;
        bool hasCapital = false;
        // Compares lowered bytes and records whether the table name holds a capital, which the
        // choice below uses.
        for (size_t k = 0; k < length; ++k) {
            char c = e.pName[k];
            if (c >= 'A' && c <= 'Z')
                hasCapital = true;
            // Stops at the first differing byte; hasCapital may then be incomplete, but it is only
            // used when the names matched in full.
            if (LowerAscii(c) != LowerAscii(name[k])) {
                equalIgnoringCase = false;
                break;
            }
        }
        // Of two names that differ only in case (dagger, Dagger) the
        // capitalised one stands for a name written in any other case.
        if (equalIgnoringCase && (folded == 0 || (hasCapital && !foldedHasCapital))) {
            // Example DAGGER: Dagger comes first, sets 8225 and marks a capital; dagger then fails
            // the capital test, so 8225 stays, and the result would be the same if the two entries
            // were listed the other way round.
            folded = e.nCodePoint;
            foldedHasCapital = hasCapital;
        }
    }
    // 0 when no entry in the bucket matched in any case; otherwise the chosen case-insensitive
    // match.
    return folded;
}
