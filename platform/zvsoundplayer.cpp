#include "zvsound.h"

CZVSoundPlayer* ZVSoundPlayerCreate(const char*) { return nullptr; }
void ZVSoundPlayerDestroy(CZVSoundPlayer*) {}
bool ZVSoundPlayerPlay(void*, const BYTE*, size_t, DWORD) { return false; }
