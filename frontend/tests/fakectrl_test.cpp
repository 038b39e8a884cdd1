// The fake control as the program meets it: registered by quorvel-regsvr in a temporary store,
// created by ProgID, driven by Invoke (each call in its file) and firing events into the advised
// sink on request.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "OndrelPhoneHost.h"
#include "fakectrl_fixture.h"
#include "zvcomcreate.h"

namespace {

class FakeControl : public ZVFakeControlTest {};

TEST_F(FakeControl, CreatedByProgIdRecordsEveryCall)
{
    CPhoneHost host;
    ASSERT_EQ(host.Create(ZV_PHONE_PROGID, nullptr), S_OK);
    int parent = 0;
    EXPECT_EQ(host.Activate(&parent, RECT{0, 0, 187, 300}), S_OK);
    EXPECT_EQ(PhoneInvokeLong(host.Dispatch(), ZV_DISPID_MUTEMICROPHONE, -1), S_OK);
    CZVVariant args[2] = {CZVVariant("zvsrv.sip.user"), CZVVariant("door")};
    EXPECT_EQ(PhoneInvoke(host.Dispatch(), ZV_DISPID_SETCONFIGVALUE, args, 2), S_OK);
    EXPECT_EQ(PhoneInvoke(host.Dispatch(), ZV_DISPID_STOP), S_OK);
    // A call of the wrong shape is refused, and the file says so.
    EXPECT_NE(PhoneInvoke(host.Dispatch(), ZV_DISPID_STOP, args, 1), S_OK);
    host.Close();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"0 Create", "0 InPlaceActivate 187x300", "16 MuteMicrophone -1",
                                                 "1 SetConfigValue \"zvsrv.sip.user\" \"door\"", "18 Stop",
                                                 "18 refused 2147614734", "0 InPlaceDeactivate", "0 Destroy"}));
}

TEST_F(FakeControl, UnregisteredProgIdFailsCleanly)
{
    std::string cmd = std::string(ZV_QUORVEL_REGSVR) + " -u " + ZV_FAKECTRL_LIBRARY + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    CPhoneHost host;
    EXPECT_EQ(host.Create(ZV_PHONE_PROGID, nullptr), CO_E_CLASSSTRING);
    EXPECT_EQ(host.Dispatch(), nullptr);
    EXPECT_EQ(PhoneInvoke(host.Dispatch(), ZV_DISPID_STOP), E_POINTER);
}

// Events come on the control's own thread; ThreadSanitizer runs this one too.
class FakeControlThreaded : public FakeControl {};

TEST_F(FakeControlThreaded, EventsReachTheSinkWithTheirArguments)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<ZVPhoneEvent> got;
    CPhoneHost host;
    ASSERT_EQ(host.Create(ZV_PHONE_PROGID,
                          [&](const ZVPhoneEvent& e) {
                              std::lock_guard<std::mutex> lock(m);
                              got.push_back(e);
                              cv.notify_all();
                          }),
              S_OK);
    Request("9 1\n1 0 door@example _ x y 10.0.0.9 5060\n");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= 2; }));
    }
    EXPECT_EQ(got[0].dispid, ZV_DISPID_ONPHONEREADY);
    EXPECT_EQ(got[0].Long(0), 1);
    EXPECT_EQ(got[1].dispid, ZV_DISPID_ONCALLOFFERED);
    ASSERT_EQ(got[1].Count(), 7u);
    EXPECT_EQ(got[1].Long(0), 0);
    EXPECT_EQ(got[1].Text(1), "door@example");
    EXPECT_EQ(got[1].Text(2), "");
    EXPECT_EQ(got[1].Text(5), "10.0.0.9");
    EXPECT_EQ(got[1].Long(6), 5060);
    // Mismatched reads give nothing rather than garbage.
    EXPECT_EQ(got[1].Long(1), 0);
    EXPECT_EQ(got[1].Text(0), "");
    EXPECT_EQ(got[1].Text(9), "");
    // Once both firings are over, this host holds the last reference.
    auto fired = [&] {
        std::vector<std::string> c = Calls();
        return std::count(c.begin(), c.end(), "0 Fired 1") == 2;
    };
    for (int i = 0; i < 1000 && !fired(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fired());
    host.Close();
    // Closing ends the control and with it the thread that fires.
    EXPECT_EQ(Calls().back(), "0 Destroy");
}

}  // namespace
