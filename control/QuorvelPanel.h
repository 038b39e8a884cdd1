// The phone panel as the control sees it: the control hands it the host's call operations and
// the engine's start and stop, and asks it for the environment's volumes, mutes and conference
// switch. The panel pops the control's configuration queue when it starts and queues the
// engine's events on the control. A panel factory lets the module (or a test) choose the panel
// every new control gets.
#pragma once
#include "zvinplace.h"

class CQuorvelCtrl;

class IQuorvelPanel {
public:
    virtual ~IQuorvelPanel() = default;

    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void Restart() = 0;
    // true between a successful Start and Stop: the environment exists.
    virtual bool IsEngineRunning() = 0;

    virtual void MakeCall(long channel, const char* called, const char* caller) = 0;
    virtual void HungupCall(long channel) = 0;
    virtual void AnswerCall(long channel) = 0;
    virtual void HoldCall(long channel) = 0;
    virtual void TransferCall(long channel, const char* transferee) = 0;
    virtual void SendDTMF(long channel, const char* digits) = 0;

    // 1.0 is full volume; values above pass on unchanged.
    virtual void SetSpeakerVolume(double volume) = 0;
    virtual void SetMicrophoneVolume(double volume) = 0;
    virtual void MuteSpeaker(bool mute) = 0;
    virtual void MuteMicrophone(bool mute) = 0;
    virtual void EnableConference(bool enabled) = 0;

    // The panel's window as a child of parent (a wxWindow*) with the given id over rect; null
    // when the panel draws nothing of its own. The window is destroyed with its parent.
    virtual void* CreatePanelWindow(void* parent, int id, const RECT& rect) = 0;
};

// Makes the panel of a new control (which the panel may keep, to queue events on it); null when
// memory runs out.
typedef IQuorvelPanel* (*QuorvelPanelFactory)(CQuorvelCtrl* ctrl);

// The factory new controls use from now on; null restores the module's own. Returns the previous.
QuorvelPanelFactory QuorvelSetPanelFactory(QuorvelPanelFactory factory);
QuorvelPanelFactory QuorvelGetPanelFactory();
