// Our Contact and the local addresses of a call: which user and host the Contact names, and which
// local interface a call towards a private or a public destination announces.
#include <string>
#include <vector>

#include "ZVSIPAccount.h"
#include "ZVSocketUtil.h"
#include "sipcall_fixture.h"

using namespace sipcall_test;

namespace {

// A call control whose account and manual address a test may set.
class ContactCC : public CZVSIPAPICC {
public:
    void SetAccount(ZVSIPAPI::zv_sip_user_reg_profile* account) { m_account = account; }
    void SetRemoteHost(const char* host) { SetRemoteSIP(host, 5060); }
};

class OwnContact : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        for (int i = 0; i < ZVGetLocalAddressCount(); i++)
            m_saved.emplace_back(ZVGetLocalAddress(i) ? ZVGetLocalAddress(i) : "");
    }
    void TearDown() override
    {
        std::vector<const char*> list;
        for (const std::string& a : m_saved)
            list.push_back(a.c_str());
        ZVSetLocalAddresses(list.data(), (int)list.size());
        CallFixture::TearDown();
    }
    std::string Stack() const { return "127.0.0.1:" + std::to_string(server->GetSIPPort()); }

private:
    std::vector<std::string> m_saved;
};

TEST_F(OwnContact, UserFromAccountThenFromThenChannel)
{
    struct Case {
        const char* accountUser;  // null: no account
        const char* from;
        const char* user;  // null: the channel form
    };
    const std::string longUser(600, 'u');
    const std::string longFrom = "<sip:" + longUser + "@example.com>";
    const Case cases[] = {
        {"alice", "<sip:bob@example.com>", "alice"},
        {"", "\"Bob\" <sip:bob@example.com:5070>", "bob"},
        {nullptr, "sip:carol@example.com", "carol"},
        {nullptr, "<sip:192.0.2.1:5070>", nullptr},
        {nullptr, "", nullptr},
        {nullptr, nullptr, nullptr},
        // A user the Contact cannot hold whole is not cut into another user.
        {nullptr, longFrom.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from ? c.from : "(null)");
        ContactCC call;
        ZVSIPAPI::zv_sip_user_reg_profile account;
        if (c.accountUser) {
            snprintf(account.userName, sizeof(account.userName), "%s", c.accountUser);
            snprintf(account.domain, sizeof(account.domain), "example.com");
            call.SetAccount(&account);
        }
        call.BuildContact(c.from);
        const std::string expected =
            c.user ? "<sip:" + std::string(c.user) + "@" + Stack() + ">" : "<sip:VUVUZUVAZA-CH0@" + Stack() + ">";
        EXPECT_EQ(call.GetOwnContact(), expected);
    }
}

TEST_F(OwnContact, ManualSIPAddressWinsForContactAndVia)
{
    ContactCC call;
    ASSERT_EQ(call.SetSIPRTPAddress("192.0.2.10:5099", "192.0.2.11:40000"), 1);
    call.BuildContact("<sip:dave@example.com>");
    EXPECT_STREQ(call.GetOwnContact(), "<sip:dave@192.0.2.10:5099>");
    call.ChooseLocalAddresses("198.51.100.1");
    EXPECT_STREQ(call.GetLocalSIPAddress(), "192.0.2.10");
    EXPECT_EQ(call.GetLocalSIPPort(), 5099);
    EXPECT_STREQ(call.GetLocalRTPAddress(), "192.0.2.11");
    EXPECT_EQ(call.GetLocalRTPPort(), 40000);
    EXPECT_STREQ(call.GetSDPConnectionAddress(), "192.0.2.11");
}

TEST_F(OwnContact, LocalAddressFacesThePrivateDestination)
{
    const char* list[] = {"203.0.113.7", "10.1.2.3", "192.168.7.5", "192.168.1.20"};
    ZVSetLocalAddresses(list, 4);
    struct Case {
        const char* remote;
        const char* local;  // null: the stack's own address
    };
    const Case cases[] = {
        {"192.168.1.99", "192.168.1.20"},
        {"10.9.9.9", "10.1.2.3"},
        {"198.51.100.1", nullptr},  // public: the stack's address
        {"172.20.0.1", nullptr},    // private, but no interface on that network
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        ContactCC call;
        call.ChooseLocalAddresses(c.remote);
        EXPECT_STREQ(call.GetLocalSIPAddress(), c.local ? c.local : "127.0.0.1");
        EXPECT_EQ(call.GetLocalSIPPort(), server->GetSIPPort());
        // The RTP address follows the SIP one; the SDP names the configured public RTP address.
        EXPECT_STREQ(call.GetLocalRTPAddress(), c.local ? c.local : "127.0.0.1");
        EXPECT_NE(call.GetLocalRTPPort(), 0);
        EXPECT_STREQ(call.GetSDPConnectionAddress(), "127.0.0.1");
    }
}

}  // namespace
