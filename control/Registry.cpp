#include "Registry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ZVLog.h"

namespace {

std::mutex g_zoneMutex;
std::string g_zone;

std::string WithBackslash(std::string path)
{
    if (path.empty() || path.back() != '\\')
        path += '\\';
    return path;
}

}  // namespace

bool CRegistry::Open(const std::string& keyPath)
{
    Close();
    if (!m_store.Open()) {
        CZVLogInterface::Log(2, "Registry: the store cannot be opened; key %s not opened", keyPath.c_str());
        return false;
    }
    if (!m_store.CreateKey(keyPath)) {
        CZVLogInterface::Log(2, "Registry: key %s cannot be opened or created", keyPath.c_str());
        m_store.Close();
        return false;
    }
    m_key = WithBackslash(keyPath);
    m_open = true;
    return true;
}

void CRegistry::Close()
{
    if (!m_open)
        return;
    m_store.Close();
    m_key.clear();
    m_open = false;
}

ZVRegRead CRegistry::Read(const char* name, char* buffer, size_t size, size_t* length)
{
    if (buffer && size > 0)
        buffer[0] = '\0';
    if (length)
        *length = 0;
    std::string text;
    if (!name || !ReadText(name, &text))
        return ZVRegRead::Missing;
    if (length)
        *length = text.size();
    // The store keeps whatever bytes were written; a zero inside ends the text as it would end a
    // registry string.
    const size_t n = strnlen(text.c_str(), text.size());
    if (!buffer || n + 1 > size)
        return ZVRegRead::TooLong;
    memcpy(buffer, text.c_str(), n);
    buffer[n] = '\0';
    return ZVRegRead::Ok;
}

bool CRegistry::ReadText(const char* name, std::string* text)
{
    return m_open && name && m_store.GetString(m_key, name, text);
}

bool CRegistry::Write(const char* name, const char* text)
{
    return m_open && name && m_store.SetString(m_key, name, text ? text : "");
}

bool SetAppRegistryZone(const char* zone)
{
    const std::string z = zone ? zone : "";
    if (z.size() > QUORVEL_REG_MAX_ZONE) {
        CZVLogInterface::Log(2, "Registry: a zone name of %zu characters refused (at most %zu)", z.size(),
                             QUORVEL_REG_MAX_ZONE);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    g_zone = z;
    return true;
}

std::string GetAppRegistryZone()
{
    std::lock_guard<std::mutex> lock(g_zoneMutex);
    return g_zone;
}

std::string AppRegistryKeyPath(const char* subKey)
{
    std::string path = QUORVEL_REG_BASE_KEY;
    const std::string zone = GetAppRegistryZone();
    if (!zone.empty())
        path += WithBackslash(zone);
    if (subKey && *subKey)
        path += WithBackslash(subKey);
    return path;
}

CRegistry* OpenAppRegistryKey(const char* subKey)
{
    const std::string path = AppRegistryKeyPath(subKey);
    if (path.size() > QUORVEL_REG_MAX_PATH) {
        CZVLogInterface::Log(2, "Registry: key path of %zu characters refused (at most %zu)", path.size(),
                             QUORVEL_REG_MAX_PATH);
        return nullptr;
    }
    auto* registry = new CRegistry();
    if (!registry->Open(path)) {
        delete registry;
        return nullptr;
    }
    return registry;
}

void CloseAppRegistryKey(CRegistry* registry)
{
    if (!registry)
        return;
    registry->Close();
    delete registry;
}

bool ReadRegSetting(CRegistry* registry, const char* name, char* buffer, size_t size)
{
    if (!registry) {
        if (buffer && size > 0)
            buffer[0] = '\0';
        return false;
    }
    size_t length = 0;
    const ZVRegRead r = registry->Read(name, buffer, size, &length);
    if (r == ZVRegRead::TooLong)
        CZVLogInterface::Log(2, "Registry value %s%s is %zu characters long, more than the %zu it may hold: not read",
                             registry->KeyPath().c_str(), name, length, size > 0 ? size - 1 : 0);
    return r == ZVRegRead::Ok;
}

bool WriteRegSetting(CRegistry* registry, const char* name, const char* text)
{
    return registry && registry->Write(name, text);
}

bool ReadRegString(CRegistry* registry, const char* name, char* buffer, size_t size)
{
    return ReadRegSetting(registry, name, buffer, size);
}

bool WriteRegString(CRegistry* registry, const char* name, const char* text)
{
    return WriteRegSetting(registry, name, text);
}

bool DeleteAppRegistryKey(const char* subKey)
{
    const std::string path = AppRegistryKeyPath(subKey);
    CZVRegStore store;
    if (!store.Open()) {
        CZVLogInterface::Log(2, "Registry: the store cannot be opened; key %s not deleted", path.c_str());
        return false;
    }
    if (!store.DeleteTree(path)) {
        CZVLogInterface::Log(2, "Registry: key %s could not be deleted", path.c_str());
        return false;
    }
    CZVLogInterface::Log(4, "Registry: key %s deleted", path.c_str());
    return true;
}

bool SetRunningFlag(bool running)
{
    CRegistry* registry = OpenAppRegistryKey("");
    const bool written = WriteRegSetting(registry, "Running", running ? "1" : "0");
    CloseAppRegistryKey(registry);
    if (!written)
        CZVLogInterface::Log(2, "Registry: Running = %d not written", running ? 1 : 0);
    return written;
}

bool ZVRegParseLong(const char* text, long long* value)
{
    *value = 0;
    if (!text)
        return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (!*p)
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE)
        return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end)
        return false;
    *value = v;
    return true;
}

long long ZVRegNumber(const char* text)
{
    long long v = 0;
    ZVRegParseLong(text, &v);
    return v;
}
