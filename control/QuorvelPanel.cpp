// The module's panel factory: every new control gets the phone panel unless a test chose another.
#include "QuorvelPanel.h"

#include <atomic>
#include <new>

#include "SIPPhoneWnd.h"

namespace {

IQuorvelPanel* MakePhonePanel(CQuorvelCtrl* ctrl) { return new (std::nothrow) CSIPPhoneWnd(ctrl); }

std::atomic<QuorvelPanelFactory> g_factory{&MakePhonePanel};

}  // namespace

QuorvelPanelFactory QuorvelSetPanelFactory(QuorvelPanelFactory factory)
{
    return g_factory.exchange(factory ? factory : &MakePhonePanel);
}

QuorvelPanelFactory QuorvelGetPanelFactory() { return g_factory.load(); }
