// The call history and the contacts in the registry: what a save writes, what a later load finds,
// and what bad or missing values and a store that could not be read leave.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quorvel_env_fixture.h"

namespace qenvtest {
namespace {

// A call ended on channel 0 of env: dialled (outgoing) or offered, then idle.
void EndCall(CQuorvelEnv& e, int n, bool outgoing)
{
    const std::string caller = "sip:caller" + std::to_string(n) + "@h";
    const std::string callee = "sip:callee" + std::to_string(n) + "@h";
    if (outgoing)
        e.On_RecvDialing(0, caller.c_str(), callee.c_str());
    else
        e.On_RecvOffered(0, caller.c_str(), callee.c_str(), "", "", "", 0);
    e.On_RecvIdle(0, 16, "Normal");
}

std::string Describe(const CQuorvelCallLog& c)
{
    return std::string(c.caller) + "|" + c.callee + "|" + std::to_string(c.direction) + "|" +
           std::to_string(c.startTime) + "|" + std::to_string(c.endTime);
}

std::vector<std::string> Describe(const std::vector<CQuorvelCallLog>& list)
{
    std::vector<std::string> out;
    for (const CQuorvelCallLog& c : list)
        out.push_back(Describe(c));
    return out;
}

class QuorvelEnvStorage : public QuorvelEnvTest {
protected:
    std::string Get(const std::string& subKey, const std::string& name)
    {
        CZVRegStore store;
        std::string text;
        if (!store.Open(path) || !store.GetString(AppRegistryKeyPath(subKey.c_str()), name, &text))
            return "(missing)";
        return text;
    }
};

// The 81st call pushes the oldest out; a new environment over the same store reads them back.
TEST_F(QuorvelEnvStorage, HistoryKeepsTheLast80NewestFirstAcrossARestart)
{
    Start();
    for (int i = 0; i < 81; i++)
        EndCall(*env, i, i % 2 == 1);
    std::vector<CQuorvelCallLog> history = env->GetCallHistory();
    ASSERT_EQ(history.size(), 80u);
    EXPECT_STREQ(history[0].caller, "sip:caller80@h");
    EXPECT_EQ(history[0].direction, 0);
    EXPECT_STREQ(history[1].caller, "sip:caller79@h");
    EXPECT_EQ(history[1].direction, 1);
    EXPECT_STREQ(history[79].caller, "sip:caller1@h");
    const std::vector<std::string> before = Describe(history);
    StopEnv();
    EXPECT_EQ(Get("CallLogs", "CallLog79_Caller"), "sip:caller1@h");
    EXPECT_EQ(Get("CallLogs", "CallLog80_Caller"), "(missing)");
    EXPECT_EQ(Get("CallLogs", "CallLog1_Originate"), "1");

    Start();
    EXPECT_EQ(Describe(env->GetCallHistory()), before);
    EndCall(*env, 81, true);
    history = env->GetCallHistory();
    ASSERT_EQ(history.size(), 80u);
    EXPECT_STREQ(history[0].caller, "sip:caller81@h");
    EXPECT_STREQ(history[79].caller, "sip:caller2@h");
}

// Times past 2038 are written in full and read back; garbage, out-of-range and gaps are not fatal.
TEST_F(QuorvelEnvStorage, HistoryTimesAndBadValues)
{
    const char* k = "CallLogs";
    Put("CallLog0_Caller", "sip:y2040@h", k);
    Put("CallLog0_Callee", "sip:b@h", k);
    Put("CallLog0_StartTime", "2208988800", k);
    Put("CallLog0_EndTime", "2208988865", k);
    Put("CallLog0_Originate", "7", k);
    Put("CallLog2_Caller", std::string(400, 'c'), k);
    Put("CallLog2_StartTime", "12abc", k);
    Put("CallLog2_EndTime", "99999999999999999999999", k);
    Put("CallLog2_Originate", "no", k);
    Put("CallLog3_Caller", "sip:old@h", k);
    Put("CallLog3_StartTime", "-5", k);
    Put("CallLog3_EndTime", "1700000000", k);
    Put("CallLog80_Caller", "sip:beyond@h", k);
    Put("CallLog5_Callee", "sip:no-caller@h", k);

    CQuorvelEnv e;
    e.LoadCallLogs();
    const std::vector<CQuorvelCallLog> h = e.GetCallHistory();
    EXPECT_EQ(Describe(h), (std::vector<std::string>{
                               "sip:y2040@h|sip:b@h|1|2208988800|2208988865",
                               std::string(254, 'c') + "||0|0|0",
                               "sip:old@h||0|0|1700000000",
                           }));
    // Saved as read, and the gaps stay where they were.
    e.SaveCallLogs();
    EXPECT_EQ(Get(k, "CallLog0_StartTime"), "2208988800");
    EXPECT_EQ(Get(k, "CallLog0_EndTime"), "2208988865");
    EXPECT_EQ(Get(k, "CallLog0_Originate"), "1");
    EXPECT_EQ(Get(k, "CallLog1_Caller"), "(missing)");
    EXPECT_EQ(Get(k, "CallLog2_Caller"), std::string(254, 'c'));
    EXPECT_EQ(Get(k, "CallLog3_StartTime"), "0");
    // Values nothing was loaded from are gone with the rewrite.
    EXPECT_EQ(Get(k, "CallLog80_Caller"), "(missing)");
    EXPECT_EQ(Get(k, "CallLog5_Callee"), "(missing)");
}

CQuorvelContact MakeContact(const std::string& tag)
{
    CQuorvelContact c;
    auto fill = [&](char* field, size_t size, char letter) {
        // Each field full to its size: the last character tells the fields apart.
        std::string text = tag + std::string(size - 1 - tag.size(), letter);
        ZVStrCopyN(field, size, text.c_str());
    };
    fill(c.name, sizeof c.name, 'n');
    fill(c.sipAddr, sizeof c.sipAddr, 's');
    fill(c.postAddr, sizeof c.postAddr, 'p');
    fill(c.fax, sizeof c.fax, 'f');
    fill(c.phone, sizeof c.phone, 'h');
    fill(c.email, sizeof c.email, 'e');
    fill(c.note, sizeof c.note, 'o');
    return c;
}

bool Same(const CQuorvelContact& a, const CQuorvelContact& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(QuorvelEnvStorage, ContactsRoundTripAtTheirSizesAndDeletedOnesGo)
{
    CQuorvelEnv e;
    e.LoadContacts();
    ASSERT_TRUE(e.ContactsLoaded());
    EXPECT_TRUE(e.GetContacts().empty());
    const std::vector<CQuorvelContact> three = {MakeContact("a"), MakeContact("b"), MakeContact("c")};
    e.SetContacts(three);
    e.SaveContacts();
    // Saving keeps the list: the history dialog saves while the panel goes on.
    EXPECT_EQ(e.GetContacts().size(), 3u);
    EXPECT_EQ(Get("Contacts", "Count"), "3");

    CQuorvelEnv second;
    second.LoadContacts();
    std::vector<CQuorvelContact> loaded = second.GetContacts();
    ASSERT_EQ(loaded.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(Same(loaded[i], three[i])) << i;

    loaded.erase(loaded.begin() + 1);
    second.SetContacts(loaded);
    second.SaveContacts();
    EXPECT_EQ(Get("Contacts", "Count"), "2");
    EXPECT_EQ(Get("Contacts", "Contact1_Name"), three[2].name);
    EXPECT_EQ(Get("Contacts", "Contact2_Name"), "(missing)");
    EXPECT_EQ(Get("Contacts", "Contact2_Note"), "(missing)");
}

TEST_F(QuorvelEnvStorage, ContactValuesTooLongOrMissingAreEmpty)
{
    Put("Count", "2", "Contacts");
    Put("Contact0_Name", std::string(80, 'x'), "Contacts");
    Put("Contact0_Phone", "+41 44 000 00 00", "Contacts");
    Put("Contact1_Note", std::string(511, 'n'), "Contacts");
    CQuorvelEnv e;
    e.LoadContacts();
    const std::vector<CQuorvelContact> c = e.GetContacts();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_STREQ(c[0].name, "");
    EXPECT_STREQ(c[0].phone, "+41 44 000 00 00");
    EXPECT_STREQ(c[1].note, std::string(511, 'n').c_str());
    EXPECT_STREQ(c[1].name, "");
}

TEST_F(QuorvelEnvStorage, ContactCountIsBounded)
{
    const struct {
        const char* count;
        size_t expected;
    } cases[] = {{"2000000000", 10000}, {"-3", 0}, {"lots", 0}, {"99999999999999999999", 0}, {"10000", 10000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Put("Count", c.count, "Contacts");
        Put("Contact0_Name", "first", "Contacts");
        CQuorvelEnv e;
        e.LoadContacts();
        const std::vector<CQuorvelContact> list = e.GetContacts();
        ASSERT_EQ(list.size(), c.expected);
        if (!list.empty()) {
            EXPECT_STREQ(list[0].name, "first");
        }
    }
}

// A store that could not be read at start is not written over at shutdown: the contacts stay as
// they were, and the calls of the run go in front of the stored ones.
TEST_F(QuorvelEnvStorage, FailedLoadLeavesTheStoredListsWhole)
{
    Put("Count", "1", "Contacts");
    Put("Contact0_Name", "kept", "Contacts");
    Put("CallLog0_Caller", "sip:stored0@h", "CallLogs");
    Put("CallLog1_Caller", "sip:stored1@h", "CallLogs");
    Make();
    // A folder where the store's file should be: it cannot be opened while the engine starts.
    setenv("QUORVEL_REGISTRY", folder.c_str(), 1);
    EXPECT_TRUE(env->Init()) << env->GetInitError();
    setenv("QUORVEL_REGISTRY", path.c_str(), 1);
    EXPECT_FALSE(env->ContactsLoaded());
    EXPECT_TRUE(env->GetContacts().empty());
    EXPECT_TRUE(env->GetCallHistory().empty());
    env->SetContacts({MakeContact("new")});
    EndCall(*env, 7, true);
    StopEnv();
    EXPECT_EQ(Get("Contacts", "Count"), "1");
    EXPECT_EQ(Get("Contacts", "Contact0_Name"), "kept");
    EXPECT_EQ(Get("CallLogs", "CallLog0_Caller"), "sip:caller7@h");
    EXPECT_EQ(Get("CallLogs", "CallLog1_Caller"), "sip:stored0@h");
    EXPECT_EQ(Get("CallLogs", "CallLog2_Caller"), "sip:stored1@h");
}

// A save that fails part way keeps nothing of itself; a second Shutdown saves nothing more.
TEST_F(QuorvelEnvStorage, FailedSaveKeepsTheStoredListsAndShutdownSavesOnce)
{
    Start();
    env->SetContacts({MakeContact("a"), MakeContact("b")});
    EndCall(*env, 1, false);
    env->Shutdown();
    EXPECT_EQ(Get("Contacts", "Count"), "2");
    EXPECT_TRUE(env->Shutdown());
    EXPECT_EQ(Get("Contacts", "Count"), "2");
    EXPECT_EQ(Get("CallLogs", "CallLog0_Caller"), "sip:caller1@h");
    StopEnv();

    Start();
    std::vector<CQuorvelContact> contacts = env->GetContacts();
    ASSERT_EQ(contacts.size(), 2u);
    contacts.pop_back();
    env->SetContacts(contacts);
    EndCall(*env, 2, false);
    ASSERT_TRUE(ZVInjectTrigger(path, "CREATE TRIGGER injected BEFORE INSERT ON reg_values WHEN NEW.name IN "
                                      "('Contact0_Note', 'CallLog1_Originate') BEGIN SELECT RAISE(ABORT, 'x'); END;"));
    StopEnv();
    EXPECT_EQ(Get("Contacts", "Count"), "2");
    EXPECT_EQ(Get("Contacts", "Contact1_Name"), MakeContact("b").name);
    EXPECT_EQ(Get("CallLogs", "CallLog0_Caller"), "sip:caller1@h");
    EXPECT_EQ(Get("CallLogs", "CallLog1_Caller"), "(missing)");
}

// A second start over the same store begins with what the first one left: settings, history and
// contacts.
TEST_F(QuorvelEnvStorage, SecondEnvironmentStartsWithTheFirstOnesState)
{
    Put("UserName", "alice");
    Put("LocalRTPPort", "3000");
    Start();
    EndCall(*env, 1, true);
    env->SetContacts({MakeContact("x"), MakeContact("y")});
    const std::vector<std::string> history = Describe(env->GetCallHistory());
    StopEnv();
    SetCfg("zvsrv.sip.reg1.username", "");
    SetCfg("zvsrv.sip.rtpstartrange", "");

    Start();
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.username"), "alice");
    EXPECT_EQ(env->GetLocalRTPPort(), "3000");
    EXPECT_EQ(Describe(env->GetCallHistory()), history);
    const std::vector<CQuorvelContact> contacts = env->GetContacts();
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_TRUE(Same(contacts[1], MakeContact("y")));
}

}  // namespace
}  // namespace qenvtest
