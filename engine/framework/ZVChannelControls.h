// The media controls a channel owns beside its call control. The channel's idle handling needs
// only their activity state and their stop operations; the controls' own work (play and record,
// digit collection, tone detection, fax) lives in their own files and fills these classes.
#pragma once
#include "ZVAppControl.h"
#include "ZVAudioControl.h"
#include "ZVFaxControl.h"

class CZVDTMFControl : public CZVAppControl {
public:
    ~CZVDTMFControl() override = default;
    virtual int StopCollect() { return 1; }
};

class CZVToneControl : public CZVAppControl {
public:
    ~CZVToneControl() override = default;
    virtual int DisableDetect() { return 1; }
};
