// libquorvel.so as a host with windows meets it: registered, created by ProgID, activated in a
// site that fills the host's frame; its background, its about box and its property page drawn on
// the display and shot.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/testing.h>

#include <string>

#include "QuorvelIds.h"
#include "QuorvelPropPage.h"
#include "control_test_util.h"
#include "zvcomcreate.h"
#include "zvdispatch.h"
#include "zvguitest.h"
#include "zvinplace.h"

namespace {

// The fixture creates a control library's objects by ProgID against a temporary registry and gives
// them a real wxFrame whose one panel serves as the in-place site. SetUp runs the registrar on the
// library first, since Create can resolve a ProgID only after that. A test then activates the
// object in the site, lets window work finish with Settle, and measures a screenshot or the site's
// child list. The tests drop their references before they end, so TearDown can destroy the frame,
// let go of the unused library and leave the registry for last.
class CtrlDisplay : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        ZVRunResult r = Run({ZV_QUORVEL_REGSVR, ZV_QUORVEL_LIBRARY});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        frame = new wxFrame(nullptr, wxID_ANY, "host", wxDefaultPosition, wxSize(320, 240));
        site = new wxPanel(frame);  // a frame's only child fills it
        frame->Show();
        // SiteRect reads the panel's client size, which matches the frame only once the frame has
        // been shown and laid out.
        ZVGuiTest::Settle();
    }
    void TearDown() override
    {
        // Destroying a top-level window is deferred to the event loop, so Settle has to run before
        // the frame is really gone.
        frame->Destroy();
        ZVGuiTest::Settle();
        // This comes after the frame is destroyed, so no window created by the library is left
        // when it may be unloaded.
        CoFreeUnusedLibraries();
        ZVTempRegistry::TearDown();
    }

    template <class T>
    T* Create(const char* progId, REFIID iid)
    {
        // The checks here are EXPECT because ASSERT needs a function returning void. On failure
        // the object stays null, so callers assert on the result. On success they own one
        // reference.
        CLSID clsid;
        EXPECT_EQ(CLSIDFromString(progId, &clsid), S_OK);
        T* object = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, (void**)&object), S_OK);
        return object;
    }

    RECT SiteRect() const
    {
        wxSize s = site->GetClientSize();
        // The rectangle is relative to the site, so it starts at 0,0 and its right and bottom
        // edges equal the width and height.
        return RECT{0, 0, s.x, s.y};
    }

    wxFrame* frame = nullptr;
    wxPanel* site = nullptr;
};

// The about box is shot while it is up, then dismissed with OK.
class CShootAbout final : public wxExpectModalBase<wxDialog> {
public:
    // The hook's method is const and the object lives only for the wxTEST_DIALOG statement, so
    // results leave through pointers to the test's locals.
    explicit CShootAbout(ZVGuiTest::Shot* shot, wxRect* button) : m_shot(shot), m_button(button) {}

protected:
    int OnInvoked(wxDialog* dialog) const override
    {
        // The hook answers in place of ShowModal, so the dialog would never appear unless it is
        // shown here.
        dialog->Show();
        ZVGuiTest::Settle();
        *m_shot = ZVGuiTest::Take(dialog, "about");
        // If there is no OK button the rectangle keeps its empty default, which the test asserts
        // against.
        if (wxWindow* ok = dialog->FindWindow(wxID_OK))
            *m_button = ok->GetRect();
        dialog->Hide();
        return wxID_OK;
    }

private:
    ZVGuiTest::Shot* m_shot;
    wxRect* m_button;
};

