// A close request as a window manager sends it (the displays of the tests have no manager).
#pragma once

// WM_DELETE_WINDOW to window on the default display; false when it could not be sent.
bool SendDeleteWindow(unsigned long window);
