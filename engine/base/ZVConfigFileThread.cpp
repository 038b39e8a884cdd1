#include "ZVConfigFileThread.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ZVLog.h"
#include "ZVString.h"
#include "ZVTextUtil.h"

namespace {

constexpr const char* kBlanks = " \t\r\n";

// Cuts a key to what the entry's field holds, so that lookups and sets of an over-long key meet
// the entry it was stored under.
struct CutKey {
    explicit CutKey(const char* key) { ZVStrCopyN(text, sizeof text, key); }
    char text[sizeof(ZVCfgEntry::key)];
};

// Reads one line without its LF into buf (kLineMax + 2 bytes). The line's length, without a
// final CR, is set in *length; *overlong when it is longer than kLineMax (its rest is consumed
// and dropped). false at the end of the file with nothing read, or on a read error.
bool ReadLine(FILE* file, char* buf, size_t* length, bool* overlong)
{
    constexpr size_t keep = CConfigFileThread::kLineMax + 1;
    size_t n = 0;
    bool any = false;
    *overlong = false;
    int c;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (n < keep)
            buf[n++] = (char)c;
        else
            *overlong = true;
    }
    if (!any || (c == EOF && ferror(file)))
        return false;
    if (n > 0 && buf[n - 1] == '\r')
        n--;
    if (n > CConfigFileThread::kLineMax)
        *overlong = true;
    buf[n] = '\0';
    *length = n;
    return true;
}

void CutAt(char* text, const char* marker)
{
    if (char* p = strstr(text, marker))
        *p = '\0';
}

// As atol, but a number out of range saturates instead of being undefined.
long ParseLong(const char* text) { return strtol(text, nullptr, 10); }

}  // namespace

CConfigFileThread::CConfigFileThread(int32_t reloadPeriodMs, bool startThread) : m_reloadPeriodMs(reloadPeriodMs)
{
    SetThreadName("zv-config");
    if (startThread && !Start(true))
        CZVLogInterface::Log(1, "CConfigFileThread - the reload thread could not be started");
}

CConfigFileThread::~CConfigFileThread()
{
    StopAndJoin(200);
    ZVAPI::CMutexLock lock(m_mutex);
    m_index.clear();
    m_entries.Lock();
    ZVPtArrayDeleteAllAs<ZVCfgEntry>(m_entries);
    m_entries.Unlock();
}

CConfigFileThread::FileStamp CConfigFileThread::StampOf(const struct stat& st)
{
    FileStamp s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    return s;
}

bool CConfigFileThread::Load(const char* path)
{
    if (!path || !*path)
        return false;
    FILE* file = fopen(path, "r");
    if (!file)
        return false;
    CZVLogInterface::Log(4, "CConfigFileThread::Load() - loading{%s}", path);
    bool ok;
    int32_t skipped;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        // The stamp is taken before reading: a change made while the file is read shows as a
        // newer stamp at the next pass instead of being taken for what was read.
        struct stat st;
        FileStamp stamp;
        if (fstat(fileno(file), &st) == 0)
            stamp = StampOf(st);
        m_skippedLines = 0;
        ok = ParseFile(file);
        skipped = m_skippedLines;
        ZVStrCopyN(m_path, sizeof m_path, path);
        m_loaded = stamp;
    }
    fclose(file);
    if (skipped)
        CZVLogInterface::Log(2, "CConfigFileThread::Load() - %d line(s) longer than %d characters skipped in {%s}",
                             (int)skipped, (int)kLineMax, path);
    if (!ok)
        CZVLogInterface::Log(1, "CConfigFileThread::Load() - read error in {%s}", path);
    return ok;
}

