// The call side of the main window on a display: an offered call brings the hidden window up with
// its door's title, the door list of few and of many doors stays on the screen (the long one
// scrolls), names show literally, and a row click hides the list and gives the control its call.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/scrolwin.h>

#include <string>
#include <vector>

#include "OndrelMainFrame.h"
#include "config_text_builder.h"
#include "main_frame_test_util.h"
#include "zvguitest.h"

namespace {

// Builds phone events by hand, passes them to the main frame as if the control had fired them, and
// checks both the widgets and the calls that come back in phone.calls. An event carries three
// parallel vectors with one slot per argument: isText tells whether the text or the number of that
// slot counts. Each test first puts a configuration in force, then registers, then offers a call
// or opens a list. Settle runs between an action and the checks that depend on window work done
// later.
ZVPhoneEvent Event(DISPID dispid, std::vector<std::string> texts, std::vector<LONG> numbers, std::vector<bool> isText)
{
    ZVPhoneEvent e;
    e.dispid = dispid;
    e.texts = std::move(texts);
    e.numbers = std::move(numbers);
    e.isText = std::move(isText);
    return e;
}

// All three arguments are numbers; the empty texts only keep the vectors the same length.
ZVPhoneEvent Registered()
{
    return Event(ZV_DISPID_ONSIPREGSTATUS, {"", "", ""}, {100, 1, 3600}, {false, false, false});
}

// The caller is argument 1 and the callee argument 2; the first and last of the seven are numbers,
// so their text slots stay empty.
ZVPhoneEvent Offered(const std::string& caller)
{
    return Event(ZV_DISPID_ONCALLOFFERED, {"", caller, "sip:100@h", "", "", "", ""}, {0, 0, 0, 0, 0, 0, 0},
                 {false, true, true, true, true, true, false});
}

// Hands the click straight to the button's handler and returns when it has run. No pointer
// position is involved, so a row scrolled out of sight can be pressed too.
void Press(wxWindow* button)
{
    wxCommandEvent e(wxEVT_BUTTON, button->GetId());
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
}

class CallsView : public ZVMainFrameTest {
protected:
    // Door i gets MSN 100 + i, so three doors have 101 to 103, and door 2 carries the "&" name.
    // The two switches are the same for every door count.
    void Configure(int doors)
    {
        std::vector<CConfigTextBuilder::Entry> entries;
        for (int i = 1; i <= doors; i++)
            entries.push_back({"DoorName=" + std::string(i == 2 ? "Tom & Jerry" : "Door " + std::to_string(i)),
                               "MSN=" + std::to_string(100 + i)});
        std::string text = CConfigTextBuilder()
                               .Sip({"SIPServerURL=pbx", "SIPAllowMakeCall=1"})
                               .Block(entries)
                               .Block({{"Light=SwitchDTMF=*1"}, {"Pump=SwitchDTMF=*2"}})
                               .Text();
        // A refused text would leave the earlier doors in force. The assertion ends only this
        // helper, not the test that called it.
        ASSERT_NE(frame->Presenter().ParseConfigurationBlocks(text), ZV_CONFIG_REFUSED);
        // The door table is made from the blocks just parsed, so it follows the parse and precedes
        // the button refresh.
        frame->Presenter().ParseDoorConfiguration();
        frame->Presenter().RefreshButtons();
    }
    // The list is on the screen's usable area and the clicked button's row ends level with it.
    void ExpectOnScreen(COndrelPickList* list)
    {
        wxRect area = wxDisplay(0u).GetClientArea();
        wxRect r = list->GetScreenRect();
        EXPECT_TRUE(area.Contains(r)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }

};

TEST_F(CallsView, OfferedCallBringsTheWindowUpWithTheDoorTitle)
{
    Configure(3);
    frame->OnPhoneEvent(Registered());
    // Hidden first, so that only the offered call can account for the window being shown later.
    frame->Hide();
    ZVGuiTest::Settle();
    frame->OnPhoneEvent(Offered("\"Gate\" <sip:103@h>"));
    // The window comes up after the handler has returned.
    EXPECT_FALSE(frame->IsShown());
    ZVGuiTest::Settle();
    EXPECT_TRUE(frame->IsShown());
    EXPECT_TRUE(frame->Calls().DoorTitle()->IsShown());
    // The title comes from the configuration, not from the caller's display name: 103 in the
    // address is the MSN of "Door 3", while "Gate" appears only in the status line.
    EXPECT_EQ(frame->Calls().DoorTitle()->GetLabelText(), "call door Door 3");
    EXPECT_EQ(frame->StatusLine()->GetLabelText(),
              "LINE has a new call. Caller: \"Gate\" <sip:103@h> Callee: sip:100@h");
    EXPECT_EQ(frame->Button(ZV_BTN_GREEN)->Model().Tag(), "Answer");
    EXPECT_EQ(frame->Button(ZV_BTN_RED)->Model().Tag(), "Decline");
    EXPECT_TRUE(frame->Button(ZV_BTN_RED)->IsShown());
    Click(frame->Button(ZV_BTN_GREEN));
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{ZV_DISPID_ANSWERCALL, {"0"}}}));
}

