// The control's window with the control's objects linked in and a recording panel: its timer fires
// the queued events on the host's thread while the host's loop runs, also when a handler runs a
// loop of its own (as a modal dialog does) or drops the host's last reference.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <thread>

#include "ctrl_test_util.h"
#include "zvguitest.h"

namespace {

using Lines = std::vector<std::string>;

class CtrlWindow : public ZVCtrlTest {
protected:
    void SetUp() override
    {
        ZVCtrlTest::SetUp();
        frame = new wxFrame(nullptr, wxID_ANY, "host", wxDefaultPosition, wxSize(240, 160));
        site = new wxPanel(frame);
        frame->Show();
        ZVGuiTest::Settle();
        Advise(ctrl, &sink);
        IZVInPlaceObject* inplace = nullptr;
        ASSERT_EQ(ctrl->QueryInterface(IID_IZVInPlaceObject, (void**)&inplace), S_OK);
        wxSize s = site->GetClientSize();
        RECT r{0, 0, s.x, s.y};
        ASSERT_EQ(inplace->InPlaceActivate(site, &r), S_OK);
        inplace->Release();
        ZVGuiTest::Settle();
    }
    void TearDown() override
    {
        ZVCtrlTest::TearDown();
        frame->Destroy();
        ZVGuiTest::Settle();
    }

    wxFrame* frame = nullptr;
    wxPanel* site = nullptr;
    CZVEventSink sink;
};

TEST_F(CtrlWindow, TimerFiresQueuedEventsOnTheHostsThread)
{
    const std::thread::id host = std::this_thread::get_id();
    bool onHost = true;
    sink.handler = [&](DISPID, const std::vector<VARIANT>&) { onHost &= std::this_thread::get_id() == host; };
    std::thread engine([this] {
        Object()->QueueCallOffered(1, "alice", "bob", "", "", "10.1.1.1", 5060);
        Object()->QueueCallIdle(1, 487, "Request Terminated");
    });
    engine.join();
    EXPECT_TRUE(sink.events.empty());
    ZVGuiTest::RunLoopFor(700);  // more than one tick of 500 ms
    EXPECT_EQ(sink.events, (Lines{"OnCallOffered(1,alice,bob,,,10.1.1.1,s5060)", "OnCallIdle(1)",
                                  "OnCallIdleEx(1,487,Request Terminated)"}));
    EXPECT_TRUE(onHost);
}

TEST_F(CtrlWindow, HandlersLoopDoesNotReenterAndReleaseInAHandlerIsSafe)
{
    Call("Start");
    ZVTestPanelLog().Take();
    IDispatch* hostRef = ctrl;
    ctrl = nullptr;
    Lines seenInNestedLoop;
    sink.handler = [&](DISPID id, const std::vector<VARIANT>&) {
        if (id == QUORVEL_EVENT_ONCALLRINGING) {
            // A modal loop of the host's: the timer ticks in it, the running pass is not entered.
            size_t before = sink.events.size();
            ZVGuiTest::RunLoopFor(700);
            seenInNestedLoop.assign(sink.events.begin() + (long)before, sink.events.end());
        }
        if (id == QUORVEL_EVENT_ONCALLCONNECTED && hostRef) {
            IDispatch* last = hostRef;
            hostRef = nullptr;
            last->Release();
        }
    };
    CQuorvelCtrl* object = static_cast<CQuorvelCtrl*>(hostRef);
    object->QueueCallRinging(1);
    object->QueueCallConnected(1);
    object->QueueCallSessionProgress(1);
    ZVGuiTest::RunLoopFor(700);
    EXPECT_TRUE(seenInNestedLoop.empty());
    EXPECT_EQ(sink.events, (Lines{"OnCallRinging(1)", "OnCallConnected(1)", "OnCallSessionProgress(1)"}));
    EXPECT_EQ(hostRef, nullptr);
    EXPECT_EQ(ZVTestPanelLog().Take(), (Lines{"Stop", "~panel"}));
    // The window left the host's site with the control.
    ZVGuiTest::RunLoopFor(600);
    EXPECT_TRUE(site->GetChildren().empty());
}

}  // namespace
