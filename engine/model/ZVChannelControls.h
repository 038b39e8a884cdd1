// The media controls a channel owns beside its call control. The channel's idle handling needs
// only their activity state and their stop operations; the controls' own work (play and record,
// digit collection, tone detection, fax) lives in their own files.
#pragma once
#include "ZVAppControl.h"
#include "ZVAudioControl.h"
#include "ZVDTMFControl.h"
#include "ZVFaxControl.h"
#include "ZVToneControl.h"
