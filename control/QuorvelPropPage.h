// The control's property page. The control has no properties of its own, so the page shows one
// tab, "General", and exchanges nothing: Apply changes nothing in the control. A host places the
// page in its property frame through IZVInPlaceObject and asks IQuorvelPropertyPage for its title
// and help.
#pragma once
#include <string>

#include "zvinplace.h"
#include "zvunknown.h"

inline constexpr IID IID_IQuorvelPropertyPage = {
    0x5C1D7A2E, 0x4B8F, 0x4E21, {0x9A, 0x63, 0x1F, 0x0C, 0xB4, 0x72, 0xD8, 0x15}};

struct ZVPropPageInfo {
    std::string title;     // the tab's caption
    std::string helpText;  // what the page is for
    std::string helpFile;
    DWORD helpContext;
};

struct IQuorvelPropertyPage : IUnknown {
    virtual HRESULT GetPageInfo(ZVPropPageInfo* info) = 0;
    // The host's OK and Apply: the page's values go to the objects it edits.
    virtual HRESULT Apply() = 0;
};

constexpr const char* QUORVEL_PROPPAGE_CAPTION = "General";
constexpr const char* QUORVEL_PROPPAGE_HELPTEXT = "Names to appear in the control";
constexpr DWORD QUORVEL_PROPPAGE_HELPCONTEXT = 0;

// The page's window, made by its view (QuorvelPropPageWindow.cpp): a page with a tab control
// holding the "General" tab, as a child of parent (a wxWindow*) over rect; null without wx.
void* QuorvelCreatePropPageWindow(void* parent, const RECT& rect);
void QuorvelMovePropPageWindow(void* window, const RECT& rect);
void QuorvelDestroyPropPageWindow(void* window);

class CQuorvelPropPage final : public IQuorvelPropertyPage, public IZVInPlaceObject {
public:
    // The factory's creation function: a new page holding one reference; null when memory runs out.
    static IUnknown* CreateObject();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetPageInfo(ZVPropPageInfo* info) override;
    HRESULT Apply() override;

    HRESULT InPlaceActivate(void* parent, const RECT* rect) override;
    HRESULT SetObjectRects(const RECT* rect) override;
    HRESULT InPlaceDeactivate() override;

    // No control of the page is bound to a property.
    void DoDataExchange() {}

private:
    CQuorvelPropPage();
    ~CQuorvelPropPage();

    CZVRefCount m_refs;
    void* m_window = nullptr;
};
