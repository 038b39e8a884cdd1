/*
 * Drives the DTMF digit collection of a channel control and compares the event lines it reports.
 * Keys go in through PushDigit and OnDigit, time passes by moving the tick offset and processing a
 * timer list by hand, and results come back as text through the installed receiver. A table covers
 * the ways a collection ends, and single tests cover key ticks, the full digit buffer, calls back
 * into the control and a control without a channel. The last test uses the global timer thread and
 * real time instead, with several threads on one control.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZVChannel.h"
#include "ZVChannelControls.h"
#include "ZVEventLines.h"
#include "ZVServer.h"
#include "ZVTimer.h"
#include "zvtick.h"

namespace {

// The mutex is needed because in the threaded test lines arrive from key threads and the timer
// thread at once.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> all;
    // The receiver is a plain function with a context pointer, so this is static and gets its
    // Lines object back from ctx. That object must outlive the registration.
    static void Receive(void* ctx, int, const char* line)
    {
        auto* l = static_cast<Lines*>(ctx);
        std::lock_guard<std::mutex> lock(l->mutex);
        l->all.emplace_back(line);
    }
    // Lines that begin with prefix, in order.
    std::vector<std::string> With(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        // rfind with start position 0 can match only at the very beginning, so a prefix further
        // inside a line does not count.
        for (auto& s : all)
            if (s.rfind(prefix, 0) == 0)
                out.push_back(s);
        return out;
    }
};

// A DTMF control on channel 3 whose time-out runs on a timer list the test processes itself,
// with the tick count moved by the test.
class DTMFCollect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVSetTickOffset(0);
        ZV_EVT_SetReceiver(&Lines::Receive, &lines);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        channel.SetGlobalIndex(3);
        control.SetOwnerChannel(&channel);
    }
    void TearDown() override
    {
        // The receiver is taken out while the lines member still exists; the tick offset is
        // process-wide and goes back to 0 for the tests that follow.
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ZVClearNetCmdServer();
        ZVSetTickOffset(0);
    }
    // Moves time in one jump and then runs the due timers on the calling thread, so when this
    // returns, a time-out that fell inside the jump has already been reported.
    void Advance(DWORD ms)
    {
        ZVAdvanceTicks(ms);
        timers.ProcessTimers();
    }
    // One whole key press: the digit is stored on key down before key up is handled.
    void Key(int key)
    {
        control.PushDigit(key, GetTickCount());
        control.OnDigit(key, GetTickCount());
    }

    // Members are destroyed in reverse order, so the control goes first, while the timer list, the
    // channel and the line store it uses are still there.
    Lines lines;
    CZVChannel channel;
    CTimer timers;
    // Given this list, the control's time-outs run only when Advance processes it, not on the
    // global timer thread.
    CZVDTMFControl control{&timers};
};

// One collection: its settings, then a script of steps ("5" a digit's key down and up, "+N" N ms
// pass, "nul" key 0 down and up, "restart" the same collection begun again, "restart0" begun
// again without a time-out), and the done lines.
struct CollectCase {
    const char* name;
    // 0 sets no count limit; likewise a timeoutMs of 0 sets no time-out.
    int maxDigits;
    const char* terminators;
    int timeoutMs;
    const char* script;
    // The complete expected list in order, so an extra line fails the case as a missing one does;
    // empty means the collection must not report an end.
    std::vector<std::string> done;
};

// The time-out is due on its exact tick: nothing at 4999 ms, the line at 5000. Reaching the count
// does not close the collection, so with a count of 2 the script 1 2 3 reports 12 and then 123. A
// restart drops the digits and counts afresh: begun again at 3000 ms, a 5000 ms collection ends at
// 8000 and its line has no DTMF item.
const CollectCase kCases[] = {
    {"count", 4, "#", 0, "1 2 3 4", {"DTMFDone CH 3|Reason 1|DTMF 1234\n"}},
    {"terminator before the count", 4, "#", 0, "1 #", {"DTMFDone CH 3|Reason 2|DTMF 1#\n"}},
    {"one of several terminators", 0, "*#", 0, "7 *", {"DTMFDone CH 3|Reason 2|DTMF 7*\n"}},
    {"never by time without a time-out", 4, "#", 0, "1 2 +3600000", {}},
    {"time-out with no digit", 0, "", 5000, "+4999", {}},
    {"time-out with no digit, its tick", 0, "", 5000, "+4999 +1", {"DTMFDone CH 3|Reason 0\n"}},
    {"time-out with digits", 0, "#", 5000, "1 2 +5000", {"DTMFDone CH 3|Reason 0|DTMF 12\n"}},
    {"count stops the time-out", 2, "", 5000, "1 2 +10000", {"DTMFDone CH 3|Reason 1|DTMF 12\n"}},
    {"terminator stops the time-out", 0, "#", 5000, "# +10000", {"DTMFDone CH 3|Reason 2|DTMF #\n"}},
    {"a later digit completes again",
     2,
     "",
     0,
     "1 2 3",
     {"DTMFDone CH 3|Reason 1|DTMF 12\n", "DTMFDone CH 3|Reason 1|DTMF 123\n"}},
    {"key 0 is no digit and no terminator", 0, "#", 0, "nul 1 nul", {}},
    {"key 0 with a count", 1, "", 0, "nul", {}},
    {"restart stops the old time-out", 0, "", 5000, "+3000 restart +3000", {}},
    {"a restart without a time-out stops the old one", 0, "", 5000, "+3000 restart0 +5000", {}},
    {"restart times out from its own start", 0, "", 5000, "1 +3000 restart +5000", {"DTMFDone CH 3|Reason 0\n"}},
};

TEST_F(DTMFCollect, EndsByTerminatorCountAndTimeOutAsTheTableSays)
{
    // The same control serves each case in turn, so a case also depends on StartCollect clearing
    // what the one before it left.
    for (const CollectCase& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(lines.mutex);
            lines.all.clear();
        }
        control.StartCollect(c.maxDigits, c.terminators, c.timeoutMs);
        std::istringstream script(c.script);
        std::string step;
        while (script >> step) {
            // The word steps must be compared before the last branch, which takes only the first
            // character as the key; restart would otherwise be pressed as the key r.
            if (step[0] == '+')
                Advance((DWORD)std::stoul(step.substr(1)));
            else if (step == "nul")
                Key(0);
            else if (step == "restart")
                control.StartCollect(c.maxDigits, c.terminators, c.timeoutMs);
            else if (step == "restart0")
                control.StartCollect(c.maxDigits, c.terminators, 0);
            else
                Key(step[0]);
        }
        EXPECT_EQ(lines.With("DTMFDone"), c.done);
        control.StopCollect();
        Advance(100000);  // no time-out of this case reaches the next
    }
}

// Keys are reported by character code, '5' being 53, with the tick handed in by the caller and not
// the current one.
TEST_F(DTMFCollect, ReportsKeyDownAndUpWithTheirTicksAndStopCollectSilencesTheTimeOut)
{
    control.StartCollect(0, "", 1000);
    control.PushDigit('5', 1234);
    control.OnDigit('5', 1354);
    EXPECT_EQ(lines.With("DTMFKey"),
              (std::vector<std::string>{"DTMFKeyDown CH 3|Key 53|Ticks 1234\n", "DTMFKeyUp CH 3|Key 53|Ticks 1354\n"}));
    control.StopCollect();
    // 2000 ms is well past the 1000 ms time-out, so only StopCollect can have kept the line away.
    Advance(2000);
    EXPECT_TRUE(lines.With("DTMFDone").empty());
}

// The text holds up to 79 digits. The next one empties it and is itself not kept, so the count
// goes 79, 0, and then 1 with the digit after it.
TEST_F(DTMFCollect, TheEightiethDigitStartsTheTextAgain)
{
    control.StartCollect(0, "", 0);
    for (int i = 0; i < 79; i++)
        control.PushDigit('0' + i % 10, 0);
    char digits[CZVDTMFControl::kBufferSize];
    EXPECT_EQ(control.GetDigits(digits, sizeof(digits)), 79);
    EXPECT_EQ(std::string(digits).size(), 79u);
    control.PushDigit('9', 0);
    EXPECT_EQ(control.GetDigits(digits, sizeof(digits)), 0);
    EXPECT_STREQ(digits, "");
    control.PushDigit('7', 0);
    EXPECT_EQ(control.GetDigits(digits, sizeof(digits)), 1);
    EXPECT_STREQ(digits, "7");
}

// The collection's own lock is free while the control reports: a subclass may read the digits
// (or start the next collection) from its done report.
class ReentrantControl : public CZVDTMFControl {
public:
    using CZVDTMFControl::CZVDTMFControl;
    // Each entry is the reason, the digits passed to the report and the digits read back from the
    // control, joined by colons.
    std::vector<std::string> seen;
    void OnCollectDone(int reason, const char* digits) override
    {
        char now[kBufferSize];
        GetDigits(now, sizeof(now));
        seen.push_back(std::to_string(reason) + ":" + digits + ":" + now);
        // Must come after GetDigits, because starting a collection clears the text.
        StartCollect(2, "#", 0);
    }
};

TEST_F(DTMFCollect, TheDoneReportMayCallBackIntoTheControl)
{
    ReentrantControl c(&timers);
    c.SetOwnerChannel(&channel);
    // The time-out ends this first collection with 4. The report then starts one with a count of 2
    // and terminator #, so 1 leaves it open, and # meets both limits at once: reason 2 shows that
    // the terminator goes before the count.
    c.StartCollect(0, "#", 500);
    c.PushDigit('4', 0);
    Advance(500);
    c.PushDigit('1', 0);
    c.OnDigit('1', 0);
    c.PushDigit('#', 0);
    c.OnDigit('#', 0);
    EXPECT_EQ(c.seen, (std::vector<std::string>{"0:4:4", "2:1#:1#"}));
}

// The single # would end the collection by count and by terminator, yet no line appears without a
// channel; the digit is still stored, so the count is 1.
TEST(DTMFCollectAlone, WithoutAChannelNothingIsReportedAndKeyUpDoesNothing)
{
    Lines lines;
    ZV_EVT_SetReceiver(&Lines::Receive, &lines);
    ZVSetNetCmdServer("127.0.0.1", 0, 0);
    CTimer timers;
    CZVDTMFControl control(&timers);
    control.StartCollect(1, "#", 0);
    control.PushDigit('#', 0);
    control.OnDigit('#', 0);
    EXPECT_TRUE(lines.all.empty());
    EXPECT_EQ(control.GetDigitCount(), 1);
    ZV_EVT_SetReceiver(nullptr, nullptr);
    ZVClearNetCmdServer();
}

// Digits from two call threads while the global timer thread ends collections by time and a
// third thread restarts them: every report is whole and nothing races.
TEST(DTMFCollectThreaded, DigitsTimeOutsAndRestartsFromSeveralThreads)
{
    Lines lines;
    ZV_EVT_SetReceiver(&Lines::Receive, &lines);
    ZVSetNetCmdServer("127.0.0.1", 0, 0);
    // The control below is made without a timer list, so its time-outs depend on this thread.
    ASSERT_NE(ZVGetTimerThread(), nullptr);
    {
        // The inner block destroys the control and its channel before the receiver is removed and
        // the lines are read.
        CZVChannel channel;
        channel.SetGlobalIndex(1);
        CZVDTMFControl control;
        control.SetOwnerChannel(&channel);
        std::atomic<bool> stop{false};
        auto keys = [&](char key) {
            while (!stop.load()) {
                control.PushDigit(key, GetTickCount());
                control.OnDigit(key, GetTickCount());
                std::this_thread::yield();
            }
        };
        std::thread a(keys, '1'), b(keys, '#');
        for (int i = 0; i < 200; i++) {
            // A 1 ms time-out against a 1 ms sleep makes expiry and restart fall close together.
            control.StartCollect(3, "#", 1);
            ZVSleep(1);
        }
        // Both key threads must be joined before the block ends, since they use the control by
        // reference.
        stop = true;
        a.join();
        b.join();
        control.StopCollect();
    }
    ZV_EVT_SetReceiver(nullptr, nullptr);
    ZVClearNetCmdServer();
    // Each report is one of the three reasons with a text made only of the keys sent.
    std::vector<std::string> done = lines.With("DTMFDone CH 1|Reason ");
    EXPECT_FALSE(done.empty());
    const std::string prefix = "DTMFDone CH 1|Reason ";
    for (const std::string& l : done) {
        // Makes sure that at least one character follows the reason digit, so the calls to back
        // and pop_back below have something to work on.
        ASSERT_GT(l.size(), prefix.size() + 1);
        const char reason = l[prefix.size()];
        EXPECT_TRUE(reason == '0' || reason == '1' || reason == '2') << l;
        // What follows the reason is either just the newline or a DTMF item, whose 6-character
        // label is cut off to leave the digits and the newline.
        std::string rest = l.substr(prefix.size() + 1);
        if (rest.rfind("|DTMF ", 0) == 0)
            rest = rest.substr(6);
        EXPECT_EQ(rest.back(), '\n') << l;
        rest.pop_back();
        EXPECT_EQ(rest.find_first_not_of("1#"), std::string::npos) << l;
        EXPECT_LT(rest.size(), (size_t)CZVDTMFControl::kBufferSize) << l;
    }
}

}  // namespace
