// The store's files on the board: what a fresh board gets, what a restart
// reads back, how damaged or incomplete files are rebuilt, that a save cut
// short never costs the previous file and is made again until it reaches the
// file, and that a file that cannot be read now is never replaced.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "../services/nofreedescriptors.h"
#include "orvmsg.h"
#include "orvpasswd.h"
#include "param_fixture.h"

namespace {

const char kParamFile[] = "/mnt/mtd/workparam_base.xml";
const char kCustomFile[] = "/mnt/mtd/custom1.xml";
const char kUpgradeFile[] = "/mnt/mtd/upgrade.xml";

class ParamFiles : public CParamFixture
{
};

// A full flash while one lives: the file-size limit cuts every write past
// the given size (and the signal it sends is ignored, as the program does).
class CFileSizeLimit
{
public:
    explicit CFileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &m_signal);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        struct rlimit small = m_saved;
        small.rlim_cur = bytes;
        ok = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~CFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        sigaction(SIGXFSZ, &m_signal, nullptr);
    }
    CFileSizeLimit(const CFileSizeLimit&) = delete;
    CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

    bool ok = false;

private:
    struct rlimit m_saved = {};
    struct sigaction m_signal = {};
};

TEST_F(ParamFiles, FreshBoardGetsTheFactoryFiles)
{
    WriteFile("/mnt/mtd/osd/logo/ch0.bmp", "BM");
    WriteFile("/mnt/mtd/osd/msg/0/msg.bmp", "BM");
    auto store = NewStore();

    std::string hash;
    EXPECT_EQ(MaskPassword(ReadFile(kParamFile), &hash), GoldenWorkParam());
    EXPECT_TRUE(g_CheckPassword(kTestPassword, hash.c_str()));
    EXPECT_EQ(ReadFile(kCustomFile), GoldenCustom());
    EXPECT_EQ(ReadFile(kUpgradeFile), GoldenUpgrade());

    struct stat st;
    ASSERT_EQ(stat(Host(kParamFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(Exists("/mnt/mtd/osd/logo"));
    EXPECT_FALSE(Exists("/mnt/mtd/osd/msg"));
    EXPECT_FALSE(Exists(std::string(kParamFile) + ".tmp"));
    EXPECT_FALSE(Exists(std::string(kParamFile) + ".bad"));  // a missing file is no damaged one
    EXPECT_EQ(LogText().find(kTestPassword), std::string::npos);
    EXPECT_EQ(LogText().find(hash), std::string::npos);
}

TEST_F(ParamFiles, RestartReadsBackTheSameRecords)
{
    auto first = NewStore();
    for (int i = 0; i < 3; ++i) {
        first->DelayTaskFunc(-1, 0);
    }
    ST_OSD_PARAM_T msg;
    int channel = 1;
    first->OnMessage(ORV_MSG_GET_OSD_MSG_PARAM, &msg, &channel);
    strcpy(msg.INFO, "Caf\xC3\xA9 <&> \"news\"");
    first->OnMessage(ORV_MSG_SET_OSD_MSG_PARAM, &msg, &channel);
    first->SaveParam();
    ST_WORK_PARAM_T before = Block(*first);
    const std::string custom = ReadFile(kCustomFile);
    const std::string upgrade = ReadFile(kUpgradeFile);
    first.reset();

    auto second = NewStore();
    ST_WORK_PARAM_T after = Block(*second);
    EXPECT_STREQ(after.net.MAC, "00:60:70:00:00:00");  // empty MAC filled from the unit
    strcpy(before.net.MAC, after.net.MAC);
    EXPECT_EQ(after.basic.RUNTIME, 3);
    EXPECT_TRUE(g_IsSameNetParam(before.net, after.net));
    for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        EXPECT_TRUE(g_IsSameProgramParam(before.program[i], after.program[i])) << i;
        EXPECT_TRUE(g_IsSameOsdParam(before.osd[i].msg, after.osd[i].msg)) << i;
        EXPECT_TRUE(g_IsSameOsdParam(before.osd[i].logo, after.osd[i].logo)) << i;
    }
    EXPECT_STREQ(after.osd[1].msg.INFO, "Caf\xC3\xA9 <&> \"news\"");
    EXPECT_STREQ(after.basic.NAME, before.basic.NAME);
    EXPECT_STREQ(after.basic.CUST, "VELNA");
    EXPECT_STREQ(after.basic.ID, kTestDeviceId);
    EXPECT_EQ(after.basic.TYPE, 136);
    EXPECT_STREQ(after.account.USER, before.account.USER);
    EXPECT_STREQ(after.account.PASSWD, before.account.PASSWD);
    EXPECT_EQ(after.streamProtocol.HTTPPORT, before.streamProtocol.HTTPPORT);
    EXPECT_EQ(after.streamProtocol.RTSPPORT, before.streamProtocol.RTSPPORT);
    EXPECT_EQ(ReadFile(kCustomFile), custom);
    EXPECT_EQ(ReadFile(kUpgradeFile), upgrade);
}

TEST_F(ParamFiles, DamagedParameterFileIsRebuiltFromTheDefaults)
{
    const std::string golden = GoldenWorkParam();
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"truncated", golden.substr(0, golden.size() / 2)},
        {"not xml", "garbage\x01\x02"},
        {"empty", ""},
        {"stray end tag", "<MESSAGE></BASIC></MESSAGE>"},
    };
    for (const Case& c : cases) {
        WriteFile(kParamFile, c.text);
        WriteFile("/mnt/mtd/osd/logo/ch1.bmp", "BM");
        const size_t logBefore = LogText().size();
        auto store = NewStore();
        EXPECT_EQ(MaskPassword(ReadFile(kParamFile)), golden) << c.name;
        EXPECT_NE(LogText().find("ERROR can't load /mnt/mtd/workparam_base.xml", logBefore), std::string::npos)
            << c.name;
        // The damaged file is kept (the last one only), and the log says where
        // before the reset replaces what it held.
        EXPECT_EQ(ReadFile(std::string(kParamFile) + ".bad"), c.text) << c.name;
        const size_t kept = LogText().find(
            "ERROR damaged /mnt/mtd/workparam_base.xml kept as /mnt/mtd/workparam_base.xml.bad", logBefore);
        EXPECT_NE(kept, std::string::npos) << c.name;
        EXPECT_LT(kept, LogText().find("Resets parameters to default values", logBefore)) << c.name;
        EXPECT_FALSE(Exists("/mnt/mtd/osd/logo")) << c.name;
        // still serving the bus
        ST_STREAM_PROTOCOL_T ports = {};
        store->OnMessage(ORV_MSG_GET_STREAM_PROTOCOL, &ports, nullptr);
        EXPECT_EQ(ports.HTTPPORT, 8080) << c.name;
    }
}

