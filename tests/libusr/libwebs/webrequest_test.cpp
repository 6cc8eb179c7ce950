// The request checks of the web server on their own: the Basic credentials,
// the origin, the path decoding, the page types, the device ID marker, the
// files that may be served, and which route a URI reaches.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "orvwebrequest.h"
#include "orvwebs.h"

namespace {

// Each case feeds one Authorization value to WebParseBasicCredentials. The refused cases expect
// both outputs to stay empty, so a refusal must leave user and password unwritten or empty. Only
// the exact "Basic " prefix with one space is taken, and a token with trailing text is refused. A
// token that decodes without a colon or with a NUL in it is also refused.
TEST(WebRequestTest, BasicCredentials)
{
    struct Case {
        const char* name;
        const char* value;
        int result;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"factory", "Basic bWlycDptaXJw", 0, "mirp", "mirp"},
        {"colon_in_password", "Basic dTpwOnE=", 0, "u", "p:q"},
        {"empty_user", "Basic OnB3", 0, "", "pw"},
        {"empty_password", "Basic dTo=", 0, "u", ""},
        {"missing", nullptr, -1, "", ""},
        {"lower_case_scheme", "basic bWlycDptaXJw", -1, "", ""},
        {"two_spaces", "Basic  bWlycDptaXJw", -1, "", ""},
        {"no_space", "BasicbWlycDptaXJw", -1, "", ""},
        {"other_scheme", "Bearer bWlycDptaXJw", -1, "", ""},
        {"trailing_space", "Basic bWlycDptaXJw ", -1, "", ""},
        {"empty_token", "Basic ", -1, "", ""},
        {"no_colon", "Basic bWlycG1pcnA=", -1, "", ""},
        {"not_base64", "Basic mirp:mirp", -1, "", ""},
        // "dTo=" with stray low bits in its last character decodes alike
        // but is not the text the account encodes to
        {"non_canonical", "Basic dTp=", -1, "", ""},
        {"nul_in_password", "Basic dTpwAHg=", -1, "", ""},
    };
    // SCOPED_TRACE puts the case's name into any failure reported inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string user, password;
        EXPECT_EQ(WebParseBasicCredentials(c.value, &user, &password), c.result);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

// The cases pin the origin rule. A missing Origin counts as same-origin, and port 80 may be
// implicit on either side. Scheme and host compare without case, and a bare trailing colon counts
// as port 80. Only "http" matches; the literal "null", a path, user info, a port past 16 bits, a
// port with trailing text and an unclosed IPv6 bracket all make the origins differ.
TEST(WebRequestTest, Origin)
{
    struct Case {
        const char* origin;
        const char* host;
        bool same;
    };
    const Case cases[] = {
        {nullptr, nullptr, true},  // not a cross-site browser request
        {nullptr, "192.168.1.10", true},
        {"http://192.168.1.10", "192.168.1.10", true},
        {"http://192.168.1.10:80", "192.168.1.10", true},
        {"http://192.168.1.10", "192.168.1.10:80", true},
        {"HTTP://Box.Local:8080", "box.local:8080", true},
        {"http://[fe80::1]:81", "[FE80::1]:81", true},
        {"http://192.168.1.10:", "192.168.1.10", true},
        {"null", "192.168.1.10", false},
        {"http://evil.example", "192.168.1.10", false},
        {"http://192.168.1.10:8080", "192.168.1.10", false},
        {"https://192.168.1.10", "192.168.1.10", false},
        {"http://192.168.1.10", nullptr, false},
        {"http://192.168.1.10/", "192.168.1.10", false},
        {"http://user@192.168.1.10", "192.168.1.10", false},
        {"http://192.168.1.10:65616", "192.168.1.10:80", false},  // 65616 = 80 beyond 16 bits
        {"http://192.168.1.10:0080x", "192.168.1.10:80", false},
        {"http://", "", false},
        {"http://[fe80::1", "[fe80::1", false},
    };
    for (const Case& c : cases) {
        // std::string cannot be built from a null pointer, so a missing header is printed as
        // "(none)".
        SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " / " + (c.host ? c.host : "(none)"));
        EXPECT_EQ(WebIsSameOrigin(c.origin, c.host), c.same);
    }
}

