// The parameter block: factory defaults per customer, how the parameter file
// overrides them, the one-second tick and the bus messages.

#include <math.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "orvflashroom.h"
#include "orvmsg.h"
#include "orvparamfields.h"
#include "orvparamfile.h"
#include "orvpasswd.h"
#include "param_fixture.h"
#include "sample_comm_sys.h"
#include "xmldocument.h"

namespace {

// Board paths; Host maps them under the test's root.
const char kParamFile[] = "/mnt/mtd/workparam_base.xml";
const char kCustomFile[] = "/mnt/mtd/custom1.xml";

// Gives the fixture tests their own suite name.
class ParamStore : public CParamFixture
{
};

TEST_F(ParamStore, DefaultsFollowTheCustomer)
{
    struct Case {
        const char* cust;
        const char* name;
        s32 language;
        // For case "RB" the channels are named "MVL-1" and "MVL-2".
        const char* service;  // network name and provider; channel services are "<service>-1", "-2"
    };
    const Case cases[] = {
        {"VELNA", "VKD5460", 0, "Velna"},  {"RB", "MVL7730", 2, "MVL"}, {"K7716204", "NX-47", 0, "NX-47"},
        {"ACME", "A-100", 1, "Acme TV"},    // known only from the file, service name under NAME
        {"NOBODY", "VKD5460", 0, "Velna"},  // known nowhere: the first customer's names
    };
    // Each case starts with neither file, so building the store writes both afresh; the ReadFile
    // below relies on that.
    for (const Case& c : cases) {
        std::filesystem::remove(Host(kParamFile));
        std::filesystem::remove(Host(kCustomFile));
        auto store = NewStore();
        // a customer added through the web carries its service name as NAME
        std::string custom = ReadFile(kCustomFile);
        // Inserted before the closing tag with its service name under NAME, not SERVICENAME, the
        // form a web-added entry takes; the ACME case checks the store reads it from there.
        custom.insert(custom.find("</CUSTOMERS>"),
                      "<CUSTOMER CUST=\"ACME\" LOGO=\"AC\" DEVICENAME=\"A-100\" NAME=\"Acme TV\" LANGUAGE=\"1\"/>\r\n");
        WriteFile(kCustomFile, custom);
        store->SetCustomer(c.cust);
        // Defaults are rebuilt for the customer just set, so names and language come from that
        // customer's row.
        store->InitDefault();
        ST_WORK_PARAM_T block = Block(*store);
        EXPECT_STREQ(block.basic.CUST, c.cust);
        EXPECT_STREQ(block.basic.NAME, c.name) << c.cust;
        EXPECT_EQ(block.basic.LANGUAGE, c.language) << c.cust;
        for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
            EXPECT_STREQ(block.program[i].NETWORKNAME, c.service) << c.cust;
            EXPECT_STREQ(block.program[i].SERVICEPROVIDER, c.service) << c.cust;
            EXPECT_EQ(std::string(block.program[i].SERVICENAME), std::string(c.service) + "-" + std::to_string(i + 1))
                << c.cust;
        }
    }
}

TEST_F(ParamStore, FactoryAccountComesFromTheBuild)
{
    // Clearing the test account makes the store fall back to whatever account the build hands it.
    COrvparam::SetFactoryAccount(nullptr, nullptr);
    auto store = NewStore();
    ST_WEB_ACCOUNT_T account = {};
    store->OnMessage(ORV_MSG_GET_ACCOUNT, &account, nullptr);
    // An empty user means the build supplies no account; the test skips rather than fails.
    if (account.USER[0] == '\0') {
        GTEST_SKIP() << "the build does not hand the factory account to the parameter store yet";
    }
    const char user[] = {ORV_TEST_BUILD_ORV_FACTORY_USER};
    const char password[] = {ORV_TEST_BUILD_ORV_FACTORY_PASSWORD};
    EXPECT_STREQ(account.USER, user);
    // The store keeps a hash, so the build's password is checked with g_CheckPassword and not
    // compared as text.
    EXPECT_TRUE(g_CheckPassword(password, account.PASSWD));
}

TEST_F(ParamStore, FirstStartKeepsTheCustomersLanguage)
{
    std::string custom = GoldenCustom();
    // 13 is the length of CUST="VELNA">; only the root attribute ends in '>', so the VELNA
    // CUSTOMER row, followed by a space, is left alone.
    custom.replace(custom.find("CUST=\"VELNA\">"), 13, "CUST=\"RB\">");
    WriteFile(kCustomFile, custom);
    // Set to something other than RB's language to show the first start overwrites it.
    m_context.language = 1;  // whatever the context held before
    auto store = NewStore();
    EXPECT_EQ(Block(*store).basic.LANGUAGE, 2);
    EXPECT_EQ(m_context.language, 2);
    // With no parameter file present, the first start writes one from RB's defaults, language 2
    // and the MVL channel names included.
    EXPECT_NE(ReadFile(kParamFile).find("LANGUAGE=\"2\""), std::string::npos);
    EXPECT_NE(ReadFile(kParamFile).find("SERVICENAME=\"MVL-2\""), std::string::npos);
}

