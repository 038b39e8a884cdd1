// The media controls a channel owns beside its call control. The channel's idle handling needs
// only their activity state and their stop operations; the controls' own work (play and record,
// digit collection, tone detection, fax) lives in their own files and fills these classes.
#pragma once
#include "ZVAppControl.h"

class CZVAudioControl : public CZVAppControl {
public:
    ~CZVAudioControl() override = default;
    // Recording (2 when recording), playing (1 when playing) and the single activity state of a
    // control that does not play and record at once.
    virtual int GetRecordState() { return m_recordState; }
    virtual int GetPlayState() { return m_playState; }
    virtual int GetAuxState() { return m_auxState; }
    // Ends every activity; description (may be null) goes into the done reports.
    virtual int StopAll(const char* description)
    {
        (void)description;
        m_recordState = m_playState = m_auxState = 0;
        return 1;
    }

protected:
    int m_recordState = 0;
    int m_playState = 0;
    int m_auxState = 0;
};

#include "ZVDTMFControl.h"
#include "ZVToneControl.h"

class CZVFaxControl : public CZVAppControl {
public:
    ~CZVFaxControl() override = default;
    // 0 when idle.
    virtual int GetState() { return m_state; }
    virtual int Stop()
    {
        m_state = 0;
        return 1;
    }

protected:
    int m_state = 0;
};