bool CConfigFileThread::ParseFile(FILE* file)
{
    if (!file)
        return false;
    ZVAPI::CMutexLock lock(m_mutex);
    char line[kLineMax + 2];
    size_t length;
    bool overlong;
    while (ReadLine(file, line, &length, &overlong)) {
        if (overlong) {
            m_skippedLines++;
            continue;
        }
        CutAt(line, "//");
        CutAt(line, "#");
        char* text = ZVStrTrim(line, kBlanks);
        char* eq = strchr(text, '=');
        if (!*text || !eq)
            continue;
        *eq = '\0';
        char* key = ZVStrTrim(text, kBlanks);
        char* value = ZVStrTrim(eq + 1, kBlanks);
        if (!*key)
            continue;
        SetString(key, value);
    }
    return !ferror(file);
}

ZVCfgEntry* CConfigFileThread::FindLocked(const char* key)
{
    auto it = m_index.find(std::string_view(key));
    return it == m_index.end() ? nullptr : it->second;
}

bool CConfigFileThread::HasKey(const char* key)
{
    if (!key)
        return false;
    CutKey k(key);
    ZVAPI::CMutexLock lock(m_mutex);
    return FindLocked(k.text) != nullptr;
}

const char* CConfigFileThread::GetString(const char* key, const char* defaultValue)
{
    if (!key)
        return defaultValue;
    CutKey k(key);
    ZVAPI::CMutexLock lock(m_mutex);
    ZVCfgEntry* e = FindLocked(k.text);
    return e ? e->value : defaultValue;
}

void CConfigFileThread::SetString(const char* key, const char* value)
{
    if (!key || !value)
        return;
    CutKey k(key);
    ZVAPI::CMutexLock lock(m_mutex);
    if (ZVCfgEntry* e = FindLocked(k.text)) {
        // Readers hold pointers into the entry: an unchanged value is not written again.
        if (strncmp(e->value, value, sizeof e->value - 1) != 0)
            ZVStrCopyN(e->value, sizeof e->value, value);
        return;
    }
    ZVCfgEntry* e = new (std::nothrow) ZVCfgEntry();
    if (!e)
        return;
    ZVStrCopyN(e->key, sizeof e->key, k.text);
    ZVStrCopyN(e->value, sizeof e->value, value);
    try {
        m_index.emplace(std::string_view(e->key), e);
    } catch (const std::bad_alloc&) {
        delete e;
        return;
    }
    if (m_entries.Add(e) < 0) {
        m_index.erase(std::string_view(e->key));
        delete e;
    }
}

int CConfigFileThread::GetInt(const char* key, int defaultValue)
{
    long v = GetLong(key, defaultValue);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

long CConfigFileThread::GetLong(const char* key, long defaultValue)
{
    if (!key)
        return defaultValue;
    CutKey k(key);
    ZVAPI::CMutexLock lock(m_mutex);
    ZVCfgEntry* e = FindLocked(k.text);
    return e ? ParseLong(e->value) : defaultValue;
}

bool CConfigFileThread::ReloadPass()
{
    std::string path;
    {
        ZVAPI::CMutexLock lock(m_mutex);
        if (!m_path[0])
            return false;
        struct stat st;
        FileStamp now;
        if (stat(m_path, &st) == 0)
            now = StampOf(st);
        if (now == m_loaded)
            return false;
        if (!now.exists) {
            // A deleted file leaves the values as they are; it is read again when it reappears.
            m_loaded = now;
            return false;
        }
        path = m_path;
    }
    return Load(path.c_str());
}

bool CConfigFileThread::RunOnce()
{
    // A period of (almost) nothing would turn the pass into a busy loop of stat calls.
    constexpr int32_t kShortestPeriodMs = 10;
    ReloadPass();
    SleepWhileRunning((DWORD)(m_reloadPeriodMs > kShortestPeriodMs ? m_reloadPeriodMs : kShortestPeriodMs));
    return true;
}

int32_t CConfigFileThread::GetCount() { return m_entries.GetCount(); }

void CConfigFileThread::GetPath(char* dest, size_t size)
{
    ZVAPI::CMutexLock lock(m_mutex);
    ZVStrCopyN(dest, size, m_path);
}