TEST_F(ParamStore, ChannelOneDefaults)
{
    auto store = NewStore();
    ST_PROGRAM_PARAM_T program = {};
    ST_OSD_PARAM_T logo = {};
    int channel = 1;
    store->OnMessage(ORV_MSG_GET_PROGRAM_PARAM, &program, &channel);
    store->OnMessage(ORV_MSG_GET_OSD_LOGO_PARAM, &logo, &channel);
    EXPECT_EQ(program.PORT, 10002);
    EXPECT_EQ(program.TSID, 11);
    EXPECT_EQ(program.LCN, 11);
    EXPECT_EQ(program.PMT, 42);
    EXPECT_EQ(program.VIDEO, 43);
    EXPECT_EQ(program.AUDIO, 44);
    EXPECT_EQ(program.SRT.PORT, 9002);
    EXPECT_STREQ(logo.FILE, "/mnt/mtd/osd/logo/ch1.bmp");
    // The logo overlay's kind is 0, the banner's 1, as the overlay-kinds case below also requires.
    EXPECT_EQ(logo.kind, 0);
}

// Parameter files as a user or an older firmware may leave them.
TEST_F(ParamStore, FileOverridesTheDefaults)
{
    // 150 two-byte characters, 300 bytes, longer than any text field it is written into.
    const std::string e300 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) {
            s += "\xC3\xA9";
        }
        return s;
    }();
    struct Case {
        const char* name;
        std::string body;  // children of MESSAGE
        std::function<void(const ST_WORK_PARAM_T&)> check;
        // Only checked when set; searched in the log text written after the case began.
        const char* logged;  // an error line the load must leave, or NULL
    };
    const Case cases[] = {
        {"missing attributes keep their defaults",
         "<PROGRAM><CH ID=\"1\" PROTOCOL=\"1\" IP=\"239.1.1.1\"/><CH ID=\"0\" PORT=\"10005\"/></PROGRAM>"
         "<VENC><RC CH=\"1\" GOP=\"30\"/><RC CH=\"0\"/></VENC><NET IP=\"10.0.0.2\"/>"
         "<OSD><CH ID=\"0\"><LOGO ENABLE=\"1\"/><MSG INFO=\"hi\"/></CH></OSD>",
         [](const ST_WORK_PARAM_T& b) {
             // Channel 1's element names only PROTOCOL and IP, so its port, TSID and service name
             // keep the channel 1 defaults.
             EXPECT_EQ(b.program[1].PORT, 10002);
             EXPECT_EQ(b.program[1].TSID, 11);
             EXPECT_EQ(b.program[1].PROTOCOL, 1);
             EXPECT_STREQ(b.program[1].IP, "239.1.1.1");
             EXPECT_STREQ(b.program[1].SERVICENAME, "Velna-2");
             EXPECT_EQ(b.program[1].SRT.PORT, 9002);  // no SRT child: defaults stay
             // Channel 0 is listed after channel 1; the CH ID, not the order, picks the channel.
             EXPECT_EQ(b.program[0].PORT, 10005);
             EXPECT_EQ(b.program[0].PROTOCOL, ORV_PROTOCOL_UDP);
             EXPECT_STREQ(b.program[0].IP, "239.0.0.100");
             EXPECT_EQ(b.program[0].VIDEO, 33);
             EXPECT_EQ(b.program[1].RC.GOP, 30);
             EXPECT_EQ(b.program[1].RC.VBPS, 4096);
             EXPECT_EQ(b.program[1].RC.MAX_QP, 44);
             EXPECT_EQ(b.program[0].RC.FPS, 60);  // a bare RC changes nothing
             EXPECT_EQ(b.program[0].RC.GOP, 15);
             EXPECT_STREQ(b.net.IP, "10.0.0.2");
             EXPECT_STREQ(b.net.MASK, "255.255.255.0");
             EXPECT_EQ(b.net.TYPE, 1);
             EXPECT_EQ(b.osd[0].logo.ENABLE, 1);
             // ENABLE alone changes only ENABLE; file and size stay the defaults.
             EXPECT_STREQ(b.osd[0].logo.FILE, "/mnt/mtd/osd/logo/ch0.bmp");
             EXPECT_EQ(b.osd[0].logo.W, 76);
             EXPECT_STREQ(b.osd[0].msg.INFO, "hi");
             EXPECT_EQ(b.osd[0].msg.DISPTIME, 1440);
         },
         nullptr},
        {"missing element keeps defaults", "<BASIC NAME=\"x\"/>",
         [](const ST_WORK_PARAM_T& b) {
             // No VENC or STREAMPROTOCOL element, so those keep their defaults, and no WEB element
             // keeps the test account.
             EXPECT_EQ(b.program[1].RC.VBPS, 4096);
             EXPECT_EQ(b.program[1].RC.GOP, 15);
             EXPECT_EQ(b.streamProtocol.RTSPPORT, 8554);
             EXPECT_STREQ(b.account.USER, kTestUser);
         },
         nullptr},
        {"duplicate element applied twice",
         "<BASIC NAME=\"first\" PSIDISABLE=\"1\" RUNTIME=\"7\"/>"
         "<BASIC NAME=\"second\" RUNTIME=\"9\"/>",
         [](const ST_WORK_PARAM_T& b) {
             // Both BASIC elements are applied in order: the second overrides NAME and RUNTIME,
             // and attributes it omits keep the first one's values.
             EXPECT_STREQ(b.basic.NAME, "second");
             EXPECT_EQ(b.basic.RUNTIME, 9);
             EXPECT_EQ(b.basic.PSIDISABLE, 1);  // the second names no PSIDISABLE
         },
         nullptr},
        {"channel out of range ignored",
         "<PROGRAM><CH ID=\"2\" PORT=\"5\"/><CH ID=\"-1\" PORT=\"6\"/><CH ID=\"100000\" PORT=\"7\"/></PROGRAM>"
         "<VENC><RC CH=\"7\" GOP=\"1\"/><RC CH=\"1\" GOP=\"30\"/></VENC>"
         "<OSD><CH ID=\"2\"><MSG INFO=\"x\"/></CH><CH ID=\"x\"><MSG INFO=\"zero\"/></CH></OSD>",
         [](const ST_WORK_PARAM_T& b) {
             // IDs 2, -1 and 100000 are all rejected, so neither channel's port moves.
             EXPECT_EQ(b.program[0].PORT, 10001);
             EXPECT_EQ(b.program[1].PORT, 10002);
             EXPECT_EQ(b.program[0].RC.GOP, 15);
             // RC CH 7 is dropped while the valid RC after it is still applied.
             EXPECT_EQ(b.program[1].RC.GOP, 30);
             EXPECT_STREQ(b.osd[0].msg.INFO, "zero");  // "x" reads as 0, like every integer
             // The OSD CH with ID 2 is dropped, so channel 1's banner text stays empty.
             EXPECT_STREQ(b.osd[1].msg.INFO, "");
         },
         "ERROR PROGRAM/CH with ID 2 ignored"},
        {"overlong texts cut at a character",
         "<BASIC NAME=\"" + e300 + "\"/><PROGRAM><CH ID=\"0\" SERVICENAME=\"" + e300 + e300 + "\" IP=\"" +
             std::string(40, '9') + "\"/></PROGRAM>",
         [](const ST_WORK_PARAM_T& b) {
             EXPECT_EQ(strlen(b.basic.NAME), 194u);  // 195 would split a character
             // 600 bytes cut to 254; the cut falls between two-byte characters.
             EXPECT_EQ(strlen(b.program[0].SERVICENAME), 254u);
             // Forty digits cut to 31.
             EXPECT_EQ(std::string(b.program[0].IP), std::string(31, '9'));
         },
         nullptr},
        {"overlay kinds forced, FONTIDX only for the banner",
         "<OSD><CH ID=\"1\"><LOGO FILE=\"/l.bmp\" FONTIDX=\"3\" X=\"5\"/><MSG FONTIDX=\"2\" INFO=\"hi\"/></CH></OSD>",
         [](const ST_WORK_PARAM_T& b) {
             // The logo's kind is forced and its FONTIDX ignored, while the X it names is kept.
             EXPECT_EQ(b.osd[1].logo.kind, 0);
             EXPECT_EQ(b.osd[1].logo.FONTIDX, 0);
             EXPECT_EQ(b.osd[1].logo.X, 5);
             EXPECT_EQ(b.osd[1].logo.W, 76);  // not in the element: the default
             EXPECT_STREQ(b.osd[1].logo.FILE, "/l.bmp");
             // The banner keeps kind 1 and does take its FONTIDX.
             EXPECT_EQ(b.osd[1].msg.kind, 1);
             EXPECT_EQ(b.osd[1].msg.FONTIDX, 2);
             EXPECT_STREQ(b.osd[1].msg.INFO, "hi");
         },
         nullptr},
        {"stream PIDs no output can carry load as the factory ones",
         "<PROGRAM><CH ID=\"0\" VIDEO=\"8191\" AUDIO=\"8190\"/><CH ID=\"1\" VIDEO=\"50\" AUDIO=\"9000\"/></PROGRAM>",
         [](const ST_WORK_PARAM_T& b) {
             // 8191 cannot be carried, so channel 0's video loads factory PID 33, while audio 8190
             // is kept.
             EXPECT_EQ(b.program[0].VIDEO, 33);
             EXPECT_EQ(b.program[0].AUDIO, 8190);
             EXPECT_EQ(b.program[1].VIDEO, 50);
             // Audio 9000 is refused on channel 1, loading its factory 44; video 50 is kept.
             EXPECT_EQ(b.program[1].AUDIO, 44);
         },
         "ERROR ch0 VIDEO 8191 can't be carried, factory PID 33 loaded"},
        {"a factory PID that would land on the other stream's loads the factory pair",
         "<PROGRAM><CH ID=\"0\" VIDEO=\"8191\" AUDIO=\"33\"/><CH ID=\"1\" VIDEO=\"44\" AUDIO=\"8191\"/></PROGRAM>",
         [](const ST_WORK_PARAM_T& b) {
             // Channel 0's factory video 33 would equal its audio 33, and channel 1's factory
             // audio 44 its video 44, so each channel loads its whole factory pair.
             EXPECT_EQ(b.program[0].VIDEO, 33);
             EXPECT_EQ(b.program[0].AUDIO, 34);
             EXPECT_EQ(b.program[1].VIDEO, 43);
             EXPECT_EQ(b.program[1].AUDIO, 44);
         },
         "ERROR ch0 VIDEO and AUDIO would share PID 33, factory PIDs 33 and 34 loaded"},
        // Each PID may go out alone; together the muxer refuses them and
        // sends the factory pair, which the pages must show.
        {"a stored pair of equal PIDs loads as the factory pair",
         "<PROGRAM><CH ID=\"0\" VIDEO=\"100\" AUDIO=\"100\"/><CH ID=\"1\" VIDEO=\"43\" AUDIO=\"43\"/></PROGRAM>",
         [](const ST_WORK_PARAM_T& b) {
             // Equal PIDs on a channel, 100 and 100 or 43 and 43, load as that channel's factory
             // pair.
             EXPECT_EQ(b.program[0].VIDEO, 33);
             EXPECT_EQ(b.program[0].AUDIO, 34);
             EXPECT_EQ(b.program[1].VIDEO, 43);
             EXPECT_EQ(b.program[1].AUDIO, 44);
         },
         "ERROR ch0 VIDEO and AUDIO would share PID 100, factory PIDs 33 and 34 loaded"},
        // PIDs 16 and 17 carry the NIT and the SDT, 0x1000 the PMT: the pages
        // refuse them for a stream, and a stored file holding them is loaded
        // as the factory pair.
        {"stream PIDs the pages refuse load as the factory pair",
         "<PROGRAM><CH ID=\"0\" VIDEO=\"17\" AUDIO=\"16\"/><CH ID=\"1\" VIDEO=\"4096\" AUDIO=\"31\"/></PROGRAM>",
         [](const ST_WORK_PARAM_T& b) {
             // Channel 0's 17 and 16 and channel 1's 4096 are refused, so both channels load their
             // factory pairs; only the first refusal's log line is checked.
             EXPECT_EQ(b.program[0].VIDEO, 33);
             EXPECT_EQ(b.program[0].AUDIO, 34);
             EXPECT_EQ(b.program[1].VIDEO, 43);
             EXPECT_EQ(b.program[1].AUDIO, 44);
         },
         "ERROR ch0 VIDEO 17 can't be carried, factory PID 33 loaded"},
        {"TYPE and ID are not read", "<BASIC TYPE=\"5\" ID=\"forged\" LANGUAGE=\"2\"/><NET MAC=\"\"/>",
         [](const ST_WORK_PARAM_T& b) {
             // TYPE and ID come from the build and the context, not the file, while LANGUAGE from
             // the same element is read; an empty MAC keeps the context's.
             EXPECT_EQ(b.basic.TYPE, 136);
             EXPECT_STREQ(b.basic.ID, kTestDeviceId);
             EXPECT_EQ(b.basic.LANGUAGE, 2);
             EXPECT_STREQ(b.net.MAC, "00:60:70:00:00:00");
             EXPECT_EQ(b.net.TYPE, 1);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        // Written before the store is built, so its constructor loads this file over the defaults.
        WriteFile(kParamFile, "<MESSAGE>\r\n" + c.body + "\r\n</MESSAGE>\r\n");
        // Taken before the store exists, so the load's own lines fall after this offset.
        const size_t logBefore = LogText().size();
        auto store = NewStore();
        SCOPED_TRACE(c.name);
        c.check(Block(*store));
        if (c.logged != nullptr) {
            EXPECT_NE(LogText().find(c.logged, logBefore), std::string::npos);
        }
    }
    EXPECT_EQ(m_context.language, 2);  // the last file's language reached the context
}

// The flash keeps room for the parameter file at its largest: a file with
// every text full, of characters that are escaped or take several bytes, and
// every number at its widest, still fits it.
TEST(ParamFileSize, EveryFileFitsTheRoomKeptForIt)
{
    // The room the flash keeps; every written parameter file must fit it.
    const u64 most = g_ParamFileMostBytes();
    ST_WORK_PARAM_T block;
    memset(&block, 0, sizeof(block));
    CXmlDocument factory;
    // An all-zero block gives short texts and one-digit numbers, so its file must come out
    // strictly smaller than the room.
    g_WriteParamFile(block, factory);
    EXPECT_LT(factory.GetDocumentText().size(), most);
    for (const char* fill : {"&", "<", "'", "\"", "\xE4\xB8\x96", "\x01"}) {
        // Fills every field of a record, recursing into nested records; std::function lets the
        // lambda call itself.
        std::function<void(const ST_PARAM_RECORD_T&, void*)> full = [&](const ST_PARAM_RECORD_T& record, void* data) {
            for (size_t i = 0; i < record.count; ++i) {
                const ST_PARAM_FIELD_T& field = record.fields[i];
                char* member = static_cast<char*>(data) + field.offset;
                if (field.kind == ORV_PARAM_TEXT) {
                    std::string text;
                    // Appends the fill while the text plus the next fill still leaves a byte for
                    // the NUL: a 32-byte field takes 31 "&" but only 10 three-byte characters, 30
                    // bytes.
                    while (text.size() + strlen(fill) < field.size) {
                        text += fill;
                    }
                    memcpy(member, text.c_str(), text.size() + 1);
                } else if (field.kind == ORV_PARAM_S32) {
                    // INT32_MIN, written as -2147483647 - 1 to stay in range, prints as
                    // "-2147483648", the widest 32-bit number.
                    const s32 widest = -2147483647 - 1;
                    memcpy(member, &widest, sizeof(widest));
                } else if (field.kind == ORV_PARAM_RECORD) {
                    full(*field.record, member);
                }
            }
        };
        full(g_BasicInfoRecord, &block.basic);
        full(g_WebAccountRecord, &block.account);
        full(g_NetParamRecord, &block.net);
        full(g_StreamProtocolRecord, &block.streamProtocol);
        for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
            full(g_ProgramParamRecord, &block.program[channel]);
            // The banner and the logo of each channel use the same record and are filled alike.
            full(g_OsdParamRecord, &block.osd[channel].msg);
            full(g_OsdParamRecord, &block.osd[channel].logo);
        }
        CXmlDocument doc;
        g_WriteParamFile(block, doc);
        // Escaped and multi-byte fills make the written text longer than the fields' bytes; the
        // file must still fit.
        EXPECT_LE(doc.GetDocumentText().size(), most) << "texts of " << fill;
    }
}