// A save that dies half-way (here: the file size limit cuts the write) must
// leave the last good file in place.
TEST_F(ParamFiles, FailedSaveKeepsThePreviousFile)
{
    auto store = NewStore();
    const std::string good = ReadFile(kParamFile);
    store->OnMessage(ORV_MSG_SET_DEVICE_NAME, const_cast<char*>("Renamed"), nullptr);

    int result = 0;
    {
        CFileSizeLimit full(512);
        ASSERT_TRUE(full.ok);
        result = store->SaveParam();
    }

    EXPECT_EQ(result, -1);
    EXPECT_EQ(ReadFile(kParamFile), good);
    EXPECT_FALSE(Exists(std::string(kParamFile) + ".tmp"));

    EXPECT_EQ(store->SaveParam(), 0);
    EXPECT_NE(ReadFile(kParamFile).find("NAME=\"Renamed\""), std::string::npos);
}

TEST_F(ParamFiles, CustomerFileIsCompletedOrRebuilt)
{
    const std::string velna =
        "<CUSTOMER CUST=\"VELNA\" LOGO=\"VELNA\" DEVICENAME=\"VKD5460\" SERVICENAME=\"Velna\" LANGUAGE=\"0\"/>";
    const std::string k16 =
        "<CUSTOMER CUST=\"K7716204\" LOGO=\"TORMAQ\" DEVICENAME=\"NX-47\" SERVICENAME=\"NX-47\" LANGUAGE=\"0\"/>";
    const std::string k18 =
        "<CUSTOMER CUST=\"K7718204\" LOGO=\"LUDEX\" DEVICENAME=\"MVL7730\" SERVICENAME=\"MVL7730\" LANGUAGE=\"0\"/>";
    const std::string root = "<CUSTOMERS SERIALNUMBER=\"OLD-1\" CUST=\"MVL\">";
    struct Case {
        const char* name;
        std::string file;
        std::string expected;
        const char* cust;
    };
    const Case cases[] = {
        {"K7718204 missing is appended", CrLf({root, velna, k16, "</CUSTOMERS>"}),
         CrLf({root, velna, k16, k18, "</CUSTOMERS>"}), "MVL"},
        {"both missing, after the last child", CrLf({root, "<NOTE/>", "</CUSTOMERS>"}),
         CrLf({root, "<NOTE/>", k16, k18, "</CUSTOMERS>"}), "MVL"},
        {"complete file kept as it is", CrLf({root, k18, k16, "</CUSTOMERS>"}), CrLf({root, k18, k16, "</CUSTOMERS>"}),
         "MVL"},
        {"no root element", CrLf({"<OTHER CUST=\"MVL\"/>"}), GoldenCustom(), "VELNA"},
        {"malformed", "<CUSTOMERS CUST=\"MVL\">", GoldenCustom(), "VELNA"},
    };
    for (const Case& c : cases) {
        WriteFile(kCustomFile, c.file);
        std::filesystem::remove(Host(kParamFile));
        auto store = NewStore();
        EXPECT_EQ(ReadFile(kCustomFile), c.expected) << c.name;
        EXPECT_STREQ(Block(*store).basic.CUST, c.cust) << c.name;
    }
}

