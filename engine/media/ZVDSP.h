// The media clock. A DSP draws, once a tick, one frame from each of its two pipes, hands the
// frames to the applications registered with it (call control, audio, DTMF and tone controls, the
// sound device) and then ticks them. A channel DSP (kind 0) has no thread: its span's thread
// processes its timer list. A conference or sound-device DSP (kind 1) processes its own on a
// thread of its own. Linking the pipes of two DSPs makes the frames drawn from one flow into the
// other.
#pragma once
#include <atomic>
#include <cstdint>

#include "ZVDueWait.h"
#include "ZVMediaPipe.h"
#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVTimer.h"
#include "zvtypes.h"

class CZVServer;
class CZVDSP;
struct TZVEvent;

// Event type of the media tick.
constexpr int32_t ZV_EVENT_MEDIA_TICK = 0x2F00;

// An application registered with one DSP. It goes out of its DSP when it is destroyed.
class CZVDSPApp : public CZVDSPBaseObj {
public:
    CZVDSPApp() = default;
    ~CZVDSPApp() override;

    CZVDSP* GetDSP() const override { return m_dsp.load(std::memory_order_acquire); }
    // A frame drawn from the DSP's input pipe: 16-bit samples or line-coded bytes.
    virtual void OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length);
    // A frame drawn from the DSP's output pipe.
    virtual void OnOutputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length);
    // Once a tick after the frames; frame is the output pipe's frame, or silence.
    virtual void OnTick(DWORD period, const BYTE* frame, int length);
    // Expiry of the application's one-shot timer.
    virtual void OnTimer();

    // Each through the owning DSP; 0 (or null) without one.
    int PutInputFrame(WORD seq, DWORD timestamp, const void* data, int length);
    int PutOutputFrame(WORD seq, DWORD timestamp, const void* data, int length);
    CZVMediaPipeEx* GetInputPipe() const;
    CZVMediaPipeEx* GetOutputPipe() const;
    // This application becomes (on) or stops being (off) the one source drawn from the input
    // pipe (input true) or the output pipe.
    int ListenToPipe(bool input, bool on);
    int CreateTimer();
    int DeleteTimer();
    // Fires OnTimer once, ms from now.
    int StartTimer(int32_t ms);
    int StopTimer();

private:
    friend class CZVDSP;
    static void TimerCallback(void* context, int32_t id, DWORD tick);

    std::atomic<CZVDSP*> m_dsp{nullptr};
    ZVTimerRecord* m_timer = nullptr;
};

class CZVDSP : public CZVBaseThread, public CZVDSPBaseObj {
public:
    static constexpr int kFrameBufferBytes = CZVMediaPipeEx::kMaxFrameBytes;
    // Applications one DSP drives; more are refused.
    static constexpr int kMaxApps = 64;
    // Periods from this many ms on (and 0) make the tick do nothing.
    static constexpr DWORD kMaxPeriod = 200;
    static constexpr int kChannelKind = 0;
    static constexpr int kThreadKind = 1;

    // kind 0: channel DSP, 1: conference or sound-device DSP. The thread is not started.
    CZVDSP(CZVServer* server, int kind);
    // Stops the thread (if any); registered applications are let go, not deleted, except the
    // DSP's own audio application.
    ~CZVDSP() override;

    // Longest wait of a clock's pass with no timer armed (a started timer rings its line sooner).
    static constexpr DWORD kIdleWaitMs = 1000;
    // Before the thread starts: a longer idle wait lets a test tell a pass that a ring began from
    // one that the wait's end began.
    void SetIdleWaitMs(DWORD ms) { m_idleWaitMs = ms; }

    // Processes its timer list, then waits on the clock's line until the earliest armed timer's
    // millisecond: a ticking clock passes once a period, one without a tick or timer sleeps.
    bool RunOnce() override;
    // Also rings the clock's line.
    void SignalStop() override;