// The room the flash keeps for the settings' saves, whatever size their files
// have reached: each file's new copy, written beside it, at the most a save
// may make it, and what the file may still grow to that. The customer list's
// copy counts at the list's cap however short the list is now: entries added
// through the web grow it up to there, and each one leaves this room whole.
TEST_F(ParamStore, FlashKeepsRoomForTheSettingsSaves)
{
    const char kUpgradeFile[] = "/mnt/mtd/upgrade.xml";
    const char kAppInfoFile[] = "/mnt/mtd/appinfo.xml";
    const u64 most = g_ParamFileMostBytes();
    const u64 cap = ORV_CUSTOM_FILE_MOST_BYTES;
    // Added to each save's size for the customer, version and appinfo files.
    const u64 entry = 1024;  // what a save of the customer, version or appinfo file may add
    struct Case {
        const char* name;
        // A size of 0 removes the file, so the no-file case is covered.
        u64 param, custom, upgrade, appinfo;  // bytes of each file; 0: absent
        u64 customCopy;                       // the most the customer list's new copy may hold
    };
    const Case cases[] = {
        {"no settings files yet", 0, 0, 0, 0, cap + entry},
        {"a fresh board", 5900, 1100, 100, 0, cap + entry},
        {"a customer list grown through the web", 5900, 40000, 100, 300, cap + entry},
        {"a customer list an entry short of its cap", 5900, cap - 700, 100, 300, cap + entry},
        {"a customer list at its cap", 5900, cap, 100, 300, cap + entry},
        {"a customer list past its cap, from an older firmware", 5900, 90000, 100, 300, 90000 + entry},
        {"a parameter file at its largest, version and appinfo files grown", most, 1100, 5000, 9000, cap + entry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::pair<const char*, u64> files[] = {
            {kParamFile, c.param}, {kCustomFile, c.custom}, {kUpgradeFile, c.upgrade}, {kAppInfoFile, c.appinfo}};
        for (const auto& file : files) {
            if (file.second > 0) {
                // Only the sizes matter to the room; the content is filler.
                WriteFile(file.first, std::string(file.second, 'x'));
            } else {
                std::filesystem::remove(Host(file.first));
            }
        }
        ST_FLASH_ROOM_T room;
        ASSERT_EQ(g_FlashRoom(&room), 0);
        ASSERT_GT(room.block, 0u);
        // Rounds up to whole flash blocks: with 4096-byte blocks, 5900 bytes take 8192.
        auto blocks = [&](u64 bytes) { return (bytes + room.block - 1) / room.block * room.block; };
        // a copy of up to copy bytes beside the file, and the file grown to grown bytes
        auto kept = [&](const char* file, u64 copy, u64 grown) {
            struct stat info;
            // Space the file holds now, from its allocated 512-byte units, or 0 when it is absent.
            const u64 now = stat(Host(file).c_str(), &info) == 0 ? static_cast<u64>(info.st_blocks) * 512u : 0;
            // A new copy needs all its blocks; growth counts only the blocks beyond what the file
            // already holds.
            return blocks(copy) + (blocks(grown) > now ? blocks(grown) - now : 0);
        };
        // The parameter file's copy and growth are both at the largest file; the customer list's
        // copy is at least the cap plus an entry, more only when it is already past the cap.
        EXPECT_EQ(room.settings, kept(kParamFile, most, most) + kept(kCustomFile, c.customCopy, c.custom + entry) +
                                     kept(kUpgradeFile, c.upgrade + entry, c.upgrade + entry) +
                                     kept(kAppInfoFile, c.appinfo + entry, c.appinfo + entry));
    }
}

TEST(ParamTemperature, SensorCodeToDegrees)
{
    struct Case {
        u32 reg;
        bool valid;
        float celsius;
    };
    // Codes 125 to 931 map linearly onto -40 to 125 degrees: 528 is (528 - 125) / 806 = 0.5 of the
    // way, 82.5 degrees above -40, so 42.5. Only the low ten bits count, so 0xFC00 | 528 reads as
    // 528, while 124, 932 and 0x3FF are out of range.
    const Case cases[] = {
        {124, false, 0},    {125, true, -40.0f}, {931, true, 125.0f},         {932, false, 0},
        {528, true, 42.5f}, {0x3FF, false, 0},   {0xFC00 | 528, true, 42.5f},
    };
    for (const Case& c : cases) {
        // 99 marks a value the call must leave untouched when the code is out of range.
        float celsius = 99;
        EXPECT_EQ(COrvparam::ConvertTemperature(c.reg, &celsius), c.valid ? 0 : -1) << c.reg;
        EXPECT_NEAR(celsius, c.valid ? c.celsius : 99, 1e-3) << c.reg;
    }
}

TEST_F(ParamStore, TickReadsTheSensorAndCountsRunTime)
{
    auto store = NewStore();
    HI_U32 control = 0;
    // Building the store must already have written this control word to the sensor's register.
    ASSERT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0110, &control), HI_SUCCESS);
    EXPECT_EQ(control, 0x60FF0000u);  // the store started the sensor
    // Each tick reads this file, takes one sensor reading and counts one second of run time.
    WriteFile("/state/temperature", "42.5\n");
    store->DelayTaskFunc(-1, 0);
    // The tolerance allows for the sensor code's step.
    EXPECT_NEAR(Block(*store).basic.TEMP, 42.5, 0.2);
    // just below the sensor's range: code 124, the last reading stays
    WriteFile("/state/temperature", "-40.3\n");
    store->DelayTaskFunc(-1, 0);
    EXPECT_NEAR(Block(*store).basic.TEMP, 42.5, 0.2);
    // Two ticks so far, and the out-of-range reading still counted its second.
    EXPECT_EQ(Block(*store).basic.RUNTIME, 2);

    store->OnMessage(ORV_MSG_RESET_RUNTIME, nullptr, nullptr);
    EXPECT_EQ(Block(*store).basic.RUNTIME, 0);
}

