#include "ZVErrorText.h"

#include <cstdio>
#include <cstring>

namespace ZVAPI {

namespace {
// GNU strerror_r may return a static text instead of filling the buffer; the XSI one fills it.
[[maybe_unused]] const char* Pick(char* result, char*) { return result; }
[[maybe_unused]] const char* Pick(int rc, char* buffer) { return rc == 0 ? buffer : nullptr; }
}  // namespace

const char* ZVGetErrorText(int errnum)
{
    thread_local char text[256];
    text[0] = 0;
    const char* msg = Pick(strerror_r(errnum, text, sizeof(text)), text);
    if (!msg || !*msg) {
        snprintf(text, sizeof(text), "error %d", errnum);
        return text;
    }
    return msg;
}

}  // namespace ZVAPI
