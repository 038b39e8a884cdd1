// Hold and resume with baresip on loopback, each side in turn on one call: we
// hold it (our sendonly offer answered recvonly) and take it off hold, then it
// holds us by its control socket and resumes; our sub-states and Holding
// reports follow each step.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"

using namespace callpeer_test;

namespace {

const char *const kBaresip = "/usr/bin/baresip";

class HoldBaresip : public CallPeerFixture {
protected:
  void SetUp() override {
    if (!HaveProgram(kBaresip))
      GTEST_SKIP() << "baresip is not installed";
    CallPeerFixture::SetUp();
  }
  std::string Logs() {
    return "\nlines:\n" + lines.All() + "\nbaresip:\n" +
           ReadFile(dir.File("baresip.log")) + "\ncontrol:\n" + events.Text() +
           EngineLog();
  }
  bool WaitSubState(int subState, int ms = 15000) {
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (Call(0)->GetSubState() != subState) {
      if (ZVMonotonicMs() > end)
        return false;
      ZVSleep(10);
    }
    return true;
  }
  int Hold() {
    ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
    return Call(0)->Hold();
  }

  CTempDir dir;
  CPeerProcess baresip;
  CControlListener events;
};

TEST_F(HoldBaresip, EachSideHoldsAndResumes) {
  ASSERT_NO_FATAL_FAILURE(StartPhone(30.0));
  ASSERT_TRUE(
      WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, 30.0)));
  ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
  const uint16_t bareSip = FreeUdpPort(), bareRtp = FreeEvenUdpRun(4),
                 control = FreeTcpPort();
  ASSERT_TRUE(bareRtp && control);
  ASSERT_TRUE(WriteFile(dir.File("config"),
                        BaresipConfig(bareSip, bareRtp, control,
                                      dir.File("tone.wav"), dir.File("snd"))));
  ASSERT_TRUE(
      WriteFile(dir.File("accounts"),
                "<sip:peer@127.0.0.1>;regint=0;audio_codecs=PCMU/8000/1;"
                "answermode=auto\n"));
  ASSERT_TRUE(baresip.Start({kBaresip, "-f", dir.Path(), "-t", "60"},
                            dir.File("baresip.log"), dir.Path()));
  events.Start(control);
  const uint64_t begin = ZVMonotonicMs();
  while (ZVIsUdpPortFree(bareSip, "127.0.0.1") &&
         ZVMonotonicMs() - begin < 20000)
    ZVSleep(20);
  {
    ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
    ASSERT_EQ(
        Call(0)->MakeCall(
            "", ("sip:peer@127.0.0.1:" + std::to_string(bareSip)).c_str()),
        1)
        << Logs();
  }
  ASSERT_FALSE(WaitLine("Connected CH 0", 30000).empty()) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED)) << Logs();

  ASSERT_EQ(Hold(), 1) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_HELD_BY_US)) << Logs();
  EXPECT_EQ(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDONLY);
  EXPECT_FALSE(WaitLine("Holding CH 0|Status 1", 5000).empty()) << Logs();
  ASSERT_EQ(Hold(), 1) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED)) << Logs();
  EXPECT_EQ(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDRECV);
  EXPECT_FALSE(WaitLine("Holding CH 0|Status 0", 5000).empty()) << Logs();

  ASSERT_TRUE(events.Send("hold")) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_HELD_BY_PEER)) << Logs();
  EXPECT_NE(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDRECV);
  ASSERT_TRUE(events.Send("resume")) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED)) << Logs();
  EXPECT_EQ(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDRECV);
  EXPECT_TRUE(Call(0)->IsRTPSessionOpen());

  {
    ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
    ASSERT_EQ(Call(0)->Disconnect(), 1);
  }
  EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 10000)) << Logs();
  baresip.Stop();
  events.Stop();
}

} // namespace
