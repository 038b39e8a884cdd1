/*
 * Turns name=value text into heap-allocated entries and looks them up by exact, case-sensitive
 * name. Parse empties the list, then cuts each line into a fixed-size entry that Add copies into
 * the array. GetInt reads through GetString, which goes through Find, a linear scan under the
 * array's lock. Clear takes the same lock, so an entry is not freed while its value is being
 * copied.
 */
#include "ZVTxtParam.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "ZVString.h"

namespace {

constexpr size_t kLineMax = 2047;

std::string_view TrimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

void CopyCut(char* dest, size_t size, std::string_view s)
{
    // One byte is kept for the terminator: with size 128, 127 characters fit whole and 128 are cut
    // to 127.
    size_t n = s.size() < size ? s.size() : size - 1;
    memcpy(dest, s.data(), n);
    dest[n] = '\0';
}

}  // namespace

CTxtParam::CTxtParam() = default;

CTxtParam::~CTxtParam() { Clear(); }

bool CTxtParam::Parse(const char* text)
{
    Clear();
    m_parsed = true;
    if (!text)
        return true;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kLineMax)
            continue;
        // The cut comes before the split, so a value cannot hold "//": "path=a//b" yields "a".
        size_t comment = line.find("//");
        if (comment != std::string_view::npos)
            line = line.substr(0, comment);
        // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        ZVTxtParamEntry entry;
        CopyCut(entry.name, sizeof entry.name, TrimBlanks(line.substr(0, eq)));
        CopyCut(entry.value, sizeof entry.value, TrimBlanks(line.substr(eq + 1)));
        Add(entry);
    }
    return true;
}

bool CTxtParam::Add(const ZVTxtParamEntry& entry)
{
    ZVTxtParamEntry* copy = new (std::nothrow) ZVTxtParamEntry(entry);
    if (!copy)
        return false;
    // A negative index means the array did not take the copy, so it is freed here.
    if (m_entries.Add(copy) < 0) {
        delete copy;
        return false;
    }
    return true;
}

int CTxtParam::Find(const char* name, char* dest, size_t size)
{
    if (!name)
        return -1;
    int result = -1;
    m_entries.Lock();
    for (int32_t i = 0; i < m_entries.GetCount(); i++) {
        auto* e = static_cast<ZVTxtParamEntry*>(m_entries.ItemAt(i));
        if (strcmp(e->name, name) == 0) {
            ZVStrCopyN(dest, size, e->value);
            result = 0;
            break;
        }
    }
    m_entries.Unlock();
    return result;
}

// Entries put in by Add alone stay hidden here until Parse has run, though Find sees them.
bool CTxtParam::GetString(const char* name, char* dest, size_t size) { return m_parsed && Find(name, dest, size) == 0; }

bool CTxtParam::GetInt(const char* name, int* value)
{
    // As large as an entry's value, so no digits are cut off.
    char text[256];
    if (!value || !GetString(name, text, sizeof text))
        return false;
    *value = atoi(text);
    return true;
}

int CTxtParam::GetCount() { return m_entries.GetCount(); }

void CTxtParam::Clear()
{
    m_entries.Lock();
    ZVPtArrayDeleteAllAs<ZVTxtParamEntry>(m_entries);
    m_entries.Unlock();
}
