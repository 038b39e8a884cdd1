// What the tests of the front-end's main window share: no other instance of the program, a
// mouse click in a window's middle, and the window made over a recording control.
#pragma once
#include <gtest/gtest.h>
#include <wx/event.h>
#include <wx/window.h>

#include <cstdlib>

#include "OndrelMainFrame.h"
#include "frontend_test_util.h"
#include "zvguitest.h"

class CNoOtherInstance final : public CInstanceChannel {
public:
    bool OtherInstanceRunning() override { return false; }
    bool AskOtherToRestore() override { return false; }
};

// A press and release of the left button in the middle of w.
inline void Click(wxWindow* w)
{
    for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
        wxMouseEvent e(type);
        e.SetPosition(wxPoint(w->GetClientSize().x / 2, w->GetClientSize().y / 2));
        e.SetEventObject(w);
        w->GetEventHandler()->ProcessEvent(e);
    }
}

// The main window, loaded in English with no configuration server, its calls going to a recording
// control.
class ZVMainFrameTest : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        setenv("LANG", "en_US.UTF-8", 1);
        SaveSetting("morquent", "Trelvane", "URL", "");
        frame = new COndrelMainFrame(instances);
        ASSERT_TRUE(frame->Presenter().Form_Load());
        frame->Calls().SetPhone(&phone);
        ZVGuiTest::Settle();
    }
    void TearDown() override
    {
        if (frame) {
            frame->Calls().SetPhone(nullptr);
            frame->Destroy();
            ZVGuiTest::Settle();
        }
        ZVFrontendTemp::TearDown();
    }
    CNoOtherInstance instances;
    COndrelMainFrame* frame = nullptr;
    CRecordingDispatch phone;
};
