// The panel a control gets until the phone panel is built: it answers every operation with a
// log line and never runs an engine, so call, volume and mute operations reach nothing.
#include "QuorvelPanel.h"

#include <atomic>
#include <new>

#include "ZVLog.h"

namespace {

class CQuorvelStandInPanel final : public IQuorvelPanel {
public:
    void Start() override { Refuse("Start"); }
    void Stop() override {}
    void Restart() override { Refuse("Restart"); }
    bool IsEngineRunning() override { return false; }
    void MakeCall(long, const char*, const char*) override {}
    void HungupCall(long) override {}
    void AnswerCall(long) override {}
    void HoldCall(long) override {}
    void TransferCall(long, const char*) override {}
    void SendDTMF(long, const char*) override {}
    void SetSpeakerVolume(double) override {}
    void SetMicrophoneVolume(double) override {}
    void MuteSpeaker(bool) override {}
    void MuteMicrophone(bool) override {}
    void EnableConference(bool) override {}
    void* CreatePanelWindow(void*, int, const RECT&) override { return nullptr; }

private:
    static void Refuse(const char* what)
    {
        CZVLogInterface::Log(2, "Quorvel: %s refused: this control has no phone panel", what);
    }
};

IQuorvelPanel* MakeStandInPanel(CQuorvelCtrl*) { return new (std::nothrow) CQuorvelStandInPanel(); }

std::atomic<QuorvelPanelFactory> g_factory{&MakeStandInPanel};

}  // namespace

QuorvelPanelFactory QuorvelSetPanelFactory(QuorvelPanelFactory factory)
{
    return g_factory.exchange(factory ? factory : &MakeStandInPanel);
}

QuorvelPanelFactory QuorvelGetPanelFactory() { return g_factory.load(); }