TEST_F(CtrlDisplay, ControlPaintsItsBackgroundInTheHostsSite)
{
    IDispatch* ctrl = Create<IDispatch>(ZV_QUORVEL_CTRL_PROGID, IID_IDispatch);
    ASSERT_NE(ctrl, nullptr);
    IZVInPlaceObject* inplace = nullptr;
    // QueryInterface adds a second reference to the same object. Both must be given back before
    // the last Release can return 0.
    ASSERT_EQ(ctrl->QueryInterface(IID_IZVInPlaceObject, (void**)&inplace), S_OK);
    RECT r = SiteRect();
    ASSERT_EQ(inplace->InPlaceActivate(site, &r), S_OK);
    ZVGuiTest::Settle();
    // Activation must add exactly one child to the empty site. The pointer taken from the list is
    // borrowed and is not used after deactivation.
    ASSERT_EQ(site->GetChildren().size(), 1u);
    wxWindow* window = site->GetChildren().front();
    EXPECT_EQ(window->GetSize(), site->GetClientSize());

    ZVGuiTest::Shot shot = ZVGuiTest::Take(frame, "control");
    ASSERT_FALSE(shot.Empty());
    // The phone panel covers the control's window: mostly its background colour, no white.
    EXPECT_GT(shot.Share(0x85B2EB, 0, 0, shot.width, shot.height), 0.4) << shot.path;
    EXPECT_LT(shot.Share(0xFFFFFF, 0, 0, shot.width, shot.height), 0.05) << shot.path;

    // The host resizes its site; the control follows.
    RECT half{10, 10, 110, 60};
    // A RECT holds edges while a wxRect holds sizes: 110 - 10 gives the width of 100 and 60 - 10
    // the height of 50.
    ASSERT_EQ(inplace->SetObjectRects(&half), S_OK);
    ZVGuiTest::Settle();
    EXPECT_EQ(window->GetRect(), wxRect(10, 10, 100, 50));

    // Deactivated, the window goes; released, so does the library.
    ASSERT_EQ(inplace->InPlaceDeactivate(), S_OK);
    ZVGuiTest::Settle();
    EXPECT_TRUE(site->GetChildren().empty());
    inplace->Release();
    EXPECT_EQ(ctrl->Release(), 0u);
}

TEST_F(CtrlDisplay, ReleasedWhileActiveTheWindowGoesWithIt)
{
    IDispatch* ctrl = Create<IDispatch>(ZV_QUORVEL_CTRL_PROGID, IID_IDispatch);
    ASSERT_NE(ctrl, nullptr);
    IZVInPlaceObject* inplace = nullptr;
    ASSERT_EQ(ctrl->QueryInterface(IID_IZVInPlaceObject, (void**)&inplace), S_OK);
    RECT r = SiteRect();
    ASSERT_EQ(inplace->InPlaceActivate(site, &r), S_OK);
    // From here ctrl is the host's only reference, and the control has not been deactivated.
    inplace->Release();
    // The timer ticks while the host's loop runs.
    ZVGuiTest::RunLoopFor(600);
    // A result of 0 shows that neither the window nor its timer keeps a counted reference to the
    // control.
    EXPECT_EQ(ctrl->Release(), 0u);
    ZVGuiTest::Settle();
    EXPECT_TRUE(site->GetChildren().empty());
    // The loop runs on past the release so that a timer still ticking for the destroyed control
    // would show itself here.
    ZVGuiTest::RunLoopFor(600);
}

