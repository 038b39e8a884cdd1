// The call history and phone book: rows from the stored history (parties without name lookups,
// local times across daylight-saving time, durations), the contact operations with their editor,
// saving when the dialog closes after a change, and dialling on the free line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "DlgCallHistory.h"
#include "QuorvelEnv.h"
#include "Registry.h"
#include "ZVAddress.h"
#include "control_test_util.h"

namespace {

std::atomic<int> g_lookups{0};
bool CountingResolver(const char*, uint32_t* address)
{
    ++g_lookups;
    if (address)
        *address = 0x0100007f;
    return true;
}

struct FakePanel : IDlgCallHistoryPanel {
    bool running = true;
    int states[2] = {ZV_APICH_IDLE, ZV_APICH_IDLE};
    std::vector<std::string> dialled;
    bool EngineRunning() override { return running; }
    int LineState(int line) override { return states[line]; }
    void Dial(int line, const char* address) override { dialled.push_back(std::to_string(line) + " " + address); }
};

// Answers the editor: records what it was shown, then sets the fields and says OK (or Cancel).
struct Editor {
    bool ok = true;
    CDlgEditContact shown;
    std::function<void(CDlgEditContact*)> fill;
    static bool Run(void* context, CDlgEditContact* editor)
    {
        auto* self = static_cast<Editor*>(context);
        self->shown = *editor;
        if (self->fill)
            self->fill(editor);
        return self->ok && editor->OnOK(nullptr);
    }
};

class DlgCallHistoryTest : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        const char* tz = getenv("TZ");
        hadTZ = tz != nullptr;
        if (tz)
            oldTZ = tz;
    }
    void TearDown() override
    {
        if (hadTZ)
            setenv("TZ", oldTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        ZVTempRegistry::TearDown();
    }
    // One store for the test's writes: opening it per value makes 400 values take seconds.
    void Put(const std::string& subKey, const std::string& name, const std::string& text)
    {
        if (!writer.IsOpen())
            ASSERT_TRUE(writer.Open(path));
        ASSERT_TRUE(writer.SetString(AppRegistryKeyPath(subKey.c_str()), name, text));
    }
    std::string Get(const std::string& subKey, const std::string& name)
    {
        CZVRegStore store;
        std::string text = "(none)";
        if (store.Open(path))
            store.GetString(AppRegistryKeyPath(subKey.c_str()), name, &text);
        return text;
    }
    void PutCall(int i, const std::string& caller, const std::string& callee, int64_t start, int64_t end, bool out)
    {
        const std::string p = "CallLog" + std::to_string(i) + "_";
        Put("CallLogs", p + "Caller", caller);
        Put("CallLogs", p + "Callee", callee);
        Put("CallLogs", p + "StartTime", std::to_string(start));
        Put("CallLogs", p + "EndTime", std::to_string(end));
        Put("CallLogs", p + "Originate", out ? "1" : "0");
    }
    void PutContact(int i, const std::string& name, const std::string& sip)
    {
        const std::string p = "Contact" + std::to_string(i) + "_";
        Put("Contacts", p + "Name", name);
        Put("Contacts", p + "SIPAddr", sip);
        Put("Contacts", p + "Email", name + "@mail.test");
        Put("Contacts", p + "Phone", "555-" + name);
        Put("Contacts", p + "Fax", "fax-" + name);
    }
    // The panel's command, the dialog driven by steps.
    void Run(const std::function<void(CDlgCallHistory&)>& steps) { QuorvelRunCallHistory(&env, &panel, steps); }
    void Load()
    {
        env.LoadCallLogs();
        env.LoadContacts();
        ASSERT_TRUE(env.ContactsLoaded());
    }
    CZVRegStore writer;
    CQuorvelEnv env;
    FakePanel panel;
    Editor editor;
    bool hadTZ = false;
    std::string oldTZ;
};

