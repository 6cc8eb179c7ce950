/*
 * Builds a throwaway board root under /tmp for each test, points the board-root lookup and the SDK
 * log at it, and seeds the application context with a fixed MAC, device id and factory account
 * before any store is made. Tests reach board files only through Host, ReadFile, WriteFile and
 * Exists, which all prefix m_root, and read what the store logged through LogText. The Golden
 * functions return the exact CR LF text a store must write on a fresh board. The web password
 * there is the placeholder "@HASH@" because the real hash is salted, and MaskPassword brings a
 * written file to that form before comparison. TearDown deletes the whole root, so no test sees
 * another's files.
 */
#include "param_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "boardroot.h"
#include "sdklog.h"

// Test identity shared by the fixture and the tests; the golden texts repeat the id and user
// literally, so changing one of these means changing those texts too.
const char kTestDeviceId[] = "ORV-TEST-0001";
const char kTestUser[] = "tuser";
// Never appears in a golden text: the store keeps only a salted hash of it, which MaskPassword
// hides.
const char kTestPassword[] = "t0p secret";

// Every line, the last included, gets its own CR LF, so {"a", "b"} gives "a\r\nb\r\n" and an empty
// list gives an empty string.
std::string CrLf(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

std::string GoldenWorkParam()
{
    // Channel 1's defaults are channel 0's with ports one higher (10002, 9002) and TSID, ONID,
    // NID, PROGRAM, PMT, VIDEO, AUDIO and LCN ten higher, e.g. PMT 32 becomes 42.
    return CrLf({
        "<MESSAGE>",
        "<BASIC NAME=\"VKD5460\" TYPE=\"136\" ID=\"ORV-TEST-0001\" RUNTIME=\"0\" LANGUAGE=\"0\" PSIDISABLE=\"0\"/>",
        "<WEB USER=\"tuser\" PASSWD=\"@HASH@\"/>",
        "<NET TYPE=\"1\" IP=\"192.168.1.10\" MASK=\"255.255.255.0\" GW=\"192.168.1.1\" MAC=\"\" MDNS=\"8.8.8.8\" "
        "SDNS=\"192.168.1.1\"/>",
        "<STREAMPROTOCOL HTTPPORT=\"8080\" RTSPPORT=\"8554\"/>",
        "<PROGRAM>",
        "<CH ID=\"0\" PROTOCOL=\"0\" IP=\"239.0.0.100\" PORT=\"10001\" ABPS=\"48\" SAMPLERATE=\"48000\" TSID=\"1\" "
        "ONID=\"1\" NID=\"1\" NETWORKNAME=\"Velna\" SERVICENAME=\"Velna-1\" SERVICEPROVIDER=\"Velna\" PROGRAM=\"1\" "
        "PMT=\"32\" VIDEO=\"33\" AUDIO=\"34\" LCN=\"1\" W=\"720\" H=\"576\">",
        "<SRT MODE=\"0\" IP=\"192.168.1.167\" PORT=\"9001\" DELAY=\"200\"/>",
        "</CH>",
        "<CH ID=\"1\" PROTOCOL=\"0\" IP=\"239.0.0.100\" PORT=\"10002\" ABPS=\"48\" SAMPLERATE=\"48000\" TSID=\"11\" "
        "ONID=\"11\" NID=\"11\" NETWORKNAME=\"Velna\" SERVICENAME=\"Velna-2\" SERVICEPROVIDER=\"Velna\" "
        "PROGRAM=\"11\" PMT=\"42\" VIDEO=\"43\" AUDIO=\"44\" LCN=\"11\" W=\"720\" H=\"576\">",
        "<SRT MODE=\"0\" IP=\"192.168.1.167\" PORT=\"9002\" DELAY=\"200\"/>",
        "</CH>",
        "</PROGRAM>",
        "<VENC>",
        "<RC CH=\"0\" ENC_TYPE=\"0\" FPS=\"60\" VBPS=\"4096\" GOP=\"15\" RC_MODE=\"0\" MIN_IPROP=\"1\" "
        "MAX_IPROP=\"20\" MAX_QP=\"44\" MIN_QP=\"5\" MAX_IQP=\"44\" MIN_IQP=\"5\" Q_LEVEL=\"1\"/>",
        "<RC CH=\"1\" ENC_TYPE=\"0\" FPS=\"60\" VBPS=\"4096\" GOP=\"15\" RC_MODE=\"0\" MIN_IPROP=\"1\" "
        "MAX_IPROP=\"20\" MAX_QP=\"44\" MIN_QP=\"5\" MAX_IQP=\"44\" MIN_IQP=\"5\" Q_LEVEL=\"1\"/>",
        "</VENC>",
        "<OSD>",
        "<CH ID=\"0\">",
        "<MSG ATTRIBUTE=\"1\" ENABLE=\"0\" X=\"0\" Y=\"0\" W=\"720\" H=\"30\" BGCOLOR=\"255\" FGCOLOR=\"16776960\" "
        "BGALPHA=\"80\" FGALPHA=\"100\" REFRESH=\"10\" FONTIDX=\"0\" DISPTIME=\"1440\" DISPINTERVAL=\"0\" INFO=\"\"/>",
        "<LOGO ATTRIBUTE=\"1\" ENABLE=\"0\" X=\"100\" Y=\"100\" W=\"76\" H=\"68\" BGCOLOR=\"16775930\" "
        "FGCOLOR=\"16776960\" BGALPHA=\"80\" FGALPHA=\"100\" REFRESH=\"10\" DISPTIME=\"1440\" DISPINTERVAL=\"0\" "
        "FILE=\"/mnt/mtd/osd/logo/ch0.bmp\"/>",
        "</CH>",
        "<CH ID=\"1\">",
        "<MSG ATTRIBUTE=\"1\" ENABLE=\"0\" X=\"0\" Y=\"0\" W=\"720\" H=\"30\" BGCOLOR=\"255\" FGCOLOR=\"16776960\" "
        "BGALPHA=\"80\" FGALPHA=\"100\" REFRESH=\"10\" FONTIDX=\"0\" DISPTIME=\"1440\" DISPINTERVAL=\"0\" INFO=\"\"/>",
        "<LOGO ATTRIBUTE=\"1\" ENABLE=\"0\" X=\"100\" Y=\"100\" W=\"76\" H=\"68\" BGCOLOR=\"16775930\" "
        "FGCOLOR=\"16776960\" BGALPHA=\"80\" FGALPHA=\"100\" REFRESH=\"10\" DISPTIME=\"1440\" DISPINTERVAL=\"0\" "
        "FILE=\"/mnt/mtd/osd/logo/ch1.bmp\"/>",
        "</CH>",
        "</OSD>",
        "</MESSAGE>",
    });
}

std::string GoldenCustom()
{
    // The root CUST names the customer in use; the first CUSTOMER row is what the store falls back
    // to for a code it finds nowhere.
    return CrLf({
        "<CUSTOMERS SERIALNUMBER=\"ORV-TEST-0001\" CUST=\"VELNA\">",
        "<CUSTOMER CUST=\"VELNA\" LOGO=\"VELNA\" DEVICENAME=\"VKD5460\" SERVICENAME=\"Velna\" LANGUAGE=\"0\"/>",
        "<CUSTOMER CUST=\"MVL\" LOGO=\"MVL\" DEVICENAME=\"MVL7730\" SERVICENAME=\"MVL\" LANGUAGE=\"0\"/>",
        "<CUSTOMER CUST=\"RB\" LOGO=\"RB\" DEVICENAME=\"MVL7730\" SERVICENAME=\"MVL\" LANGUAGE=\"2\"/>",
        "<CUSTOMER CUST=\"K7716204\" LOGO=\"TORMAQ\" DEVICENAME=\"NX-47\" SERVICENAME=\"NX-47\" LANGUAGE=\"0\"/>",
        "<CUSTOMER CUST=\"K7718204\" LOGO=\"LUDEX\" DEVICENAME=\"MVL7730\" SERVICENAME=\"MVL7730\" LANGUAGE=\"0\"/>",
        "</CUSTOMERS>",
    });
}

std::string GoldenUpgrade()
{
    return CrLf({
        "<UPGRADE>",
        "<SVER CMPMODE=\"1\"/>",
        "<HVER SILK=\"VDK5460_V4_0 2022_06_29\"/>",
        "</UPGRADE>",
    });
}

std::string MaskPassword(const std::string& text, std::string* hash)
{
    // Built once and reused; the group accepts an empty value, so PASSWD="" still matches and is
    // masked.
    static const std::regex passwd("PASSWD=\"([^\"]*)\"");
    std::smatch match;
    // The hash is only filled when asked for, and becomes empty when the text holds no PASSWD at
    // all.
    if (hash != nullptr) {
        *hash = std::regex_search(text, match, passwd) ? match[1].str() : std::string();
    }
    // Replaces every PASSWD attribute, not just the first, so a file holding two still compares
    // equal to one placeholder each.
    return std::regex_replace(text, passwd, "PASSWD=\"@HASH@\"");
}

void CParamFixture::SetUp()
{
    // mkdtemp rewrites the XXXXXX in place, so the pattern has to be a writable array; on failure
    // ASSERT_NE ends SetUp before m_root is set.
    char pattern[] = "/tmp/orvparam-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    // The directories the store writes into must exist before the first store is built.
    std::filesystem::create_directories(m_root + "/mnt/mtd");
    std::filesystem::create_directories(m_root + "/state");
    // Must come before any store exists so that every board path the store opens resolves under
    // this root.
    ASSERT_EQ(CBoardRoot::SetRoot(m_root), 0);

    const std::string conf = m_root + "/sdklog.conf";
    // One rule sends sdk messages from DEBUG up to sdk.log in the plain format, the level and then
    // the message, which is the form tests search for, such as "ERROR ... ignored".
    std::ofstream(conf) << "[formats]\nplain = \"%V %m%n\"\n[rules]\nsdk.DEBUG \"" << m_root << "/sdk.log\"; plain\n";
    ASSERT_EQ(SdkLogInit(conf.c_str()), 0);

    // The reset comes first so the MAC and device id written next are not wiped; the golden id
    // equals kTestDeviceId.
    g_ResetAppContext(&m_context);
    strcpy(m_context.macText, "00:60:70:00:00:00");
    strcpy(m_context.deviceId, kTestDeviceId);
    // Set on every SetUp because it is held by the class, not by a store: a test that clears it
    // would otherwise change the account of every later test.
    COrvparam::SetFactoryAccount(kTestUser, kTestPassword);
}

void CParamFixture::TearDown()
{
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code error;
    std::filesystem::remove_all(m_root, error);
}

std::string CParamFixture::Host(const std::string& boardPath) const
{
    // Plain concatenation, so a board path must start with '/', e.g. "/mnt/mtd/custom1.xml".
    return m_root + boardPath;
}

std::string CParamFixture::ReadFile(const std::string& boardPath) const
{
    // Binary mode keeps the CR LF pairs as written, so files can be compared with the CrLf golden
    // texts byte for byte.
    std::ifstream in(Host(boardPath), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void CParamFixture::WriteFile(const std::string& boardPath, const std::string& text) const
{
    // Creates the parent directories first, so tests can drop files deep under the root, such as
    // an overlay bitmap, without preparing them.
    std::filesystem::create_directories(std::filesystem::path(Host(boardPath)).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any store reads it.
    std::ofstream(Host(boardPath), std::ios::binary) << text;
}

bool CParamFixture::Exists(const std::string& boardPath) const
{
    return std::filesystem::exists(Host(boardPath));
}

std::string CParamFixture::LogText() const
{
    // Returns the whole log each time; tests note its size before an action and search only from
    // that offset.
    std::ifstream in(m_root + "/sdk.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::unique_ptr<COrvparam> CParamFixture::NewStore()
{
    // Every store shares m_context, so whatever a store writes there, such as the language, is
    // visible to the test through m_context.
    return std::make_unique<COrvparam>(&m_context);
}

ST_WORK_PARAM_T CParamFixture::Block(COrvparam& store)
{
    ST_WORK_PARAM_T block;
    // A copy of the store's current block, so later changes to the store do not alter what the
    // test holds.
    store.GetWorkParam(&block);
    return block;
}