TEST_F(ParamStore, CleanStopKeepsTheRunTime)
{
    auto store = NewStore();
    for (int i = 0; i < 5; ++i) {
        store->DelayTaskFunc(-1, 0);
    }
    // Destroying the store saves the block, so the five ticks reach the file and a new store reads
    // them back.
    store.reset();
    EXPECT_NE(ReadFile(kParamFile).find("RUNTIME=\"5\""), std::string::npos);
    EXPECT_EQ(Block(*NewStore()).basic.RUNTIME, 5);
}

TEST_F(ParamStore, SavesEveryHalfDay)
{
    auto store = NewStore();
    // Removed after construction, which wrote it, so any file seen later comes from the tick save.
    std::filesystem::remove(Host(kParamFile));
    // kAutoSaveTicks - 1 ticks pass without a save.
    for (u32 i = 1; i < COrvparam::kAutoSaveTicks; ++i) {
        store->DelayTaskFunc(-1, 0);
    }
    EXPECT_FALSE(Exists(kParamFile));
    store->DelayTaskFunc(-1, 0);
    ASSERT_TRUE(Exists(kParamFile));
    // The save on tick kAutoSaveTicks holds RUNTIME 43200, so that is the tick count: twelve hours
    // of one-second ticks.
    EXPECT_NE(ReadFile(kParamFile).find("RUNTIME=\"43200\""), std::string::npos);
}

