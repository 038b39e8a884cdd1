// The engine log into a temporary file for the length of a test, and the lines written after it
// was opened (lines queued before, even a mark of an earlier one, belong to others).
#pragma once
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ZVLog.h"
#include "zvpath.h"

class TempLog {
public:
    explicit TempLog(const std::string& stem = "zvsipprocess")
    {
        static int serial = 0;
        m_mark = "test log " + std::to_string(++serial) + " begins";
        name = ZVGetTempFolder() + stem + "." + std::to_string(getpid()) + ".log";
        ZVLogSetConsoleEcho(false);
        ZVLogOpen(name.c_str(), 4, 1 << 24);
        CZVLogInterface::Log(1, "%s", m_mark.c_str());
    }
    ~TempLog()
    {
        ZVLogClose();
        unlink(name.c_str());
        // Lines still queued go nowhere rather than into a file of a later test.
        ZVLogOpen("/dev/null", 4, 1 << 20);
        ZVLogClose();
    }
    // Lines after the mark; closes the log.
    std::vector<std::string> Lines()
    {
        ZVLogClose();
        std::ifstream in(name);
        std::vector<std::string> out;
        bool on = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find(m_mark) != std::string::npos)
                on = true;
            else if (on)
                out.push_back(line);
        }
        return out;
    }
    // The lines that hold text.
    std::vector<std::string> LinesWith(const std::string& text)
    {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
    int Count(const std::string& text) { return (int)LinesWith(text).size(); }
    std::string name;

private:
    std::string m_mark;
};