// A decoded NUL makes WebDecodePath return -1. '+' and malformed escapes stay literal. The type
// follows the last extension and ignores case, so "/style.CSS" is text/css. A dot in a directory
// name, a trailing dot, no extension or an unlisted one give application/octet-stream.
TEST(WebRequestTest, PathDecodingAndTypes)
{
    struct Case {
        const char* path;
        int result;
        const char* decoded;
        const char* type;
    };
    const Case cases[] = {
        {"/index.asp", 0, "/index.asp", "text/html"},
        {"/style.CSS", 0, "/style.CSS", "text/css"},
        {"/a%20b.Jpeg", 0, "/a b.Jpeg", "image/jpeg"},
        {"/a+b.txt", 0, "/a+b.txt", "text/plain"},  // '+' is no space in a path
        {"/x.h", 0, "/x.h", "text/plain"},
        {"/doc.ps", 0, "/doc.ps", "application/postscript"},
        {"/%2e%2e/etc", 0, "/../etc", "application/octet-stream"},
        {"/dir.d/file", 0, "/dir.d/file", "application/octet-stream"},
        {"/noext", 0, "/noext", "application/octet-stream"},
        {"/trailing.", 0, "/trailing.", "application/octet-stream"},
        {"/x.exe", 0, "/x.exe", "application/octet-stream"},
        {"/bad%zz.png", 0, "/bad%zz.png", "image/png"},  // not an escape: kept as it stands
        {"/index.asp%00.png", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string decoded;
        // ASSERT stops at a wrong result, so a refused path never reaches WebMimeType with an
        // undefined decoded text.
        ASSERT_EQ(WebDecodePath(c.path, &decoded), c.result);
        if (c.result == 0) {
            EXPECT_EQ(decoded, c.decoded);
            EXPECT_STREQ(WebMimeType(decoded), c.type);
        }
    }
}

// Every complete "<%GetDEVID();%>" is replaced, even one that follows a 600-character line. An
// empty ID removes the marker. An ID equal to the marker is inserted once and not scanned again. A
// marker without its ';' is left alone.
TEST(WebRequestTest, DeviceIdMarker)
{
    struct Case {
        std::string page;
        const char* id;
        std::string expected;
    };
    const std::string longLine(600, 'x');
    const Case cases[] = {
        {"<p><%GetDEVID();%></p>", "K77", "<p>K77</p>"},
        {"<%GetDEVID();%><%GetDEVID();%>", "ID", "IDID"},
        {longLine + "<%GetDEVID();%>\n", "K77", longLine + "K77\n"},
        {"<%GetDEVID();%>", "", ""},                                // no ID: the marker goes
        {"<%GetDEVID();%>", "<%GetDEVID();%>", "<%GetDEVID();%>"},  // no endless replacing
        {"<%GetDEVID()%>", "K77", "<%GetDEVID()%>"},
    };
    for (const Case& c : cases) {
        std::string page = c.page;
        WebReplaceDeviceId(&page, c.id);
        EXPECT_EQ(page, c.expected);
    }
}

// This builds a temporary tree with a root "html" holding a file, a file in a subdirectory and
// three symbolic links. "in" stays inside the root, "out" leads to a file beside it, and "up"
// leads to the parent directory. Only regular files whose resolved place stays under the root are
// expected to pass.
TEST(WebRequestTest, ServedFiles)
{
    namespace fs = std::filesystem;
    // mkdtemp rewrites the XXXXXX in place, so pattern then names the created directory.
    char pattern[] = "/tmp/orv-webfiles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path top(pattern);
    const fs::path html = top / "html";
    fs::create_directories(html / "sub");
    std::ofstream(html / "page.html") << "page";
    std::ofstream(html / "sub" / "inner.css") << "inner";
    std::ofstream(top / "secret") << "secret";
    fs::create_symlink(top / "secret", html / "out");
    // The relative target resolves against html, so "in" reaches page.html inside the root.
    fs::create_symlink("page.html", html / "in");
    fs::create_directory_symlink(top, html / "up");

    struct Case {
        const char* name;
        int result;
    };
    const Case cases[] = {
        {"page.html", 0}, {"sub/inner.css", 0}, {"in", 0},       {"sub", -1},
        {"out", -1},      {"up/secret", -1},    {"missing", -1}, {"sub/../../secret", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The joined path is handed over unresolved, so "up/secret" and "sub/../../secret" leave
        // the root only through resolution by WebCheckServedFile.
        EXPECT_EQ(WebCheckServedFile(html.string(), (html / c.name).string()), c.result);
    }
    // remove_all does not follow symbolic links, so "up" does not lead it back into top twice.
    fs::remove_all(top);
}

// FindRoute returns only flag-0 routes. It matches a route URI found anywhere in the request URI,
// case-sensitively, even as the start of a longer name such as GetAccountX. Flag-1 routes are
// never returned here.
TEST(WebRequestTest, RouteMatching)
{
    struct Case {
        const char* uri;
        const char* route;  // NULL: no flag-0 route
    };
    const Case cases[] = {
        {"/cgiform/GetBasicInfo", "/cgiform/GetBasicInfo"},
        {"/cgiform/GetBasicInfo?t=1", "/cgiform/GetBasicInfo"},
        {"/x?y=/cgiform/GetNetInfo", "/cgiform/GetNetInfo"},  // anywhere in the URI
        {"/cgiform/GetAccountX", "/cgiform/GetAccount"},
        {"/cgiform/SetBasicInfo", nullptr},  // flag 1: the server's exact path
        {"/cgiform/GetOSD", nullptr},        // flag 1 despite its name
        {"/cgiform/getbasicinfo", nullptr},
        {"/index.asp", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        const ST_WEB_ROUTE_T* route = COrvwebs::FindRoute(c.uri);
        if (c.route == nullptr) {
            EXPECT_EQ(route, nullptr);
        } else {
            ASSERT_NE(route, nullptr);
            EXPECT_STREQ(route->uri, c.route);
        }
    }

    int routes = 0, exact = 0;
    // g_WebRouteTable ends at the entry whose uri is null. The counts pin 28 routes with 20 of
    // flag 1, so a route that is added or whose flag changes must update both numbers.
    for (const ST_WEB_ROUTE_T* route = g_WebRouteTable; route->uri != nullptr; ++route) {
        routes++;
        exact += route->flag == 1 ? 1 : 0;
    }
    EXPECT_EQ(routes, 28);
    EXPECT_EQ(exact, 20);
}

}  // namespace
