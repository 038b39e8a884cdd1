// Hold and resume with baresip on loopback, each side in turn on one call: we
// hold it (our sendonly offer answered recvonly) and take it off hold, then it
// holds us by its control socket and resumes; our sub-states and Holding
// reports follow each step. baresip's own recording ends at the call's first
// re-INVITE, so the audio is measured on our side: what we hear while we hold
// it and after, and how many RTP packets we send while it holds us.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZVRTPAppSession.h"
#include "ZVRTPSIPCCSession.h"
#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"

using namespace callpeer_test;

namespace {

const char *const kBaresip = "/usr/bin/baresip";

// RMS level of samples in dBFS (full scale 32768); -200 for none.
double RmsDbfs(const std::vector<int16_t> &samples, size_t from, size_t to) {
  if (to > samples.size())
    to = samples.size();
  if (from >= to)
    return -200.0;
  double sum = 0;
  for (size_t i = from; i < to; i++)
    sum += (double)samples[i] * samples[i];
  const double rms = std::sqrt(sum / (double)(to - from)) / 32768.0;
  return rms > 0 ? 20.0 * std::log10(rms) : -200.0;
}

// The sub-states channel 0's call passes through, read as often as the
// machine lets. The short ones last from our 200 to the peer's ACK and may
// pass unseen on a loaded machine: the Holding lines (sent on the ACKs in them)
// are what shows them for certain.
class CSubStateTrace {
public:
  ~CSubStateTrace() { Stop(); }
  // Returns once the state at the start was read.
  void Start(CZVSIPAPICC *cc) {
    m_cc = cc;
    Read();
    m_thread = std::thread([this] {
      while (!m_stop.load()) {
        Read();
        std::this_thread::yield();
      }
    });
  }
  // Stops, with the state at the end read.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable())
      m_thread.join();
    if (m_cc)
      Read();
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_states;
  }
  // Whether every state seen belongs to path, in its order (the short ones
  // may be missing), from its first state to its last.
  bool Within(const std::vector<int> &path) {
    const std::vector<int> seen = States();
    if (seen.empty() || seen.front() != path.front() ||
        seen.back() != path.back())
      return false;
    size_t i = 0;
    for (int s : seen) {
      while (i < path.size() && path[i] != s)
        i++;
      if (i == path.size())
        return false;
      i++;
    }
    return true;
  }
  bool Saw(int state) {
    const std::vector<int> seen = States();
    return std::find(seen.begin(), seen.end(), state) != seen.end();
  }
  std::string Text() {
    std::string text;
    for (int s : States())
      text += std::to_string(s) + " ";
    return text;
  }

private:
  void Read() {
    const int s = m_cc->GetSubState();
    std::lock_guard<std::mutex> g(m_lock);
    if (m_states.empty() || m_states.back() != s)
      m_states.push_back(s);
  }