TEST_F(DlgCallHistoryTest, EightyCallsFillEightyRowsWithoutNameLookups)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    const int64_t base = 1780000000;  // 2026-05-28 20:26:40 UTC
    ASSERT_TRUE(writer.Open(path));
    CZVRegBatch batch(writer);
    for (int i = 0; i < 80; i++) {
        // Bare names of more than six characters would be looked up by the address parser.
        const std::string caller = i % 2 ? "sip:caller" + std::to_string(i) + "@h" : "longname" + std::to_string(i);
        PutCall(i, caller, "\"Bob\" <sip:callee" + std::to_string(i) + "@10.0.0.1:5070;transport=udp>", base - i,
                base - i + (i == 0 ? 0 : i), i % 2 == 1);
    }
    PutCall(79, "sip:late@h", "sip:early@h", base, base - 30, false);  // end before start
    ASSERT_TRUE(batch.Commit());
    Load();
    const ZVHostResolver old = ZVSetHostResolver(&CountingResolver);
    g_lookups = 0;
    std::vector<CDlgCallHistory::Row> rows;
    Run([&](CDlgCallHistory& d) { rows = d.CallRows(); });
    ZVSetHostResolver(old);
    EXPECT_EQ(g_lookups.load(), 0);
    ASSERT_EQ(rows.size(), 80u);
    EXPECT_EQ(rows[0], (CDlgCallHistory::Row{"longname0", "callee0", "2026-05-28 20:26:40", "00:00:00"}));
    EXPECT_EQ(rows[5], (CDlgCallHistory::Row{"caller5", "callee5", "2026-05-28 20:26:35", "00:00:05"}));
    EXPECT_EQ(rows[79][3], "00:00:00");

    const struct {
        const char* address;
        const char* user;
    } users[] = {
        {"sip:bob@host.test", "bob"},     {"\"Ann\" <sip:ann@10.0.0.2>", "ann"}, {"<sip:10.0.0.9:5070>", ""},
        {"sip:alice", "alice"},           {"some.long.host.name", "some.long.host.name"},
        {"sip:@host.test", ""},           {"", ""},
    };
    g_lookups = 0;
    ZVSetHostResolver(&CountingResolver);
    for (const auto& u : users)
        EXPECT_EQ(DlgHistoryUser(u.address), u.user) << u.address;
    ZVSetHostResolver(old);
    EXPECT_EQ(g_lookups.load(), 0);
}

TEST_F(DlgCallHistoryTest, TimeColumnAcrossDaylightSavingTime)
{
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    auto utc = [](int y, int mo, int d, int h, int mi) {
        struct tm t {};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        return (int64_t)timegm(&t);
    };
    // 00:30 on a summer day: an hour taken off before the split gives the day before, 23:30.
    EXPECT_EQ(DlgHistoryTime(utc(2026, 7, 14, 22, 30)), "2026-07-14 23:30:00");
    EXPECT_EQ(DlgHistoryTime(utc(2026, 7, 15, 10, 0)), "2026-07-15 11:00:00");
    // Winter: local time as it is.
    EXPECT_EQ(DlgHistoryTime(utc(2026, 1, 14, 23, 30)), "2026-01-15 00:30:00");
    // New Year's first half hour in winter stays on its day.
    EXPECT_EQ(DlgHistoryTime(utc(2025, 12, 31, 23, 15)), "2026-01-01 00:15:00");
}

TEST_F(DlgCallHistoryTest, ContactsAreEditedAndSavedWhenTheDialogCloses)
{
    PutContact(0, "ann", "sip:ann@h");
    PutContact(1, "bob", "sip:bob@h");
    Put("Contacts", "Count", "2");
    Load();
    Run([&](CDlgCallHistory& d) {
        d.SetEditor(&Editor::Run, &editor);
        ASSERT_EQ(d.ContactRows().size(), 2u);
        EXPECT_EQ(d.ContactRows()[1], (CDlgCallHistory::Row{"bob", "sip:bob@h", "bob@mail.test", "555-bob"}));

        d.OnEdit();  // no selection: nothing
        EXPECT_FALSE(d.Changed());
        d.SelectContact(1);
        editor.fill = [](CDlgEditContact* e) { e->phone = "555-0000"; };
        d.OnEdit();
        // The editor showed the stored fax and email each in its own field.
        EXPECT_EQ(editor.shown.fax, "fax-bob");
        EXPECT_EQ(editor.shown.email, "bob@mail.test");
        EXPECT_EQ(std::string(d.Contacts()[1].fax), "fax-bob");
        EXPECT_EQ(std::string(d.Contacts()[1].email), "bob@mail.test");
        EXPECT_EQ(d.ContactRows()[1][3], "555-0000");

        std::string e100;
        for (int i = 0; i < 100; i++)
            e100 += "\xC3\xA9";
        editor.fill = [&](CDlgEditContact* e) {
            e->name = e100;
            e->sipAddr = "sip:carl@h";
        };
        d.OnAdd();
        ASSERT_EQ(d.Contacts().size(), 3u);
        EXPECT_EQ(std::string(d.Contacts()[2].name), e100.substr(0, 78));  // 39 characters in 79 bytes

        editor.ok = false;
        d.OnAdd();  // Cancel adds nothing
        EXPECT_EQ(d.Contacts().size(), 3u);
        editor.ok = true;
        editor.fill = [](CDlgEditContact* e) { e->sipAddr = "sip:x@h|Make CH 1"; };
        d.OnAdd();  // the editor refuses the address and stays open: nothing added
        EXPECT_EQ(d.Contacts().size(), 3u);

        d.SelectContact(0);
        d.OnDelete();
        ASSERT_EQ(d.ContactRows().size(), 2u);
        EXPECT_EQ(d.ContactRows()[0][0], "bob");
        // Not yet saved: the store holds the two of the start.
        EXPECT_EQ(Get("Contacts", "Count"), "2");
        EXPECT_EQ(Get("Contacts", "Contact0_Name"), "ann");
    });
    EXPECT_EQ(Get("Contacts", "Count"), "2");
    EXPECT_EQ(Get("Contacts", "Contact0_Name"), "bob");
    EXPECT_EQ(Get("Contacts", "Contact0_Phone"), "555-0000");
    EXPECT_EQ(Get("Contacts", "Contact1_SIPAddr"), "sip:carl@h");
    // The environment keeps its list, which its shutdown saves again unchanged.
    EXPECT_EQ(env.GetContacts().size(), 2u);

    // A dialog closed without a change writes nothing.
    const std::string before = ZVDumpStore(path);
    Run([](CDlgCallHistory& d) { d.SelectContact(0); });
    EXPECT_EQ(ZVDumpStore(path), before);
}