    virtual void DeliverInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length);
    virtual void DeliverOutputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length);
    // Called at the end of every Process; empty here.
    virtual void OnProcessed() {}
    virtual void Process(const TZVEvent& event);

    CZVDSP* GetDSP() const override { return const_cast<CZVDSP*>(this); }
    // Registers app once and makes this its DSP; false for null or when the list is full. An
    // application registered with another DSP leaves that one first.
    bool AddApp(CZVDSPApp* app);
    // Unregisters app and drops whatever it queued in the pipes; true when it was registered. It
    // returns once no other thread is still inside one of app's callbacks, so app may be freed.
    bool RemoveApp(CZVDSPApp* app);
    int GetAppCount();
    // Takes ownership of the DSP's own audio application (registered; the previous one is
    // deleted).
    void SetAudioApp(CZVDSPApp* app);
    CZVDSPApp* GetAudioApp() const { return m_audioApp; }

    bool StartTick(DWORD period);
    void StopTick();
    DWORD GetPeriod() const { return m_period.load(std::memory_order_relaxed); }
    void TickApps(DWORD period, const BYTE* frame, int length);

    // Link the pipes of this DSP with those of other: this DSP's input (kind 0) or output (kind 1)
    // pipe feeds other's output (kind 0) or input (kind 1) pipe. Both: also the mirror link. A
    // both-ways join that half fails takes back the half that succeeded.
    bool JoinPipes(CZVDSP* other);
    bool LeavePipes(CZVDSP* other);
    bool JoinPipesBoth(CZVDSP* other);
    bool LeavePipesBoth(CZVDSP* other);

    int PutInput(const CZVDSPBaseObj* app, WORD seq, DWORD timestamp, const void* data, int length);
    int PutOutput(const CZVDSPBaseObj* app, WORD seq, DWORD timestamp, const void* data, int length);

    CZVMediaPipeEx* GetInputPipe() const { return m_input; }
    CZVMediaPipeEx* GetOutputPipe() const { return m_output; }
    int GetKind() const { return m_kind; }
    CZVServer* GetServer() const { return m_server; }
    int32_t GetGroupMask() const { return m_groupMask.load(std::memory_order_relaxed); }
    void SetGroupMask(int32_t mask) { m_groupMask.store(mask, std::memory_order_relaxed); }
    // Frame bytes of one tick of period ms in the server's media coding (16-bit linear without a
    // server); 0 for a coding the pipes do not carry.
    int FrameBytes(DWORD period) const;

protected:
    // For the conference DSP: one pipe in both places.
    CZVDSP(CZVServer* server, int kind, CZVMediaPipeEx* shared);
    // The registered applications, copied under the list's lock; their count.
    int SnapshotApps(CZVDSPApp** apps);
    // Inside Process, on its thread, the applications copied once for the whole tick; otherwise a
    // fresh copy into apps.
    // Calls each application: inside this DSP's own tick from the tick's copy of the list (the
    // tick already counts as a delivery), elsewhere from a fresh copy under a delivery of its own.
    template <typename Call>
    void ForEachApp(Call&& call);
    // Brings the tick's copy of the list up to date when the list changed since it was taken.
    void RefreshTickApps();
    bool InOwnTick() const;
    static void TickCallback(void* context, int32_t id, DWORD tick);
    // The pipe of this DSP that feeds another DSP, and the one that another DSP feeds.
    CZVMediaPipeEx* FeedingPipe() const { return m_kind == kChannelKind ? m_input : m_output; }
    CZVMediaPipeEx* FedPipe() const { return m_kind == kChannelKind ? m_output : m_input; }

    CZVServer* m_server;
    ZVTimerRecord* m_tickTimer = nullptr;
    std::atomic<DWORD> m_period{0};
    CZVMediaPipeEx* m_input = nullptr;
    CZVMediaPipeEx* m_output = nullptr;
    int m_kind;
    CPtArray m_apps{40, true};
    CZVDSPApp* m_audioApp = nullptr;
    std::atomic<int32_t> m_groupMask{-1};
    // The tick's copy of the application list, read by the thread processing the tick.
    CZVDSPApp* m_tickApps[kMaxApps] = {};
    int m_tickAppCount = 0;
    // Counts changes of the list (under its lock): a tick takes a new copy only after one.
    std::atomic<uint32_t> m_appsVersion{0};
    uint32_t m_tickAppsVersion = ~0u;

private:
    class DeliveryScope;
    // The line the clock's own thread waits on (a DSP of the channel kind has no thread: its span's
    // thread runs its timers and waits on the span's line instead).
    ZVWaker m_clockLine;
    CZVLateWake m_late{"a media clock thread"};
    DWORD m_idleWaitMs = kIdleWaitMs;
    // Deliveries of this DSP's applications under way, on any thread.
    std::atomic<int> m_delivering{0};
};
