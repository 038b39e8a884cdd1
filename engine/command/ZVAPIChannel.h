// The environment's record of one channel: what the event lines said of its call (direction,
// state, parties, times) and the human detection that runs on a connected call. Records are
// made by CZVAPIEnv::CreateChannel, one per channel, and used on the command client thread, which
// changes a record's call under the environment's record lock. Other threads read only the state
// (CZVAPIEnv::CountBusyChannels) or a whole copy taken under that lock (CZVAPIEnv::GetChannelCopy).
#pragma once
#include <atomic>
#include <cstdint>

#include "zvtypes.h"

class CZVAPIEnv;
struct ZVTimerRecord;

// Record states.
constexpr int ZV_APICH_IDLE = 0;
constexpr int ZV_APICH_OFFERED = 1;
constexpr int ZV_APICH_DIALING = 2;
constexpr int ZV_APICH_CONNECTED = 3;

// Human-detection results.
constexpr int ZV_HUMAN_NO_VOICE = -1;       // no voice was heard at all
constexpr int ZV_HUMAN_MACHINE = 0;         // the first voice ran longer than the voice-on limit
constexpr int ZV_HUMAN_PERSON = 1;          // a short first sentence that ended
constexpr int ZV_HUMAN_STILL_TALKING = -2;  // the first voice had not ended when time ran out

struct ZVAPI_Channel {
    static constexpr int kTextSize = 255;
    static constexpr int kTextBuffers = 10;
    static constexpr int kTextBufferSize = 1024;
    static constexpr int32_t kChannelTimerId = 1;
    static constexpr int32_t kDetectionTimerId = 3;

    ZVAPI_Channel();
    virtual ~ZVAPI_Channel();
    ZVAPI_Channel(const ZVAPI_Channel&) = delete;
    ZVAPI_Channel& operator=(const ZVAPI_Channel&) = delete;

    // Back to an idle record: parties, state, times, direction, flags and detection ticks.
    virtual void Reset();
    // The channel timer fired (through the environment's queue).
    virtual void OnTimer();

    int index = -1;
    int direction = 0;  // 0 incoming, 1 outgoing
    std::atomic<int> state{ZV_APICH_IDLE};
    char caller[kTextSize] = {};
    char callee[kTextSize] = {};
    int64_t startTime = 0;  // seconds since 1970
    int64_t endTime = 0;
    CZVAPIEnv* environment = nullptr;
    // Armed only by applications; its firings reach OnTimer through the environment's queue.
    ZVTimerRecord* channelTimer = nullptr;
    bool wasConnected = false;

    // Human detection (command client thread only).
    bool detectionActive = false;
    ZVTimerRecord* detectionTimer = nullptr;
    // Bumped by every start, so that a late firing of an earlier detection's timer is ignored.
    std::atomic<uint32_t> detectionSerial{0};
    DWORD detectionStart = 0;
    bool hasFirstVoiceOn = false;
    DWORD firstVoiceOn = 0;
    bool hasFirstVoiceOff = false;
    DWORD firstVoiceOff = 0;
    bool hasSecondVoiceOn = false;
    DWORD secondVoiceOn = 0;

    char textBuffers[kTextBuffers][kTextBufferSize] = {};

    // Sets caller or callee: at most kTextSize - 1 characters, always terminated; null is empty.
    void SetCaller(const char* text);
    void SetCallee(const char* text);

    // Starts detection with a time limit of ms; the timer's firing is posted to the environment.
    void StartHumanDetection(int ms);
    // One voice-activity report of the incoming direction (activity 0 off, else on), at tick now.
    void OnVoiceActivity(int activity, DWORD now);
    // Ends detection and hands the result to the environment's On_HumanDetectionResult.
    void SubmitHumanDetection(DWORD now);
    // The detection timer of the given start fired (on the command client thread).
    void OnDetectionTimer(uint32_t serial, DWORD now);
    // The result the detection ticks give at tick now, without ending detection.
    int HumanDetectionResult(DWORD now) const;

private:
    void StopDetectionTimer();
};

// A record's call as it stood at one moment: state, parties and times from the same event.
struct ZVAPIChannelCopy {
    int index = -1;
    int state = ZV_APICH_IDLE;
    int direction = 0;  // 0 incoming, 1 outgoing
    char caller[ZVAPI_Channel::kTextSize] = {};
    char callee[ZVAPI_Channel::kTextSize] = {};
    int64_t startTime = 0;  // seconds since 1970: of the offer or dial, then of the connect
    int64_t endTime = 0;
    bool wasConnected = false;
};