TEST_F(DlgCallHistoryTest, OperationsNeedTheEngineAndASelection)
{
    PutContact(0, "ann", "sip:ann@h");
    Put("Contacts", "Count", "1");
    PutCall(0, "sip:in@h", "sip:me@h", 100, 100, false);
    Load();
    panel.running = false;
    Run([&](CDlgCallHistory& d) {
        d.SetEditor(&Editor::Run, &editor);
        EXPECT_EQ(d.CallRows().size(), 1u);
        d.SelectContact(0);
        d.OnAdd();
        d.OnDelete();
        d.OnCallDoubleClick(0);
        EXPECT_FALSE(d.OnDial());
        EXPECT_EQ(d.Contacts().size(), 1u);
    });
    EXPECT_TRUE(panel.dialled.empty());

    // Without an environment: empty lists, buttons that do nothing.
    panel.running = true;
    QuorvelRunCallHistory(nullptr, &panel, [](CDlgCallHistory& none) {
        EXPECT_TRUE(none.CallRows().empty());
        EXPECT_TRUE(none.ContactRows().empty());
        none.SelectContact(0);
        none.OnDelete();
        EXPECT_FALSE(none.OnDial());
    });
    EXPECT_TRUE(panel.dialled.empty());
}

TEST_F(DlgCallHistoryTest, CallDoubleClickOffersTheRemotePartyAsANewContact)
{
    PutCall(0, "sip:me@h", "sip:them@h", 100, 160, true);
    PutCall(1, "sip:caller@h", "sip:me@h", 50, 50, false);
    Load();
    Run([&](CDlgCallHistory& d) {
        d.SetEditor(&Editor::Run, &editor);
        d.OnCallDoubleClick(0);
        EXPECT_EQ(editor.shown.sipAddr, "sip:them@h");
        d.OnCallDoubleClick(1);
        EXPECT_EQ(editor.shown.sipAddr, "sip:caller@h");
        ASSERT_EQ(d.Contacts().size(), 2u);
        EXPECT_EQ(std::string(d.Contacts()[1].sipAddr), "sip:caller@h");
        d.OnCallDoubleClick(5);  // no such row
        EXPECT_EQ(d.Contacts().size(), 2u);
    });
    EXPECT_EQ(Get("Contacts", "Contact1_SIPAddr"), "sip:caller@h");
}

TEST_F(DlgCallHistoryTest, DialUsesTheFreeLineAndClosesTheDialog)
{
    PutContact(0, "ann", "Ann <sip:ann@h>");
    PutContact(1, "bob", "sip:bob@h");
    Put("Contacts", "Count", "2");
    Load();
    Run([](CDlgCallHistory& d) {
        EXPECT_FALSE(d.OnDial());  // no selection
        d.SelectContact(0);
        EXPECT_TRUE(d.OnDial());
    });
    panel.states[0] = ZV_APICH_CONNECTED;
    Run([](CDlgCallHistory& d) { EXPECT_TRUE(d.OnContactDoubleClick(1)); });
    // The engine stopped while the dialog was open: nothing is dialled.
    Run([&](CDlgCallHistory& d) {
        EXPECT_TRUE(d.OnContactDoubleClick(1));
        panel.running = false;
    });
    panel.running = true;
    EXPECT_EQ(panel.dialled, (std::vector<std::string>{"0 Ann <sip:ann@h>", "1 sip:bob@h"}));

    // A stored address that would end the command line is not dialled.
    CQuorvelContact bad;
    snprintf(bad.sipAddr, sizeof bad.sipAddr, "sip:a@h\r\nHangUp CH 0");
    env.SetContacts({bad});
    Run([](CDlgCallHistory& d) { EXPECT_FALSE(d.OnContactDoubleClick(0)); });
    EXPECT_EQ(panel.dialled.size(), 2u);
}

}  // namespace
