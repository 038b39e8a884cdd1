// What the tests that run ondrelfon on a display share: shell commands, the program's visible
// windows (xdotool) and the tray icon's place in trayer's panel (xwininfo).
#pragma once
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace ZVDesktop {

// How long a test waits for what the program does not promise to do quickly: a sanitized program
// starting, its window appearing, a second start handing over, a process ending after its test.
// Several such programs may start at once on a loaded machine; a wait ends as soon as its
// condition holds.
constexpr int kSlowMs = 60000;

// The program's own measure of its shutdown: the milliseconds in its last "... N ms after the
// stop signal" line (from the signal's arrival to its end); -1 without one.
inline long MsAfterStopSignal(const std::string& output)
{
    const std::string mark = " ms after the stop signal";
    const size_t at = output.rfind(mark);
    if (at == std::string::npos)
        return -1;
    size_t begin = at;
    while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9')
        begin--;
    return begin == at ? -1 : std::stol(output.substr(begin, at - begin));
}

inline std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<unsigned long> VisibleMainWindows()
{
    std::vector<unsigned long> ids;
    std::istringstream in(Shell("xdotool search --onlyvisible --name '^Ondrel SIP Phone$' 2>/dev/null"));
    unsigned long id;
    while (in >> id)
        ids.push_back(id);
    return ids;
}

inline size_t VisibleWindowsOfClass(const char* cls)
{
    std::istringstream in(Shell(std::string("xdotool search --onlyvisible --class '") + cls + "' 2>/dev/null"));
    size_t n = 0;
    unsigned long id;
    while (in >> id)
        n++;
    return n;
}

// The centre of the first 16×22 window inside trayer's "panel", in root coordinates; false
// without one.
inline bool TrayIconCentre(int* x, int* y)
{
    std::istringstream in(Shell("xwininfo -root -tree 2>/dev/null"));
    std::string line;
    bool inPanel = false;
    size_t panelIndent = 0;
    while (std::getline(in, line)) {
        size_t indent = line.find_first_not_of(' ');
        if (line.find("\"panel\": (\"panel\" \"trayer\")") != std::string::npos) {
            inPanel = true;
            panelIndent = indent;
            continue;
        }
        if (!inPanel || indent == std::string::npos)
            continue;
        if (indent <= panelIndent && line.find("0x") == indent) {
            inPanel = false;
            continue;
        }
        size_t geo = line.find(" 16x22+");
        if (geo == std::string::npos)
            continue;
        // "...  16x22+103+1  +1263+1": the last pair is the absolute place.
        size_t abs = line.rfind(" +");
        if (abs == std::string::npos || sscanf(line.c_str() + abs + 1, "+%d+%d", x, y) != 2)
            continue;
        *x += 8;
        *y += 11;
        return true;
    }
    return false;
}

}  // namespace ZVDesktop
