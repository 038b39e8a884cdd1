// Files for the audio tests: a temporary folder removed with its files, whole-file reads and
// writes, and little- and big-endian fields of a header.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zvtypes.h"

namespace zvaudiotest {

using Bytes = std::vector<BYTE>;

// Owns its folder from construction to destruction. An empty path means creation failed, and the
// destructor then removes nothing.
class TempDir {
public:
    explicit TempDir(const char* prefix = "zvaudio")
    {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        const char* made = mkdtemp(buf.data());
        path = made ? made : "";
    }
    ~TempDir()
    {
        if (path.empty())
            return;
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A file that cannot be opened gives the same empty result as an empty file.
inline Bytes ReadAll(const std::string& name)
{
    Bytes out;
    FILE* f = fopen(name.c_str(), "rb");
    if (!f)
        return out;
    BYTE buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// The ASSERT macros return from this function only; the calling test carries on after a failure
// here.
inline void WriteAll(const std::string& name, const Bytes& data)
{
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

// The caller must ensure at + 3 is inside b. The top byte is made unsigned before shifting, since
// 0x80 or more would not fit a signed int. Bytes 1A 04 00 00 give 1050.
inline DWORD LE32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((DWORD)b[at + 3] << 24);
}
inline WORD LE16(const Bytes& b, size_t at) { return (WORD)(b[at] | (b[at + 1] << 8)); }
// Most significant byte first: 00 00 1F 40 gives 8000.
inline DWORD BE32(const Bytes& b, size_t at)
{
    return ((DWORD)b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

}  // namespace zvaudiotest
