// Placeholder mixer operations: nothing is opened and every volume operation fails.
#include "ZVAPIEnv.h"

void CZVAPIEnv::OpenCaptureMixer() {}
void CZVAPIEnv::CloseCaptureMixer() {}
void CZVAPIEnv::OpenPlaybackMixer() {}
void CZVAPIEnv::ClosePlaybackMixer() {}
// The parameter is neither checked nor stored, so a get after a set still gives -1.0.
bool CZVAPIEnv::SetMicrophoneVolume(double volume) { (void)volume; return false; }
bool CZVAPIEnv::SetSpeakerVolume(double volume) { (void)volume; return false; }
// Without a bool to fail with, the getters signal failure by this constant.
double CZVAPIEnv::GetMicrophoneVolume() { return -1.0; }
double CZVAPIEnv::GetSpeakerVolume() { return -1.0; }
bool CZVAPIEnv::MuteSpeaker(bool mute) { (void)mute; return false; }
bool CZVAPIEnv::MuteMicrophone(bool mute) { (void)mute; return false; }
