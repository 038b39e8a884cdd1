// The media-clock side of every SIP control: a DSP application whose slots do nothing unless the
// control overrides them, and the SIP tone control, which listens on every input frame of the
// channel's DSP. Each control has it as its first base: the media clock calls the frame slots
// through it every 20 ms, and a slot reached through a later base goes through a this-adjusting
// thunk, which the compiler puts with the program's other code, a page away from the frame's.
// A control with it first leaves its DSP in its own destructor, since the base's leaving comes
// only after the control's other bases are gone.
#pragma once
#include "ZVDSP.h"
#include "ZVToneControl.h"

class CZVSIPDSPApp : public CZVDSPApp {
public:
    CZVSIPDSPApp() = default;
    ~CZVSIPDSPApp() override = default;
};

// The DSP application first, as in every SIP control: the media clock's calls need no thunk.
class CZVSIPToneControl : public CZVSIPDSPApp, public CZVToneControl {
public:
    CZVSIPToneControl() = default;
    // Leaves its DSP before the tone control base goes.
    ~CZVSIPToneControl() override;

    // Runs the tone detection on a 16-bit linear frame while detection is on; other codings are
    // converted first.
    void OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;

    using CZVToneControl::Log;
    using CZVToneControl::LogEx;
};
