// The executors on the command thread while another thread moves the calls through their states
// as the SIP pump does (the server's mutex, then a channel's), and the clock runs on: no lock
// taken out of order, no data shared without its lock.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "cmd_exec_fixture.h"

using namespace exectest;

namespace {

class ExecutorsThreaded : public Executors {};

TEST_F(ExecutorsThreaded, CommandLinesWhileTheCallsChangeState)
{
    Make(true);
    const int channels = server->GetChannelCount();
    for (int ch = 0; ch < channels; ch++) {
        Call(ch)->dialOnMake = true;
        Call(ch)->idleOnDisconnect = true;
    }
    std::atomic<bool> done{false};
    std::thread pump([&] {
        std::mt19937 rng(7);
        const int states[] = {ZV_CALL_IDLE, ZV_CALL_RINGING, ZV_CALL_OFFERED, ZV_CALL_CONNECTED,
                              ZV_CALL_DISCONNECTING};
        while (!done.load()) {
            ZVAPI::CMutexLock serverLock(server->GetServerMutex());
            CZVCallControl* call = server->GetChannelByIndex((int)(rng() % channels))->GetCallControl();
            ZVAPI::CMutexLock channelLock(call->GetChannelMutex());
            call->SetCallStatus(states[rng() % 5]);
        }
    });
    std::thread clock([&] {
        while (!done.load()) {
            ZVAdvanceTicks(20);
            ZVSleep(1);
        }
    });
    std::thread commands([&] {
        std::mt19937 rng(11);
        const char* const kinds[] = {"Make CH %d|Callee 1", "HangUp CH %d|CODE 1", "Answer CH %d",
                                     "PlayDTMF CH %d|Str 12", "GetChanStatus CH %d", "Hold CH %d",
                                     "PlayAudio CH %d|File a.wav", "SetChanStatus CH %d|Status 0"};
        char line[64];
        for (int i = 0; i < 3000; i++) {
            snprintf(line, sizeof(line), kinds[rng() % 8], (int)(rng() % channels));
            ZVNetCmd::RunServerLine(line, ZV_CMD_GetExecutors());
            ZV_CMD_RunDueHangUps();
        }
    });
    commands.join();
    done.store(true);
    pump.join();
    clock.join();
    ZVAdvanceTicks(1000);
    ZV_CMD_RunDueHangUps();
    EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 0);
    EXPECT_FALSE(captured.Texts().empty());
}

}  // namespace
