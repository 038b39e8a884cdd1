#include "QuorvelQueues.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ZVLog.h"

size_t QuorvelCopyText(char* dest, size_t size, const char* text, size_t length)
{
    if (!dest || size == 0)
        return 0;
    memset(dest, 0, size);
    if (!text)
        return 0;
    size_t n = length < size - 1 ? length : size - 1;
    if (n < length) {
        // The byte at the cut starts no sequence: back up over the continuation bytes to the
        // sequence's lead byte (at most three; text that is not UTF-8 is cut where it stands).
        size_t back = 0;
        while (back < 3 && n > back && ((unsigned char)text[n - back] & 0xC0) == 0x80)
            back++;
        if (back > 0 && ((unsigned char)text[n - back] & 0xC0) == 0xC0)
            n -= back;
    }
    memcpy(dest, text, n);
    return n;
}

size_t QuorvelCopyText(char* dest, size_t size, const char* text)
{
    return QuorvelCopyText(dest, size, text, text ? strlen(text) : 0);
}

int QuorvelParseInt(const char* text)
{
    if (!text)
        return 0;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return 0;
    return (int)v;
}

void QuorvelLogDropped(const char* name, uint64_t dropped, uint64_t total)
{
    CZVLogInterface::Log(2, "Quorvel: %s queue full, %llu records dropped (%llu in all)", name,
                         (unsigned long long)dropped, (unsigned long long)total);
}
