#include "QuorvelPropPage.h"

#include <new>

#include "QuorvelApp.h"
#include "QuorvelIds.h"

IUnknown* CQuorvelPropPage::CreateObject()
{
    CQuorvelPropPage* page = new (std::nothrow) CQuorvelPropPage();
    return page ? static_cast<IQuorvelPropertyPage*>(page) : nullptr;
}

CQuorvelPropPage::CQuorvelPropPage() { CQuorvelApp::Get().ModuleLock().Lock(); }

CQuorvelPropPage::~CQuorvelPropPage()
{
    InPlaceDeactivate();
    CQuorvelApp::Get().ModuleLock().Unlock();
}

HRESULT CQuorvelPropPage::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IQuorvelPropertyPage)
        *object = static_cast<IQuorvelPropertyPage*>(this);
    else if (iid == IID_IZVInPlaceObject)
        *object = static_cast<IZVInPlaceObject*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG CQuorvelPropPage::AddRef() { return m_refs.Increment(); }

ULONG CQuorvelPropPage::Release()
{
    ULONG left = m_refs.Decrement();
    if (left == 0)
        delete this;
    return left;
}

HRESULT CQuorvelPropPage::GetPageInfo(ZVPropPageInfo* info)
{
    if (!info)
        return E_POINTER;
    info->title = QUORVEL_PROPPAGE_CAPTION;
    info->helpText = QUORVEL_PROPPAGE_HELPTEXT;
    info->helpFile = ZV_QUORVEL_HELPFILE;
    info->helpContext = QUORVEL_PROPPAGE_HELPCONTEXT;
    return S_OK;
}

HRESULT CQuorvelPropPage::Apply()
{
    DoDataExchange();
    return S_OK;
}

HRESULT CQuorvelPropPage::InPlaceActivate(void* parent, const RECT* rect)
{
    if (!parent || !rect)
        return E_INVALIDARG;
    InPlaceDeactivate();
    m_window = QuorvelCreatePropPageWindow(parent, *rect);
    return m_window ? S_OK : E_FAIL;
}

HRESULT CQuorvelPropPage::SetObjectRects(const RECT* rect)
{
    if (!rect)
        return E_INVALIDARG;
    if (!m_window)
        return E_UNEXPECTED;
    QuorvelMovePropPageWindow(m_window, *rect);
    return S_OK;
}

HRESULT CQuorvelPropPage::InPlaceDeactivate()
{
    if (m_window) {
        void* w = m_window;
        m_window = nullptr;
        QuorvelDestroyPropPageWindow(w);
    }
    return S_OK;
}