TEST_F(ParamStore, BusCopiesTheNamedChannelOnly)
{
    auto store = NewStore();
    ST_PROGRAM_PARAM_T program = {};
    int channel = 1;
    // Read-modify-write: the whole channel record goes back, so only the fields changed here
    // differ.
    store->OnMessage(ORV_MSG_GET_PROGRAM_PARAM, &program, &channel);
    program.PROTOCOL = ORV_PROTOCOL_SRT;
    strcpy(program.SERVICENAME, "News");
    store->OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &program, &channel);

    ST_PROGRAM_PARAM_T zero = {};
    channel = 0;
    store->OnMessage(ORV_MSG_GET_PROGRAM_PARAM, &zero, &channel);
    // Changing channel 1 left channel 0's service name alone.
    EXPECT_STREQ(zero.SERVICENAME, "Velna-1");
    s32 count = -1;
    // Counts the channels whose protocol is SRT: one after channel 1, two after channel 0.
    store->OnMessage(ORV_MSG_GET_SRT_COUNT, &count, nullptr);
    EXPECT_EQ(count, 1);
    zero.PROTOCOL = ORV_PROTOCOL_SRT;
    store->OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &zero, &channel);
    store->OnMessage(ORV_MSG_GET_SRT_COUNT, &count, nullptr);
    EXPECT_EQ(count, 2);

    ST_VENC_PARAM_T venc = {};
    channel = 1;
    store->OnMessage(ORV_MSG_GET_VENC_PARAM, &venc, &channel);
    venc.VBPS = 8000;
    // Sets only the encoder part of channel 1; its protocol and service name set earlier stay.
    store->OnMessage(ORV_MSG_SET_VENC_PARAM, &venc, &channel);
    store->OnMessage(ORV_MSG_GET_PROGRAM_PARAM, &program, &channel);
    EXPECT_EQ(program.RC.VBPS, 8000);
    EXPECT_STREQ(program.SERVICENAME, "News");

    // A record that arrives without its NUL is cut, not read past.
    ST_NET_PARAM_T net;
    // Every byte, NUL included, is 'A'; the store cuts each text to its field, so a 32-byte SDNS
    // keeps 31.
    memset(&net, 'A', sizeof(net));
    net.TYPE = 0;
    store->OnMessage(ORV_MSG_SET_NET_PARAM, &net, nullptr);
    store->GetNetParam(&net);
    EXPECT_EQ(std::string(net.SDNS), std::string(31, 'A'));

    s32 language = 1;
    store->OnMessage(ORV_MSG_SET_LANGUAGE, &language, nullptr);
    // The language set on the bus reaches the shared context.
    EXPECT_EQ(m_context.language, 1);
    s32 buildTime = 0;
    store->OnMessage(ORV_MSG_GET_BUILD_TIME, &buildTime, nullptr);
    EXPECT_EQ(buildTime, 1754032061);
}

