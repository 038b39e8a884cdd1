// Window routines the forms share: bringing a window forward and switching its top-most state.
#pragma once
#include <wx/toplevel.h>

// Restores the window when it is minimised, shows it and brings it to the foreground; nothing for
// null.
void ActivateWindow(wxTopLevelWindow* window);

enum ZVTopMost {
    ZV_TOPMOST_OFF = 0,
    ZV_TOPMOST_ON = 1,
    ZV_TOPMOST_TOP = 2,  // above the other ordinary windows, not top-most
};

// Changes only the stacking: the window is neither moved, resized, activated nor shown by it.
void SetTopMost(wxTopLevelWindow* window, ZVTopMost flag);