TEST_F(ParamFiles, DeletedVersionFileIsRecreated)
{
    auto store = NewStore();
    store->OnMessage(ORV_MSG_SAVE_HW_VERSION, const_cast<char*>("HW-2"), nullptr);
    EXPECT_EQ(ReadFile(kUpgradeFile),
              CrLf({"<UPGRADE>", "<SVER CMPMODE=\"1\"/>", "<HVER SILK=\"HW-2\"/>", "</UPGRADE>"}));

    std::filesystem::remove(Host(kUpgradeFile));
    ST_BASIC_INFO_T basic = {};
    store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
    EXPECT_STREQ(basic.HARDVERSION, "VDK5460_V4_0 2022_06_29");
    EXPECT_STREQ(basic.SOFTVERSION, "2025-08-01 15:07:41");
    EXPECT_EQ(ReadFile(kUpgradeFile), GoldenUpgrade());
    // so is a damaged one
    WriteFile(kUpgradeFile, "<UPGRADE><HVER SILK=\"HW-3\">");
    store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
    EXPECT_STREQ(basic.HARDVERSION, "VDK5460_V4_0 2022_06_29");
    EXPECT_EQ(ReadFile(kUpgradeFile), GoldenUpgrade());

    // A version text longer than its field is cut to 63 characters.
    const std::string longText(80, 'V');
    store->OnMessage(ORV_MSG_SAVE_HW_VERSION, const_cast<char*>(longText.c_str()), nullptr);
    store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
    EXPECT_EQ(std::string(basic.HARDVERSION), std::string(63, 'V'));
}

// The ticks a kept save needs at most to be made again, and a few more.
const int kRetryTicks = 3 * COrvparam::kSaveRetryMostTicks;