  CZVSIPAPICC *m_cc = nullptr;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<int> m_states;
};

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
  // RTP packets channel 0's call has sent; 0 without a session.
  uint64_t RtpSent() {
    ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
    auto *session = Call(0)->GetRTPSession();
    auto *app = session ? session->GetAppSession() : nullptr;
    return app ? app->GetStats().rtpSent : 0;
  }
  // bob's count of RTP packets sent, from its audio_debug; -1 when it gave
  // none.
  long BobTxPackets() {
    const size_t from = events.Text().size();
    if (!events.Send("audio_debug"))
      return -1;
    const uint64_t end = ZVMonotonicMs() + 10000;
    while (ZVMonotonicMs() < end) {
      const std::string text = events.Text();
      const size_t at = text.find("TX: packets=", from);
      if (at != std::string::npos &&
          text.find(", octets", at) != std::string::npos)
        return atol(text.c_str() + at + 12);
      ZVSleep(20);
    }
    return -1;
  }
  // Waits until our tone on channel 0 played seconds more: the time a held
  // call is watched for.
  bool PlayMore(double seconds, int ms = 20000) {
    const double target = PlayedSeconds(0) + seconds;
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (PlayedSeconds(0) < target) {
      if (ZVMonotonicMs() > end)
        return false;
      ZVSleep(10);
    }
    return true;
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
  const uint16_t bareSip = FreeBaresipSipPort(), bareRtp = FreeEvenUdpRun(4),
                 control = FreeTcpPort();
  ASSERT_TRUE(bareRtp && control);
  ASSERT_TRUE(WriteFile(dir.File("config"),
                        BaresipConfig(bareSip, bareRtp, control,
                                      dir.File("tone.wav"), dir.File("snd"))));
  ASSERT_TRUE(
      WriteFile(dir.File("accounts"),
                "<sip:peer@127.0.0.1>;regint=0;audio_codecs=PCMU/8000/1;"
                "answermode=auto\n"));
  // With its SIP trace: the offers and answers are read from it.
  ASSERT_TRUE(baresip.Start({kBaresip, "-s", "-f", dir.Path(), "-t", "60"},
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
  ASSERT_TRUE(HearMore(0, 25)) << Logs();

  // We hold bob: our sendonly offer, its recvonly answer, and bob silent.
  ASSERT_EQ(Hold(), 1) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_HELD_BY_US)) << Logs();
  EXPECT_EQ(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDONLY);
  EXPECT_FALSE(
      lines.WaitForPrefix("Holding CH 0|Status 1", 5000, ready).empty())
      << Logs();
  {
    // Our re-INVITE's offer and bob's answer after it, as bob's trace shows
    // them (its log is written behind).
    const uint64_t end = ZVMonotonicMs() + 10000;
    bool answered = false;
    while (!answered && ZVMonotonicMs() < end) {
      const std::string trace = ReadFile(dir.File("baresip.log"));
      const size_t offer = trace.find("a=sendonly");
      answered = offer != std::string::npos &&
                 trace.find("a=recvonly", offer) != std::string::npos;
      if (!answered)
        ZVSleep(20);
    }
    EXPECT_TRUE(answered) << Logs();
  }
  // What was on its way when bob stopped plays out first.
  ASSERT_TRUE(PlayMore(0.5)) << Logs();
  const size_t heldFrom = Heard(0).size();
  const long bobSentBefore = BobTxPackets();
  ASSERT_TRUE(PlayMore(2.0)) << Logs();
  // bob sent nothing meanwhile, by its own count.
  const long bobSentHeld = BobTxPackets();
  EXPECT_GT(bobSentBefore, 0) << Logs();
  EXPECT_EQ(bobSentHeld, bobSentBefore) << Logs();
  const std::vector<int16_t> held = Heard(0);
  const double heldDb = RmsDbfs(held, heldFrom, held.size());
  printf("while we hold bob: %zu samples at %.1f dBFS\n",
         held.size() - heldFrom, heldDb);
  EXPECT_LT(heldDb, -50.0) << Logs();

  ASSERT_EQ(Hold(), 1) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED)) << Logs();
  EXPECT_EQ(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDRECV);
  EXPECT_FALSE(WaitLine("Holding CH 0|Status 0", 5000).empty()) << Logs();
  const size_t resumedFrom = Heard(0).size();
  ASSERT_TRUE(PlayMore(3.0)) << Logs();
  const std::vector<int16_t> after = Heard(0);
  CheckTone(std::vector<int16_t>(after.begin() + (long)resumedFrom, after.end()),
            kPeerHz, kPeerDbfs, LimitsFor(0),
            (double)(after.size() - resumedFrom) / 8000.0,
            "bob -> us after our resume", Logs());
  EXPECT_GT(BobTxPackets(), bobSentHeld) << Logs();

  // bob holds us: our answer while its hold waits for the ACK (21), held (23),
  // our answer to its resume (25); we send nothing while held.
  CSubStateTrace trace;
  trace.Start(Call(0));
  const size_t beforeHold = lines.Mark();
  ASSERT_TRUE(events.Send("hold")) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_HELD_BY_PEER)) << Logs();
  EXPECT_NE(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDRECV);
  EXPECT_FALSE(
      lines.WaitForPrefix("Holding CH 0|Status 1", 5000, beforeHold).empty())
      << Logs();
  const size_t heldMark = lines.Mark();
  // A packet of the tick that crossed the ACK is let go first.
  ASSERT_TRUE(PlayMore(0.3)) << Logs();
  const uint64_t sentHeld = RtpSent();
  ASSERT_TRUE(PlayMore(2.0)) << Logs();
  EXPECT_EQ(RtpSent(), sentHeld) << Logs();
  ASSERT_TRUE(events.Send("resume")) << Logs();
  ASSERT_TRUE(WaitSubState(ZV_SIPSUB_CONNECTED)) << Logs();
  EXPECT_EQ(Call(0)->GetNegotiatedDirection(), ZV_DIR_SENDRECV);
  EXPECT_TRUE(Call(0)->IsRTPSessionOpen());
  EXPECT_FALSE(
      lines.WaitForPrefix("Holding CH 0|Status 0", 5000, heldMark).empty())
      << Logs();
  trace.Stop();
  printf("sub-states while bob holds and resumes: %s\n", trace.Text().c_str());
  EXPECT_TRUE(trace.Within({ZV_SIPSUB_CONNECTED, ZV_SIPSUB_HOLD_ANSWERED,
                            ZV_SIPSUB_HELD_BY_PEER,
                            ZV_SIPSUB_RESUME_ANSWERED, ZV_SIPSUB_CONNECTED}))
      << trace.Text() << Logs();
  EXPECT_TRUE(trace.Saw(ZV_SIPSUB_HELD_BY_PEER)) << trace.Text();
  // Our answer to the hold was given in 21 (it says so in the log), and the
  // Holding lines came on the ACKs in 21 and 25.
  EXPECT_NE(EngineLog(100000).find("Call holding ok!"), std::string::npos)
      << Logs();
  ASSERT_TRUE(PlayMore(0.5)) << Logs();
  EXPECT_GT(RtpSent(), sentHeld) << Logs();

  {
    ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
    ASSERT_EQ(Call(0)->Disconnect(), 1);
  }
  EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 10000)) << Logs();
  baresip.Stop();
  events.Stop();
}

} // namespace
