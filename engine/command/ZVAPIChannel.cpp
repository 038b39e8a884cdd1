/*
 * Keeps the record of one channel's call and judges from the timing of voice reports whether a
 * person or a machine answered. StartHumanDetection arms a time limit, and OnVoiceActivity follows
 * the first sentence through its on and off reports. Either a second sentence or the limit ends
 * detection through SubmitHumanDetection, which hands the result to the environment. Timer
 * callbacks touch none of the call's fields: they post an event, which comes back as OnTimer or
 * OnDetectionTimer.
 */
#include "ZVAPIChannel.h"

#include "ZVAPIEnv.h"
#include "ZVLog.h"
#include "ZVString.h"
#include "ZVTimer.h"
#include "zvtick.h"

namespace {

// Timers fire on the global timer thread; the record's fields belong to the command client
// thread, so a firing only queues an event for it.
void ChannelTimerFired(void* context, int32_t, DWORD)
{
    auto* record = static_cast<ZVAPI_Channel*>(context);
    if (record->environment)
        record->environment->PostEnvEvent({ZV_ENV_EVENT_CHANNEL_TIMER, record->index, 0, record, 0, 0, 0});
}

// Sends the serial as it stands at the firing, so that OnDetectionTimer can tell a firing queued
// before a restart from one of the current detection.
void DetectionTimerFired(void* context, int32_t, DWORD)
{
    auto* record = static_cast<ZVAPI_Channel*>(context);
    if (record->environment)
        record->environment->PostEnvEvent({ZV_ENV_EVENT_HUMAN_DETECT_TIMER, record->index, 0, nullptr,
                                           (int32_t)record->detectionSerial.load(), 0, 0});
}

}  // namespace

ZVAPI_Channel::ZVAPI_Channel()
{
    // Created but not started here.
    channelTimer = ZVTimerCreate(kChannelTimerId, ChannelTimerFired, this);
}

ZVAPI_Channel::~ZVAPI_Channel()
{
    // Deleting a timer waits for a firing under way, so none runs on a freed record.
    StopDetectionTimer();
    if (channelTimer)
        ZVTimerDelete(channelTimer);
    channelTimer = nullptr;
}

// Index, environment, timers and detection serial stay as they are. A detection timer still
// running does no harm, because OnDetectionTimer ignores its firing once detectionActive is false.
void ZVAPI_Channel::Reset()
{
    caller[0] = '\0';
    callee[0] = '\0';
    state.store(ZV_APICH_IDLE);
    startTime = 0;
    endTime = 0;
    direction = 0;
    wasConnected = false;
    detectionActive = false;
    hasFirstVoiceOn = hasFirstVoiceOff = hasSecondVoiceOn = false;
    firstVoiceOn = firstVoiceOff = secondVoiceOn = 0;
    detectionStart = 0;
}

void ZVAPI_Channel::OnTimer()
{
    if (environment)
        environment->On_ChannelTimer(index);
}

void ZVAPI_Channel::SetCaller(const char* text) { ZVStrCopyN(caller, sizeof caller, text ? text : ""); }

void ZVAPI_Channel::SetCallee(const char* text) { ZVStrCopyN(callee, sizeof callee, text ? text : ""); }

void ZVAPI_Channel::StopDetectionTimer()
{
    if (!detectionTimer)
        return;
    ZVTimerStop(detectionTimer);
    ZVTimerDelete(detectionTimer);
    detectionTimer = nullptr;
}

void ZVAPI_Channel::StartHumanDetection(int ms)
{
    // Must come before the serial is raised: deleting the old timer waits for a firing under way,
    // so that firing still posts the old serial.
    StopDetectionTimer();
    detectionSerial++;
    detectionStart = GetTickCount();
    detectionActive = true;
    hasFirstVoiceOn = hasFirstVoiceOff = hasSecondVoiceOn = false;
    detectionTimer = ZVTimerCreate(kDetectionTimerId, DetectionTimerFired, this);
    if (detectionTimer && !ZVTimerStart(detectionTimer, ms < 0 ? 0 : ms, 1))
        CZVLogInterface::Log(1, "Human Detection: channel %d: the %d ms timer did not start", index, ms);
}

void ZVAPI_Channel::OnDetectionTimer(uint32_t serial, DWORD now)
{
    if (detectionActive && serial == detectionSerial.load())
        SubmitHumanDetection(now);
}

// With a pause limit of 860 and a minimum of 60: on at 1000 and off at 1050 is noise and
// forgotten; off at 1800 ends the first voice; on again at 2300 (pause 500) continues the
// sentence, while on at 2700 (pause 900) is a second one and submits.
void ZVAPI_Channel::OnVoiceActivity(int activity, DWORD now)
{
    if (!environment)
        return;
    if (activity != 0) {
        if (!hasFirstVoiceOn) {
            hasFirstVoiceOn = true;
            firstVoiceOn = now;
            CZVLogInterface::Log(4, "Human Detection: tickFirstVoiceOn=%u", now);
        } else if (!hasFirstVoiceOff) {
            CZVLogInterface::Log(1, "Human Detection: No first voice off event!");
        } else if (ZVTickDiff(now, firstVoiceOff) >= environment->m_sentenceMaxInterval) {
            hasSecondVoiceOn = true;
            secondVoiceOn = now;
            CZVLogInterface::Log(4, "Human Detection: tickSecondVoiceOn=%u, submitting result...", now);
            SubmitHumanDetection(now);
        } else {
            const int pause = ZVTickDiff(now, firstVoiceOff);
            // firstVoiceOn is kept, so the length of the sentence includes the pause.
            hasFirstVoiceOff = false;
            firstVoiceOff = 0;
            CZVLogInterface::Log(4, "Human Detection: tickFirstVoiceOff=0, still in first sentense(voice), pause=%d",
                                 pause);
        }
        return;
    }
    if (!hasFirstVoiceOn) {
        CZVLogInterface::Log(1, "Human Detection: No first voice on event!");
        return;
    }
    if (ZVTickDiff(now, firstVoiceOn) > environment->m_sentenceMinDuration) {
        hasFirstVoiceOff = true;
        firstVoiceOff = now;
        CZVLogInterface::Log(4, "Human Detection: first voice is off now:%u", now);
    } else {
        hasFirstVoiceOn = false;
        firstVoiceOn = 0;
        CZVLogInterface::Log(4, "Human Detection: voice on is too short. consider it as noise = %u", now);
    }
}

int ZVAPI_Channel::HumanDetectionResult(DWORD now) const
{
    if (!hasFirstVoiceOn)
        return ZV_HUMAN_NO_VOICE;
    // With a limit of 2000: on at 1000 and off at 1800 gives 800, a person; on at 1000 and still
    // on at 3500 gives 2500, a machine.
    const int length = ZVTickDiff(hasFirstVoiceOff ? firstVoiceOff : now, firstVoiceOn);
    const int limit = environment ? environment->m_humanDetectVoiceOn : 1500;
    if (length > limit)
        return ZV_HUMAN_MACHINE;
    return hasFirstVoiceOff ? ZV_HUMAN_PERSON : ZV_HUMAN_STILL_TALKING;
}

void ZVAPI_Channel::SubmitHumanDetection(DWORD now)
{
    // Detection is closed and its timer gone before the environment is called, so nothing here
    // undoes a detection started from that call.
    detectionActive = false;
    StopDetectionTimer();
    const int result = HumanDetectionResult(now);
    if (environment)
        environment->On_HumanDetectionResult(index, result);
}
