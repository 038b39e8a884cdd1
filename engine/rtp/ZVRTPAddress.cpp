#include <cstdio>

#include "ZVRTPDefs.h"

namespace ZVRTP {

bool ZVRTPParseDottedQuad(const char* text, uint32_t& ip)
{
    if (!text)
        return false;
    uint32_t value = 0;
    const char* p = text;
    for (int field = 0; field < 4; ++field) {
        if (field > 0) {
            if (*p != '.')
                return false;
            ++p;
        }
        int digits = 0;
        uint32_t part = 0;
        while (*p >= '0' && *p <= '9') {
            if (++digits > 3)
                return false;
            part = part * 10 + (uint32_t)(*p - '0');
            ++p;
        }
        if (digits == 0 || part > 255)
            return false;
        value = (value << 8) | part;
    }
    if (*p != '\0')
        return false;
    ip = value;
    return true;
}

char* ZVRTPFormatAddress(uint32_t ip, char* text, size_t size)
{
    if (!text || size == 0)
        return text;
    snprintf(text, size, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}

}  // namespace ZVRTP
