// The front-end's message log: the text of the settings form's log box, which every routine of the
// front-end writes to. It keeps between about 100 and 201 lines: after the 201st line the oldest
// hundred go at the next line, or the whole log when its text was cleared or shortened since the
// hundredth line was counted.
#pragma once
#include <string>

#include "zvtypes.h"

// Longest line the log keeps; a longer message is cut there, so the log stays bounded whatever a
// peer sends.
constexpr size_t ZV_LOG_LINE_MAX = 1024;

class CMessageLog {
public:
    // Appends message and a carriage return and line feed. Control characters (a line break
    // inside a message among them) are written as "\xNN", so every message stays one line.
    void AddMessage(const std::string& message);

    const std::string& Text() const { return m_text; }
    // The user may edit the box: the count and the mark stay as they were.
    void SetText(const std::string& text)
    {
        m_text = text;
        m_caret = m_text.size();
    }
    // Where the box puts its caret (and its selection start): the end, after each message.
    size_t Caret() const { return m_caret; }
    SHORT Count() const { return m_count; }
    LONG MarkLength() const { return m_markLength; }

    // What AddMessage appends for message, without the line end.
    static std::string CleanLine(const std::string& message);

private:
    std::string m_text;
    size_t m_caret = 0;
    SHORT m_count = 0;
    LONG m_markLength = 0;
};
