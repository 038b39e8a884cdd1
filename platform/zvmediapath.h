// Marks the functions a call's 20 ms frame runs through. The compiler gathers them in one part of
// the text section: a frame then runs through a few pages of code instead of dozens scattered
// over the program. Each page costs a TLB entry, and on kernels that flush the TLB at every system
// call (page-table isolation without PCID) the entries are lost twice a frame, at the receive and
// at the send, so each page touched is a page walk paid again every frame.
#pragma once

#if defined(__GNUC__)
#define ZV_MEDIA_PATH __attribute__((hot))
#else
#define ZV_MEDIA_PATH
#endif
