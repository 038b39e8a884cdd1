// The call side of the main window on wx: applies the call model's buttons, door title and status
// line to the window, runs the model's timers on a one-shot wx timer, hands it the control's
// events and the call buttons' clicks, and shows the door and switch lists. The lists are
// ordinary windows, not modal loops: a click or an event never runs inside another handler.
#pragma once
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <vector>

#include "OndrelCalls.h"
#include "OndrelPhoneHost.h"
#include "OndrelSkin.h"

class COndrelMainFrame;

// A pop-up list of one button a row under a close button; rows beyond the screen scroll.
class COndrelPickList : public wxDialog {
public:
    // onPick gets the row's tag after the list has hidden itself. anchor: the clicked button, in
    // screen coordinates; the list opens upwards from it and stays on the screen.
    COndrelPickList(wxWindow* parent, const wxString& name, const std::vector<ZVPickEntry>& entries,
                    const wxRect& anchor, std::function<void(const std::string&)> onPick);
    // The row buttons, in order (for tests).
    const std::vector<wxWindow*>& Rows() const { return m_rows; }

private:
    std::vector<wxWindow*> m_rows;
};

class COndrelCallView final : public CCallHost {
public:
    explicit COndrelCallView(COndrelMainFrame& frame);
    ~COndrelCallView() override;

    CCallModel& Model() { return m_model; }
    void SetPhone(IDispatch* phone) { m_phone = phone; }
    // An event of the control, on the wx thread.
    void OnPhoneEvent(const ZVPhoneEvent& event);
    wxStaticText* DoorTitle() { return m_doorTitle; }
    // The list shown last (null before the first).
    COndrelPickList* PickList() { return m_pick; }

    // CCallHost
    int64_t Now() override;
    void Defer(std::function<void()> fn) override;
    void RestoreWindow() override;
    void RedrawCameraArea() override;
    void CallViewChanged() override;
    void ShowDoorList(const std::vector<ZVPickEntry>& entries) override;
    void ShowSwitchList(const std::vector<ZVPickEntry>& entries) override;

private:
    class CTimer : public wxTimer {
    public:
        explicit CTimer(std::function<void()> fn) : m_fn(std::move(fn)) {}
        void Notify() override { m_fn(); }

    private:
        std::function<void()> m_fn;
    };

    // Runs a click or an event with the window's current language, then re-arms the timer.
    void Run(const std::function<void()>& fn);
    void ArmTimer();
    void ShowList(const wxString& name, ZVSkinButtonKind anchor, const std::vector<ZVPickEntry>& entries,
                  std::function<void(const std::string&)> onPick);

    COndrelMainFrame& m_frame;
    IDispatch* m_phone = nullptr;
    CCallModel m_model;
    CTimer m_timer;
    wxStaticText* m_doorTitle = nullptr;
    COndrelPickList* m_pick = nullptr;
};
