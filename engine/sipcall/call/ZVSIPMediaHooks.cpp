/*
 * Keeps the media hooks in four process-wide atomic pointers, which one setter replaces and the
 * other functions load on each call without a lock.
 */
#include "ZVSIPMediaHooks.h"

#include <atomic>

namespace {

using NoAudioHook = void (*)(int, void*);
using VoiceActivityHook = void (*)(int, int, int, int, void*);

// Media ticks of every channel read these while the environment may be replacing them.
std::atomic<NoAudioHook> g_noAudio{nullptr};
std::atomic<VoiceActivityHook> g_voiceActivity{nullptr};
std::atomic<ZVSIPCallAudioHook> g_receivedAudio{nullptr};
std::atomic<ZVSIPCallAudioHook> g_sentAudio{nullptr};

}  // namespace

// The four stores are separate, so a tick running meanwhile may see new and old entries mixed.
void ZVSIPSetMediaHooks(const ZVSIPMediaHooks* hooks)
{
    g_noAudio.store(hooks ? hooks->postNoAudio : nullptr);
    g_voiceActivity.store(hooks ? hooks->postVoiceActivity : nullptr);
    g_receivedAudio.store(hooks ? hooks->receivedAudio : nullptr);
    g_sentAudio.store(hooks ? hooks->sentAudio : nullptr);
}

void ZVSIPPostNoAudio(int channel, void* object)
{
    // One load serves both test and call, so clearing the hook in between cannot cause a null
    // call.
    if (NoAudioHook hook = g_noAudio.load())
        hook(channel, object);
}

void ZVSIPPostVoiceActivity(int channel, int direction, int activity, int spare, void* object)
{
    if (VoiceActivityHook hook = g_voiceActivity.load())
        hook(channel, direction, activity, spare, object);
}

ZVSIPCallAudioHook ZVSIPGetCallAudioHook(int direction)
{
    // Any nonzero direction yields the sent hook; voice activity instead counts 0 as outgoing.
    return (direction == 0 ? g_receivedAudio : g_sentAudio).load();
}
