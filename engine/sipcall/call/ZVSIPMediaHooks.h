// What the calls' media reports to the environment: missing audio, voice activity and the call's
// audio itself. The environment installs its record when it starts; without one (the default)
// nothing is posted.
#pragma once
#include <ctime>

// The audio hook of one direction: the call's channel, the hook mode ("zvsrv.sip.on.rtp.packet"),
// the frame in the mode's coding (length 0 for a mode without one or a frame that could not be
// converted), two values passed through from the media path and the current UTC time. The sent
// direction's hook may change the bytes in place; the call sends what it leaves there.
typedef void (*ZVSIPCallAudioHook)(int channel, int mode, unsigned char* buffer, int length, int value1, int value2,
                                   const struct timespec* utc);

struct ZVSIPMediaHooks {
    // No audio received on the channel for the configured time (object: null from the engine).
    void (*postNoAudio)(int channel, void* object);
    // Voice activity of a direction (0 outgoing, 1 incoming) started (1, 2 for a beep) or ended (0).
    void (*postVoiceActivity)(int channel, int direction, int activity, int spare, void* object);
    // Received and sent audio; without either the calls convert nothing.
    ZVSIPCallAudioHook receivedAudio;
    ZVSIPCallAudioHook sentAudio;
};

// Copies the record's entries; null clears them.
void ZVSIPSetMediaHooks(const ZVSIPMediaHooks* hooks);

// Each calls the installed entry, or does nothing.
void ZVSIPPostNoAudio(int channel, void* object);
void ZVSIPPostVoiceActivity(int channel, int direction, int activity, int spare, void* object);
// The installed audio hook of a direction (0 received, 1 sent), null without one.
ZVSIPCallAudioHook ZVSIPGetCallAudioHook(int direction);
