// Placeholder built-in sounds: none plays.
#include "ZVAPIEnv.h"

// False comes back for every key, since the argument is never looked at.
bool CZVAPIEnv::PlayKeyTone(char key) { (void)key; return false; }
bool CZVAPIEnv::PlayRingSound() { return false; }
bool CZVAPIEnv::PlayRingBackSound() { return false; }
bool CZVAPIEnv::PlayBusySound() { return false; }
bool CZVAPIEnv::StopSound() { return false; }
