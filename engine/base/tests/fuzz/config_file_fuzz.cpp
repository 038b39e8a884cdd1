// libFuzzer target of the engine's configuration file: any bytes, read as the file by the store,
// and compared with a plain reader of the same rules: lines end at LF (a CR before it belongs to
// the line end), a line past the longest is skipped whole, "//" and then "#" start comments, a
// line without "=" or without a key is ignored, key and value lose blanks at both ends and are cut
// to their fields, the last line of a key wins. Every key the reference finds must read back with
// its value, no other key may exist, and the typed getters must agree with strtol's reading.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ZVConfigFileThread.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

const char kBlanks[] = " \t\r\n";

std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(kBlanks);
    if (a == std::string::npos)
        return std::string();
    return s.substr(a, s.find_last_not_of(kBlanks) - a + 1);
}

std::map<std::string, std::string> ReferenceRead(const std::string& file)
{
    std::map<std::string, std::string> out;
    size_t from = 0;
    while (from < file.size()) {
        const size_t lf = file.find('\n', from);
        std::string line = file.substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        from = lf == std::string::npos ? file.size() : lf + 1;
        if (line.size() > CConfigFileThread::kLineMax + 1)
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > CConfigFileThread::kLineMax)
            continue;
        line = line.substr(0, line.find('\0'));  // the store reads the line as C text
        line = line.substr(0, line.find("//"));
        line = line.substr(0, line.find('#'));
        line = Trim(line);
        const size_t eq = line.find('=');
        if (line.empty() || eq == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (key.empty())
            continue;
        key.resize(std::min(key.size(), sizeof(ZVCfgEntry::key) - 1));
        value.resize(std::min(value.size(), sizeof(ZVCfgEntry::value) - 1));
        out[key] = value;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::map<std::string, std::string> expected = ReferenceRead(text);

    CConfigFileThread store(1000, false);
    // A stream over an exact copy of the bytes; an empty file reads as a lone line end, which
    // gives nothing either.
    std::string copy = text.empty() ? std::string("\n") : text;
    FILE* file = fmemopen(copy.data(), copy.size(), "r");
    Require(file != nullptr);
    Require(store.ParseFile(file));
    fclose(file);

    Require(store.GetCount() == (int32_t)expected.size());
    for (const auto& [key, value] : expected) {
        Require(store.HasKey(key.c_str()));
        Require(value == store.GetString(key.c_str(), "\x01missing"));
        errno = 0;
        const long reference = strtol(value.c_str(), nullptr, 10);
        const long read = store.GetLong(key.c_str(), -7);
        Require(read == reference);
        Require(store.GetInt(key.c_str(), -7) == (read > INT_MAX ? INT_MAX : read < INT_MIN ? INT_MIN : (int)read));
    }
    // A set of a key the file gave and a read of it meet the same entry.
    if (!expected.empty()) {
        const std::string& key = expected.begin()->first;
        store.SetString(key.c_str(), "changed");
        Require(strcmp(store.GetString(key.c_str(), ""), "changed") == 0);
        Require(store.GetCount() == (int32_t)expected.size());
    }
    return 0;
}
