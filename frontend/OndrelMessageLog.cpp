#include "OndrelMessageLog.h"

#include <cstdio>

namespace {

// The cut keeps the text valid UTF-8 where it was: a character whose bytes the cut would split
// goes whole (the view turns the text into Unicode, and a broken tail would lose more).
void DropUnfinishedSequence(std::string& line)
{
    size_t end = line.size();
    size_t lead = end;
    while (lead > 0 && end - lead < 4 && ((unsigned char)line[lead - 1] & 0xC0) == 0x80)
        lead--;
    if (lead == 0)
        return;
    unsigned char b = (unsigned char)line[lead - 1];
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > 1 && end - (lead - 1) < need)
        line.resize(lead - 1);
}

}  // namespace

std::string CMessageLog::CleanLine(const std::string& message)
{
    std::string line;
    line.reserve(message.size() < ZV_LOG_LINE_MAX ? message.size() : ZV_LOG_LINE_MAX);
    for (char c : message) {
        unsigned char u = (unsigned char)c;
        char escaped[8];
        const char* piece = &c;
        size_t n = 1;
        if (u < 0x20 || u == 0x7F) {
            n = (size_t)snprintf(escaped, sizeof(escaped), "\\x%02X", u);
            piece = escaped;
        }
        // An escape is never split: the line ends before the piece that does not fit.
        if (line.size() + n > ZV_LOG_LINE_MAX) {
            DropUnfinishedSequence(line);
            break;
        }
        line.append(piece, n);
    }
    return line;
}

void CMessageLog::AddMessage(const std::string& message)
{
    if (m_count == 100)
        m_markLength = (LONG)m_text.size();
    if (m_count < 201) {
        m_count++;
    } else if ((LONG)m_text.size() <= m_markLength) {
        m_text.clear();
        m_count = 0;
    } else {
        m_text.erase(0, (size_t)m_markLength);
        m_count = 100;
    }
    m_text += CleanLine(message);
    m_text += "\r\n";
    m_caret = m_text.size();
}