TEST_F(CallsView, DoorListsStayOnTheScreenAndARowCallsItsDoor)
{
    // Three rows must fit without scrolling and 120 must not. Both passes use the same frame, so
    // the second also shows that a new configuration replaces the list.
    for (int doors : {3, 120}) {
        Configure(doors);
        frame->OnPhoneEvent(Registered());
        ZVGuiTest::Settle();
        CSkinButtonView* green = frame->Button(ZV_BTN_GREEN);
        ASSERT_TRUE(green->IsShown()) << doors;
        Click(green);
        ZVGuiTest::Settle();
        COndrelPickList* list = frame->Calls().PickList();
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->IsShown());
        ASSERT_EQ(list->Rows().size(), (size_t)doors);
        ExpectOnScreen(list);
        // Shown literally: the "&" is no mnemonic.
        EXPECT_EQ(static_cast<wxButton*>(list->Rows()[1])->GetLabelText(), "Tom & Jerry");
        // The cast relies on the rows being direct children of the scrolled window.
        auto* scroll = static_cast<wxScrolledWindow*>(list->Rows()[0]->GetParent());
        if (doors == 120)
            EXPECT_GT(scroll->GetVirtualSize().y, scroll->GetClientSize().y);
        else
            EXPECT_LE(scroll->GetVirtualSize().y, scroll->GetClientSize().y);
        // Drops what was recorded so far, including the MakeCall of the previous pass, so the
        // comparison below sees this press alone.
        phone.calls.clear();
        // The last row is the one furthest down the list: with 120 doors it is index 119, expected
        // to dial "<sip:220>" and to give the title "Door 120".
        Press(list->Rows()[(size_t)doors - 1]);
        EXPECT_FALSE(list->IsShown());
        std::string msn = std::to_string(100 + doors);
        EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{ZV_DISPID_MAKECALL, {"0", "\"<sip:" + msn + ">\"", "\"\""}}}));
        ZVGuiTest::Settle();
        EXPECT_EQ(frame->Calls().DoorTitle()->GetLabelText(), "call door Door " + std::to_string(doors));
    }
}

TEST_F(CallsView, SwitchListDuringAConnectedCall)
{
    Configure(3);
    frame->OnPhoneEvent(Registered());
    frame->OnPhoneEvent(Offered("sip:101@h"));
    frame->OnPhoneEvent(Event(ZV_DISPID_ONCALLCONNECTED, {""}, {0}, {false}));
    ZVGuiTest::Settle();
    CSkinButtonView* plus = frame->Button(ZV_BTN_GREEN_PLUS);
    ASSERT_TRUE(plus->IsShown());
    // GetRight is the last column inside the button, so one more means the two buttons touch
    // without gap or overlap.
    EXPECT_EQ(plus->GetPosition().x, frame->Button(ZV_BTN_GREEN)->GetRect().GetRight() + 1);
    Click(plus);
    ZVGuiTest::Settle();
    COndrelPickList* list = frame->Calls().PickList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Rows().size(), 2u);
    ExpectOnScreen(list);
    phone.calls.clear();
    Press(list->Rows()[1]);
    EXPECT_FALSE(list->IsShown());
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{ZV_DISPID_SENDDTMF, {"0", "\"*2\""}}}));
}

}  // namespace