TEST_F(CtrlDisplay, AboutBoxIsShownModalAndShot)
{
    IDispatch* ctrl = Create<IDispatch>(ZV_QUORVEL_CTRL_PROGID, IID_IDispatch);
    ASSERT_NE(ctrl, nullptr);
    ZVGuiTest::Shot shot;
    wxRect button;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    wxTEST_DIALOG(
        EXPECT_EQ(ctrl->Invoke(-552, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK),
        CShootAbout(&shot, &button));
    ASSERT_FALSE(shot.Empty());
    EXPECT_GT(shot.width, 100);
    EXPECT_GT(shot.height, 40);
    EXPECT_GT(shot.ColourCount(0, 0, shot.width, shot.height), 4u) << shot.path;  // text drawn
    // The OK button lies inside the box, below its text, and something is drawn there.
    ASSERT_FALSE(button.IsEmpty());
    EXPECT_TRUE(wxRect(0, 0, shot.width, shot.height).Contains(button)) << shot.path;
    EXPECT_GT(button.y, shot.height / 3);
    EXPECT_GT(shot.ColourCount(button.x, button.y, button.width, button.height), 2u) << shot.path;
    EXPECT_EQ(ctrl->Release(), 0u);
}

TEST_F(CtrlDisplay, PropertyPageShowsOneGeneralTabAndApplyChangesNothing)
{
    IQuorvelPropertyPage* page = Create<IQuorvelPropertyPage>(ZV_QUORVEL_PROPPAGE_PROGID, IID_IQuorvelPropertyPage);
    ASSERT_NE(page, nullptr);
    ZVPropPageInfo info;
    ASSERT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.title, "General");
    EXPECT_EQ(info.helpText, "Names to appear in the control");
    EXPECT_EQ(info.helpFile, "QUORVEL.HLP");
    EXPECT_EQ(info.helpContext, 0u);

    // The host's property frame: the page above OK and Apply, whose handlers apply the page.
    auto* host = new wxDialog(frame, wxID_ANY, "Properties", wxDefaultPosition, wxSize(360, 280));
    // The page area ends at y 220 and the buttons start at 230, so the page cannot cover them.
    auto* area = new wxPanel(host, wxID_ANY, wxPoint(0, 0), wxSize(360, 220));
    auto* ok = new wxButton(host, wxID_OK, "OK", wxPoint(180, 230));
    auto* apply = new wxButton(host, wxID_APPLY, "Apply", wxPoint(270, 230));
    int applied = 0;
    // Only an S_OK adds to the count, since the comparison yields 0 or 1. The handler does not
    // call Skip, so the dialog's default handling of OK does not run and the host stays open for
    // the checks.
    for (wxButton* b : {ok, apply})
        b->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { applied += page->Apply() == S_OK; });
    IZVInPlaceObject* inplace = nullptr;
    ASSERT_EQ(page->QueryInterface(IID_IZVInPlaceObject, (void**)&inplace), S_OK);
    RECT r{0, 0, 360, 220};
    ASSERT_EQ(inplace->InPlaceActivate(area, &r), S_OK);
    host->Show();
    ZVGuiTest::Settle();

    ZVGuiTest::Shot shot = ZVGuiTest::Take(host, "proppage");
    ASSERT_FALSE(shot.Empty());
    EXPECT_GT(shot.ColourCount(0, 0, shot.width, 220), 4u) << shot.path;
    wxNotebook* tabs = nullptr;
    // The walk follows the first child at each level down from the area. It stops at the first
    // notebook, or with tabs still null when a window has no children.
    for (wxWindow* w = area; w && !tabs;) {
        wxWindowList& children = w->GetChildren();
        w = children.empty() ? nullptr : children.front();
        tabs = dynamic_cast<wxNotebook*>(w);
    }
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->GetPageCount(), 1u);
    EXPECT_EQ(tabs->GetPageText(0), "General");
    // Screen coordinates make the two rectangles comparable, as the notebook may sit several
    // parents below the area.
    wxRect t = tabs->GetScreenRect();
    wxRect a = area->GetScreenRect();
    EXPECT_TRUE(a.Contains(t));
    EXPECT_GT(t.width, a.width / 2);

    // The whole store is compared as text before and after both clicks, so a value added, changed
    // or removed by Apply would be noticed.
    const std::string before = ZVDumpStore(path);
    for (wxButton* b : {apply, ok}) {
        wxCommandEvent click(wxEVT_BUTTON, b->GetId());
        click.SetEventObject(b);
        b->GetEventHandler()->ProcessEvent(click);
    }
    ZVGuiTest::Settle();
    EXPECT_EQ(applied, 2);
    EXPECT_EQ(ZVDumpStore(path), before);

    inplace->Release();
    EXPECT_EQ(page->Release(), 0u);
    host->Destroy();
}

}  // namespace
