// The property page's view: a panel holding a tab control with the one "General" tab.
#include <wx/app.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/weakref.h>

#include "QuorvelPropPage.h"

namespace {

// Holds the page's window weakly: the host may destroy its frame, and the window with it, first.
struct CQuorvelPropPageHandle {
    wxWeakRef<wxPanel> panel;
};

}  // namespace

void* QuorvelCreatePropPageWindow(void* parent, const RECT& rect)
{
    if (!wxTheApp || !parent)
        return nullptr;
    auto* panel = new wxPanel(static_cast<wxWindow*>(parent), wxID_ANY, wxPoint(rect.left, rect.top),
                              wxSize(rect.right - rect.left, rect.bottom - rect.top));
    auto* tabs = new wxNotebook(panel, wxID_ANY);
    tabs->AddPage(new wxPanel(tabs, wxID_ANY), QUORVEL_PROPPAGE_CAPTION, true);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tabs, 1, wxEXPAND | wxALL, 6);
    panel->SetSizer(sizer);
    panel->Layout();
    return new CQuorvelPropPageHandle{panel};
}

void QuorvelMovePropPageWindow(void* window, const RECT& rect)
{
    auto* handle = static_cast<CQuorvelPropPageHandle*>(window);
    if (handle && handle->panel)
        handle->panel->SetSize(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

void QuorvelDestroyPropPageWindow(void* window)
{
    auto* handle = static_cast<CQuorvelPropPageHandle*>(window);
    if (!handle)
        return;
    if (handle->panel)
        handle->panel->Destroy();
    delete handle;
}