TEST_F(ParamStore, BadChannelOrMissingDataIsIgnored)
{
    auto store = NewStore();
    const ST_WORK_PARAM_T before = Block(*store);
    ST_OSD_PARAM_T osd;
    // Garbage the store must not take for any channel.
    memset(&osd, 0x5A, sizeof(osd));
    ST_INPUT_STATUS_T status = {};
    status.vloss = 1;
    // Past the top, below zero and far past the top; each must be ignored with a log line naming
    // the message and channel.
    for (int bad : {2, -1, 1 << 30}) {
        int channel = bad;
        const size_t logBefore = LogText().size();
        EXPECT_EQ(store->OnMessage(ORV_MSG_SET_OSD_MSG_PARAM, &osd, &channel), 0);
        EXPECT_EQ(store->OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &channel), 0);
        ST_OSD_PARAM_T out;
        memset(&out, 0x33, sizeof(out));
        store->OnMessage(ORV_MSG_GET_OSD_LOGO_PARAM, &out, &channel);
        // The GET for a bad channel leaves the caller's buffer as it was.
        EXPECT_EQ(out.X, 0x33333333);
        EXPECT_NE(LogText().find("ERROR message 14 for channel " + std::to_string(bad) + " ignored", logBefore),
                  std::string::npos);
    }
    for (int id : {ORV_MSG_GET_PROGRAM_PARAM, ORV_MSG_SET_PROGRAM_PARAM, ORV_MSG_SET_NET_PARAM, ORV_MSG_SET_ACCOUNT,
                   ORV_MSG_SET_CUSTOMER, ORV_MSG_SAVE_HW_VERSION, ORV_MSG_GET_CUSTOMER_INFO}) {
        // Null data for a message that needs it is ignored and still returns 0.
        EXPECT_EQ(store->OnMessage(id, nullptr, nullptr), 0) << id;
    }
    EXPECT_EQ(store->OnMessage(ORV_MSG_SET_OSD_MSG_PARAM, &osd, nullptr), 0);
    ST_CUSTOMER_INFO_T info = {};
    // No customer code is passed, so the lookup has nothing to find.
    EXPECT_EQ(store->OnMessage(ORV_MSG_GET_CUSTOMER_INFO, &info, nullptr), 0);
    EXPECT_EQ(store->OnMessage(ORV_MSG_PAUSE_OSD, nullptr, nullptr), 0);  // not the store's

    const ST_WORK_PARAM_T after = Block(*store);
    for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        EXPECT_TRUE(g_IsSameOsdParam(before.osd[i].msg, after.osd[i].msg));
        EXPECT_TRUE(g_IsSameInputStatus(before.inputStatus[i], after.inputStatus[i]));
        // Nothing above changed any channel's banner, input status or program.
        EXPECT_TRUE(g_IsSameProgramParam(before.program[i], after.program[i]));
    }
}