// Each file's save of what the store holds, made while the process has no
// descriptor left (a flood of connections took them all): the sender learns
// that the file does not hold it, the store answers from what it kept, and
// the tick saves it once descriptors are free again, with no new request.
TEST_F(ParamFiles, SaveWithNoFreeDescriptorIsKeptAndMadeAgain)
{
    auto store = NewStore();
    store->OnMessage(ORV_MSG_SET_DEVICE_NAME, const_cast<char*>("Renamed"), nullptr);
    struct Case {
        const char* file;
        int id;
        const char* data;
        const char* saved;  // what the file holds once saved
    };
    const Case cases[] = {
        {kParamFile, ORV_MSG_SAVE_PARAM, nullptr, "NAME=\"Renamed\""},
        {kCustomFile, ORV_MSG_SET_CUSTOMER, "MVL", "SERIALNUMBER=\"ORV-TEST-0001\" CUST=\"MVL\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string before = ReadFile(c.file);
        int result = 0;
        {
            CNoFreeDescriptors exhausted;
            ASSERT_TRUE(exhausted.ok);
            store->OnMessage(c.id, const_cast<char*>(c.data), &result);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(ReadFile(c.file), before);
        EXPECT_EQ(ReadFile(c.file).find(c.saved), std::string::npos);
        for (int tick = 0; tick < kRetryTicks && ReadFile(c.file).find(c.saved) == std::string::npos; ++tick) {
            store->DelayTaskFunc(-1, 0);
        }
        EXPECT_NE(ReadFile(c.file).find(c.saved), std::string::npos);
    }
    EXPECT_NE(LogText().find("ERROR /mnt/mtd/workparam_base.xml not saved: kept"), std::string::npos);

    // the version file, gone and not writable on a full flash: the version
    // shown is the default one the store keeps, and writes once it can
    std::filesystem::remove(Host(kUpgradeFile));
    ST_BASIC_INFO_T basic = {};
    {
        CFileSizeLimit full(16);
        ASSERT_TRUE(full.ok);
        store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
    }
    EXPECT_STREQ(basic.HARDVERSION, "VDK5460_V4_0 2022_06_29");
    EXPECT_FALSE(Exists(kUpgradeFile));
    for (int tick = 0; tick < kRetryTicks && !Exists(kUpgradeFile); ++tick) {
        store->DelayTaskFunc(-1, 0);
    }
    EXPECT_EQ(ReadFile(kUpgradeFile), GoldenUpgrade());
    // a save that reaches its file answers so
    int result = -1;
    store->OnMessage(ORV_MSG_SAVE_PARAM, nullptr, &result);
    EXPECT_EQ(result, 0);
}

// A change asked for from outside is taken only once its file holds it: on a
// failed save the unit stays as it was, and nothing is saved later behind
// the sender's back. A hardware version, the factory settings (the banners
// and logos stay), and the settings a sender saves before it sends them.
TEST_F(ParamFiles, ChangeThatCannotBeSavedIsNotTaken)
{
    auto store = NewStore();
    store->OnMessage(ORV_MSG_SET_DEVICE_NAME, const_cast<char*>("Renamed"), nullptr);
    store->OnMessage(ORV_MSG_SAVE_HW_VERSION, const_cast<char*>("HW-1"), nullptr);
    ASSERT_EQ(store->SaveParam(), 0);
    WriteFile("/mnt/mtd/osd/logo/ch0.bmp", "BM");
    WriteFile("/mnt/mtd/osd/msg/0/msg.bmp", "BM");
    const std::string params = ReadFile(kParamFile);
    const std::string version = ReadFile(kUpgradeFile);
    const ST_WORK_PARAM_T before = Block(*store);
    auto unchanged = [&](const char* what) {
        EXPECT_EQ(ReadFile(kParamFile), params) << what;
        EXPECT_EQ(ReadFile(kUpgradeFile), version) << what;
        EXPECT_TRUE(Exists("/mnt/mtd/osd/logo/ch0.bmp")) << what;
        EXPECT_TRUE(Exists("/mnt/mtd/osd/msg/0/msg.bmp")) << what;
        const ST_WORK_PARAM_T now = Block(*store);
        EXPECT_STREQ(now.basic.NAME, "Renamed") << what;
        EXPECT_STREQ(now.basic.HARDVERSION, "HW-1") << what;
        EXPECT_TRUE(g_IsSameNetParam(now.net, before.net)) << what;
        for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
            EXPECT_TRUE(g_IsSameProgramParam(now.program[i], before.program[i])) << what;
            EXPECT_TRUE(g_IsSameOsdParam(now.osd[i].logo, before.osd[i].logo)) << what;
        }
    };

    ST_NET_PARAM_T net = before.net;
    strcpy(net.IP, "10.0.0.77");
    ST_PROGRAM_PARAM_T program = before.program[1];
    program.PORT = 20002;
    ST_PARAM_CHANGES_T changes = {};
    changes.count = 2;
    changes.change[0] = {ORV_MSG_SET_NET_PARAM, -1, &net};
    changes.change[1] = {ORV_MSG_SET_PROGRAM_PARAM, 1, &program};
    struct Case {
        const char* what;
        int id;
        void* data;
    };
    const Case cases[] = {
        {"hardware version", ORV_MSG_SAVE_HW_VERSION, const_cast<char*>("HW-2")},
        {"factory settings", ORV_MSG_SET_DEFAULT, nullptr},
        {"settings saved before they are sent", ORV_MSG_SAVE_PARAM, &changes},
    };
    for (const Case& c : cases) {
        int result = 0;
        {
            CNoFreeDescriptors exhausted;
            ASSERT_TRUE(exhausted.ok);
            store->OnMessage(c.id, c.data, &result);
        }
        EXPECT_EQ(result, -1) << c.what;
        unchanged(c.what);
        ST_BASIC_INFO_T basic = {};
        store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
        EXPECT_STREQ(basic.HARDVERSION, "HW-1") << c.what;
    }
    for (int tick = 0; tick < kRetryTicks; ++tick) {
        store->DelayTaskFunc(-1, 0);
    }
    std::string now = ReadFile(kParamFile);
    EXPECT_EQ(now.find("IP=\"10.0.0.77\""), std::string::npos);
    EXPECT_EQ(now.find("PORT=\"20002\""), std::string::npos);
    EXPECT_EQ(ReadFile(kUpgradeFile), version);

    // saved: the file holds the changes; the store takes them with the set
    // messages the sender then sends
    int result = -1;
    store->OnMessage(ORV_MSG_SAVE_PARAM, &changes, &result);
    EXPECT_EQ(result, 0);
    now = ReadFile(kParamFile);
    EXPECT_NE(now.find("IP=\"10.0.0.77\""), std::string::npos);
    EXPECT_NE(now.find("PORT=\"20002\""), std::string::npos);
    EXPECT_NE(now.find("NAME=\"Renamed\""), std::string::npos);
    EXPECT_STREQ(Block(*store).net.IP, before.net.IP);
    // a message the block has no setting for saves nothing
    changes.change[1] = {ORV_MSG_SET_ACCOUNT, -1, &before.account};
    store->OnMessage(ORV_MSG_SAVE_PARAM, &changes, &result);
    EXPECT_EQ(result, -1);

    store->OnMessage(ORV_MSG_SET_DEFAULT, nullptr, &result);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(Block(*store).basic.NAME, "VKD5460");
    EXPECT_FALSE(Exists("/mnt/mtd/osd/logo"));
    EXPECT_FALSE(Exists("/mnt/mtd/osd/msg"));
}

// A customer chosen while the customer file cannot be read: the store keeps
// the choice, and when its save finds the customer's entry, the customer's
// language comes with it, as it would have at once. A language set since
// wins.
TEST_F(ParamFiles, KeptCustomerChoiceBringsItsLanguage)
{
    auto store = NewStore();
    ASSERT_EQ(Block(*store).basic.LANGUAGE, 0);
    for (bool languageSetSince : {false, true}) {
        SCOPED_TRACE(languageSetSince ? "language set since" : "nothing set since");
        const char* code = languageSetSince ? "MVL" : "RB";
        int result = 0;
        {
            CNoFreeDescriptors exhausted;
            ASSERT_TRUE(exhausted.ok);
            store->OnMessage(ORV_MSG_SET_CUSTOMER, const_cast<char*>(code), &result);
        }
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(Block(*store).basic.CUST, code);
        if (languageSetSince) {
            s32 language = 1;
            store->OnMessage(ORV_MSG_SET_LANGUAGE, &language, nullptr);
        }
        const std::string saved = std::string("CUST=\"") + code + "\">";
        for (int tick = 0; tick < kRetryTicks && ReadFile(kCustomFile).find(saved) == std::string::npos; ++tick) {
            store->DelayTaskFunc(-1, 0);
        }
        EXPECT_NE(ReadFile(kCustomFile).find(saved), std::string::npos);
        EXPECT_EQ(Block(*store).basic.LANGUAGE, languageSetSince ? 1 : 2);
        EXPECT_EQ(m_context.language, languageSetSince ? 1 : 2);
    }
}

// Only an absent or damaged file is rebuilt from the defaults. One that is
// there but cannot be read now (no descriptor left, a folder in its place)
// still holds the unit's settings: the store runs on what it knows and
// writes nothing over it, at once or later.
TEST_F(ParamFiles, FileThatCannotBeReadIsNotReplaced)
{
    {
        auto store = NewStore();
        store->OnMessage(ORV_MSG_SET_DEVICE_NAME, const_cast<char*>("Hall"), nullptr);
        store->OnMessage(ORV_MSG_SET_CUSTOMER, const_cast<char*>("MVL"), nullptr);
        store->OnMessage(ORV_MSG_SAVE_HW_VERSION, const_cast<char*>("HW-5"), nullptr);
    }
    const std::string files[] = {kParamFile, kCustomFile, kUpgradeFile};
    std::map<std::string, std::string> stored;
    for (const std::string& file : files) {
        stored[file] = ReadFile(file);
    }
    auto unchanged = [&](const char* what) {
        for (const std::string& file : files) {
            EXPECT_EQ(ReadFile(file), stored[file]) << what << ": " << file;
        }
    };

    // the store reads its files every time the basic information is asked for
    {
        auto store = NewStore();
        ST_BASIC_INFO_T basic = {};
        {
            CNoFreeDescriptors exhausted;
            ASSERT_TRUE(exhausted.ok);
            store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
        }
        EXPECT_STREQ(basic.HARDVERSION, "HW-5");
        for (int tick = 0; tick < kRetryTicks; ++tick) {
            store->DelayTaskFunc(-1, 0);
        }
        unchanged("asked with no descriptor");
    }
    stored[kParamFile] = ReadFile(kParamFile);  // the stop saved the run time

    // a start with no descriptor: defaults in memory, the files left alone
    {
        std::unique_ptr<COrvparam> store;
        {
            CNoFreeDescriptors exhausted;
            ASSERT_TRUE(exhausted.ok);
            store = NewStore();
        }
        EXPECT_STREQ(Block(*store).basic.NAME, "VKD5460");
        ST_BASIC_INFO_T basic = {};
        store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
        EXPECT_STREQ(basic.HARDVERSION, "HW-5");  // readable again
        int result = 0;
        store->OnMessage(ORV_MSG_SAVE_PARAM, nullptr, &result);
        EXPECT_EQ(result, -1);
        for (int tick = 0; tick < kRetryTicks; ++tick) {
            store->DelayTaskFunc(-1, 0);
        }
    }
    unchanged("started with no descriptor");
    EXPECT_FALSE(Exists(std::string(kParamFile) + ".bad"));

    // a folder in the place of each file
    for (const std::string& file : files) {
        std::filesystem::rename(Host(file), Host(file + ".aside"));
        std::filesystem::create_directory(Host(file));
    }
    {
        auto store = NewStore();
        ST_BASIC_INFO_T basic = {};
        store->OnMessage(ORV_MSG_GET_BASIC_INFO, &basic, nullptr);
        EXPECT_STREQ(basic.CUST, "VELNA");
        EXPECT_STREQ(basic.HARDVERSION, "VDK5460_V4_0 2022_06_29");
    }
    for (const std::string& file : files) {
        EXPECT_TRUE(std::filesystem::is_directory(Host(file))) << file;
        EXPECT_FALSE(Exists(file + ".bad")) << file;
    }
}

TEST_F(ParamFiles, ClearPasswordOfAnOlderFileIsHashed)
{
    auto store = NewStore();
    store.reset();  // a stop writes the file: edit it after
    std::string text = ReadFile(kParamFile);
    std::string hash;
    MaskPassword(text, &hash);
    text.replace(text.find(hash), hash.size(), "old clear pw");
    WriteFile(kParamFile, text);

    store = NewStore();
    ST_WEB_ACCOUNT_T account = {};
    store->OnMessage(ORV_MSG_GET_ACCOUNT, &account, nullptr);
    EXPECT_TRUE(g_CheckPassword("old clear pw", account.PASSWD));
    const std::string saved = ReadFile(kParamFile);
    EXPECT_EQ(saved.find("old clear pw"), std::string::npos);
    MaskPassword(saved, &hash);
    EXPECT_STREQ(hash.c_str(), account.PASSWD);
    EXPECT_EQ(LogText().find("old clear pw"), std::string::npos);

    // The web's account setter may send the password in the clear.
    ST_WEB_ACCOUNT_T changed = {};
    strcpy(changed.USER, "admin");
    strcpy(changed.PASSWD, "n3w pass");
    store->OnMessage(ORV_MSG_SET_ACCOUNT, &changed, nullptr);
    store->OnMessage(ORV_MSG_GET_ACCOUNT, &account, nullptr);
    EXPECT_STREQ(account.USER, "admin");
    EXPECT_TRUE(g_CheckPassword("n3w pass", account.PASSWD));
}

}  // namespace
