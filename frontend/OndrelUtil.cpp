/*
 * Builds the version text from the first two parts of a dotted version string, and makes random
 * identifiers from the system's random bytes. VersionPart moves the caller's pointer past the part
 * it read, which is how FormatVersion gets major and minor from two equal calls.
 */
#include "OndrelUtil.h"

#include <sys/random.h>

#include <cerrno>

#include "zvguid.h"

#ifndef ZV_ONDRELFON_VERSION
#define ZV_ONDRELFON_VERSION "0.0.0"
#endif

namespace {

// The decimal number at the start of text, up to the next dot; 0 when there is none. Stops
// adding digits where the value would pass what a version number may be.
unsigned long VersionPart(const char*& text)
{
    unsigned long value = 0;
    bool digits = false;
    while (*text >= '0' && *text <= '9') {
        // Keeps value at 999999999 or less, within a 32-bit long; further digits are skipped but
        // still consumed.
        if (value < 100000000ul)
            value = value * 10 + (unsigned long)(*text - '0');
        digits = true;
        text++;
    }
    // Digits followed by anything but a dot or the end void the part: "2x.5" gives 0 and 5.
    if (!digits || (*text && *text != '.'))
        value = 0;
    while (*text && *text != '.')
        text++;
    if (*text == '.')
        text++;
    return value;
}

}  // namespace

std::string FormatVersion(const char* version)
{
    const char* p = version ? version : "";
    unsigned long major = VersionPart(p);
    unsigned long minor = VersionPart(p);
    return "Ondrel SIP Phone Vers. " + std::to_string(major) + "." + std::to_string(minor);
}

const char* OndrelBuildVersion() { return ZV_ONDRELFON_VERSION; }

std::string GetVersion() { return FormatVersion(OndrelBuildVersion()); }

std::string GenerateGUID()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until all 16 are there.
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        got += (size_t)n;
    }
    bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    GUID g;
    // Packed with the first byte highest, so the version digit set in bytes[6] leads the third
    // group of the text.
    g.Data1 = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    g.Data2 = (uint16_t)(bytes[4] << 8 | bytes[5]);
    g.Data3 = (uint16_t)(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; i++)
        g.Data4[i] = bytes[8 + i];
    std::string braced = ZVGuidToString(g);
    return braced.substr(1, braced.size() - 2);
}
