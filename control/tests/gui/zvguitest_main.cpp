// The main of every GUI test program: wx is started once, on the display scripts/xvfb-test made,
// and its log goes to standard error, since a log box would wait for a click that never comes.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdio>

#include "zvguitest.h"

namespace {

class CZVGuiTestListener final : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override { ZVGuiTest::TestEnded(!info.result()->Failed()); }
};

// Hosts bring their own application object; so do the tests. Nothing runs in OnInit: wx is only
// initialized (wxEntryStart), the tests drive the events themselves.
class CZVGuiTestApp final : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CZVGuiTestListener());
    wxApp::SetInstance(new CZVGuiTestApp());
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "wx could not start: is there a display (scripts/xvfb-test)?\n");
        return 2;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr());
    int rc = RUN_ALL_TESTS();
    wxEntryCleanup();
    return rc;
}
