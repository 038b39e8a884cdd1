// Cuts the byte stream of one connection into command lines. A line ends with a line feed; a
// carriage return before it and blanks at both ends are not part of it. The unfinished line is
// kept for the next read and never grows beyond kMaxLine: a longer line is dropped through its
// line feed (logged once), so that no client can make the engine hold more than that. A line that
// holds NUL or control bytes (tab aside) is dropped and logged with those bytes escaped. Empty
// lines are skipped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CZVNetLineFramer {
public:
    static constexpr size_t kMaxLine = 8192;

    // Appends the lines that data completes to lines, at most maxLines of them; from names the
    // peer in log lines. Returns the bytes used: all of data, or the bytes through the feed of the
    // last line appended when maxLines stopped it.
    size_t Feed(const char* data, size_t length, std::vector<std::string>& lines, const char* from,
                size_t maxLines = SIZE_MAX);
    // The stream ended: an unfinished line is dropped (logged); returns its length.
    size_t End(const char* from);
    size_t GetFragmentSize() const { return m_fragment.size(); }
    bool IsDiscarding() const { return m_discarding; }

private:
    void Complete(const char* text, size_t length, std::vector<std::string>& lines, size_t* count, const char* from);


    std::string m_fragment;
    bool m_discarding = false;  // inside an overlong line, waiting for its line feed
};
