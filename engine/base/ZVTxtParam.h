// A list of name=value lines, as carried in command texts and message bodies. Unlike the
// configuration file, "#" starts no comment here, and of two lines with the same name the first
// one is found.
#pragma once
#include <cstddef>

#include "ZVPtArray.h"

struct ZVTxtParamEntry {
    char name[128];
    char value[256];
};

class CTxtParam {
public:
    CTxtParam();
    virtual ~CTxtParam();
    CTxtParam(const CTxtParam&) = delete;
    CTxtParam& operator=(const CTxtParam&) = delete;

    // Replaces the list with the lines of text; a line is cut at "//", a line without "=" is
    // skipped, and name and value are trimmed of blanks (cut to 127 and 255 characters).
    // Lines longer than 2,047 characters are skipped whole. Always true.
    bool Parse(const char* text);
    // Appends a copy of entry; false when memory is exhausted.
    bool Add(const ZVTxtParamEntry& entry);
    // 0 with the value of the first entry named name in dest (cut to size), -1 when absent.
    int Find(const char* name, char* dest, size_t size);
    // true when the list was parsed and holds name.
    bool GetString(const char* name, char* dest, size_t size);
    bool GetInt(const char* name, int* value);
    int GetCount();
    // Frees all entries; a parsed list stays parsed.
    void Clear();

private:
    CPtArray m_entries{true};
    bool m_parsed = false;
};