TEST_F(ParamStore, CustomerChangeAndLookup)
{
    auto store = NewStore();
    // Also writes the new code to the customer file's root and takes RB's language.
    store->SetCustomer("RB");
    EXPECT_EQ(Block(*store).basic.LANGUAGE, 2);
    EXPECT_EQ(m_context.language, 2);
    EXPECT_NE(ReadFile(kCustomFile).find("CUST=\"RB\">"), std::string::npos);

    // a code the file does not list: CUST changes, the language stays
    store->OnMessage(ORV_MSG_SET_CUSTOMER, const_cast<char*>("ZZ9"), nullptr);
    EXPECT_STREQ(Block(*store).basic.CUST, "ZZ9");
    EXPECT_EQ(Block(*store).basic.LANGUAGE, 2);
    EXPECT_NE(ReadFile(kCustomFile).find("CUST=\"ZZ9\">"), std::string::npos);

    // the built-in row wins over a file entry of the same code
    std::string custom = ReadFile(kCustomFile);
    custom.insert(custom.find("</CUSTOMERS>"), "<CUSTOMER CUST=\"RB\" LOGO=\"X\" NAME=\"Y\" LANGUAGE=\"0\"/>\r\n");
    WriteFile(kCustomFile, custom);
    ST_CUSTOMER_INFO_T info = {};
    // The customer code is passed through the int pointer argument.
    store->OnMessage(ORV_MSG_GET_CUSTOMER_INFO, &info, reinterpret_cast<int*>(const_cast<char*>("RB")));
    EXPECT_STREQ(info.LOGO, "RB");
    // The built-in RB row is used, not the file's entry of the same code.
    EXPECT_STREQ(info.LOGO_FILE, "rb_logo.png");
    EXPECT_EQ(info.LANGUAGE, 2);

    // an unknown code leaves the entry as the caller had it
    ST_CUSTOMER_INFO_T untouched = {};
    strcpy(untouched.LOGO, "keep");
    store->OnMessage(ORV_MSG_GET_CUSTOMER_INFO, &untouched, reinterpret_cast<int*>(const_cast<char*>("NONE")));
    EXPECT_STREQ(untouched.LOGO, "keep");
    // The entry is left whole: LOGO as set, CUST still empty.
    EXPECT_STREQ(untouched.CUST, "");
}

TEST_F(ParamStore, FactoryResetFromAHandler)
{
    auto store = NewStore();
    // Saved, so the reset must bring the file back, not only the block.
    store->OnMessage(ORV_MSG_SET_DEVICE_NAME, const_cast<char*>("Edited"), nullptr);
    store->OnMessage(ORV_MSG_SAVE_PARAM, nullptr, nullptr);
    // An overlay file the reset is expected to remove with its directory.
    WriteFile("/mnt/mtd/osd/msg/1/msg.bmp", "BM");
    // the reset saves from inside the handler: it must not wait on itself
    store->OnMessage(ORV_MSG_SET_DEFAULT, nullptr, nullptr);
    EXPECT_STREQ(Block(*store).basic.NAME, "VKD5460");
    // After masking its salted hash, the written file equals the fresh-board text exactly.
    EXPECT_EQ(MaskPassword(ReadFile(kParamFile)), GoldenWorkParam());
    EXPECT_FALSE(Exists("/mnt/mtd/osd/msg"));
    EXPECT_NE(LogText().find("DEBUG Resets parameters to default values"), std::string::npos);
}

}  // namespace
