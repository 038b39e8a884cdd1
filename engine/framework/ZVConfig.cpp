// Interim store: an in-memory table until the configuration store with its file replaces this file.
#include "ZVConfig.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
std::map<std::string, std::string>& Table()
{
    // Built on first use, so static initialisers in other files can already reach it.
    static std::map<std::string, std::string> table;
    return table;
}
}  // namespace

const char* CZVCfgInterface::GetString(const char* key, const char* defaultValue)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null key counts as absent and yields the default.
    auto it = key ? Table().find(key) : Table().end();
    return it == Table().end() ? defaultValue : it->second.c_str();
}

int CZVCfgInterface::GetInt(const char* key, int defaultValue)
{
    const char* v = GetString(key, nullptr);
    // The default covers a missing key only: a stored "abc" gives 0.
    return v ? atoi(v) : defaultValue;
}

long CZVCfgInterface::GetLong(const char* key, long defaultValue)
{
    const char* v = GetString(key, nullptr);
    return v ? atol(v) : defaultValue;
}

// A key stored with an empty value still counts as present.
bool CZVCfgInterface::HasKey(const char* key) { return GetString(key, nullptr) != nullptr; }

void CZVCfgInterface::SetString(const char* key, const char* value)
{
    // A null value is ignored and does not remove the key.
    if (!key || !value)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    Table()[key] = value;
}
