/*
 * Cuts a byte stream into command lines at each line feed, however the bytes are split between
 * calls. Feed keeps an unfinished line in m_fragment and passes finished ones to Complete, which
 * trims and checks them. A line over the limit is skipped up to its line feed, across calls if
 * needed, and End resets this state when the stream is over.
 */
#include "ZVNetLineFramer.h"

#include <cstring>

#include "ZVLog.h"
#include "ZVNetCmd.h"

// Returns the bytes consumed, and the caller must feed the rest again: "A\nB\n" with maxLines 1
// returns 2.
size_t CZVNetLineFramer::Feed(const char* data, size_t length, std::vector<std::string>& lines, const char* from,
                              size_t maxLines)
{
    size_t count = 0;
    const char* p = data;
    const char* end = data + length;
    while (p < end && count < maxLines) {
        const char* lf = (const char*)memchr(p, '\n', (size_t)(end - p));
        const char* stop = lf ? lf : end;
        size_t n = (size_t)(stop - p);
        if (m_discarding) {
            if (lf)
                m_discarding = false;
        } else if (m_fragment.size() + n > kMaxLine) {
            CZVLogInterface::LogCat(0x700, 2, "Command line from %s longer than %u bytes dropped", from ? from : "",
                                    (unsigned)kMaxLine);
            m_fragment.clear();
            // If the line feed is already here, the long line is over; otherwise its remaining
            // bytes must be skipped too.
            m_discarding = lf == nullptr;
        } else if (lf) {
            // A line that lies whole in the input is passed on without being copied into the
            // fragment.
            if (m_fragment.empty()) {
                Complete(p, n, lines, &count, from);
            } else {
                m_fragment.append(p, n);
                Complete(m_fragment.data(), m_fragment.size(), lines, &count, from);
                m_fragment.clear();
            }
        } else {
            m_fragment.append(p, n);
        }
        p = lf ? lf + 1 : end;
    }
    return (size_t)(p - data);
}

// Returns the size of the dropped rest, which is 0 while an overlong line is being skipped.
size_t CZVNetLineFramer::End(const char* from)
{
    size_t n = m_fragment.size();
    if (n > 0)
        CZVLogInterface::LogCat(0x700, 3, "Unfinished command line from %s dropped [%s]", from ? from : "",
                                ZVNetCmd::TextForLog(m_fragment, 128).c_str());
    m_fragment.clear();
    m_discarding = false;
    return n;
}

// Blank and refused lines leave the count alone, so they do not use up maxLines.
void CZVNetLineFramer::Complete(const char* text, size_t length, std::vector<std::string>& lines, size_t* count,
                                const char* from)
{
    size_t start = 0;
    size_t n = ZVNetCmd::TrimLine(text, length, &start);
    if (n == 0)
        return;
    if (!ZVNetCmd::IsPrintableLine(text + start, n)) {
        CZVLogInterface::LogCat(0x700, 2, "Command line from %s dropped: it holds control bytes [%s]", from ? from : "",
                                ZVNetCmd::TextForLog(text + start, n).c_str());
        return;
    }
    lines.emplace_back(text + start, n);
    (*count)++;
}
