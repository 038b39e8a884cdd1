#include "OndrelWindowUtil.h"

void ActivateWindow(wxTopLevelWindow* window)
{
    if (!window)
        return;
    if (window->IsIconized())
        window->Iconize(false);
    window->Show(true);
    window->Raise();
}

void SetTopMost(wxTopLevelWindow* window, ZVTopMost flag)
{
    if (!window)
        return;
    long style = window->GetWindowStyleFlag();
    switch (flag) {
    case ZV_TOPMOST_ON:
        style |= wxSTAY_ON_TOP;
        break;
    case ZV_TOPMOST_OFF:
        style &= ~wxSTAY_ON_TOP;
        break;
    case ZV_TOPMOST_TOP:
        style &= ~wxSTAY_ON_TOP;
        break;
    }
    if (style != window->GetWindowStyleFlag())
        window->SetWindowStyleFlag(style);
    // Raise on a hidden window would not show it, and on a shown one it stacks without focus.
    if (flag == ZV_TOPMOST_TOP && window->IsShown())
        window->Raise();
}
