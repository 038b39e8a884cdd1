// The control's own part of the per-user registry store: its settings, call log and contacts live
// under "Software\Ostrellnet\Brevant", one level deeper when the host named a zone. A CRegistry
// holds one open key of that tree; every value the control keeps there is a string.
#pragma once
#include <cstddef>
#include <string>

#include "zvregstore.h"

// The control's key below the store's root, without a zone.
constexpr const char* QUORVEL_REG_BASE_KEY = "Software\\Ostrellnet\\Brevant\\";
// Longest key path the control opens, with its trailing backslash.
constexpr size_t QUORVEL_REG_MAX_PATH = 255;
// Longest zone name the host may give.
constexpr size_t QUORVEL_REG_MAX_ZONE = 255;

// How a string value was read.
enum class ZVRegRead {
    Ok,
    Missing,  // absent, or a value of another type
    TooLong,  // a string that does not fit the buffer
};

class CRegistry {
public:
    CRegistry() = default;
    ~CRegistry() { Close(); }
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Opens the store and creates the key (with any missing parents); false, logged, when either
    // fails.
    bool Open(const std::string& keyPath);
    void Close();
    bool IsOpen() const { return m_open; }
    // The key as opened, ending in a backslash.
    const std::string& KeyPath() const { return m_key; }
    CZVRegStore& Store() { return m_store; }

    // A string value into buffer (size bytes with the terminating zero); the buffer is left
    // empty unless the result is Ok. *length, when given, receives the stored text's length.
    ZVRegRead Read(const char* name, char* buffer, size_t size, size_t* length = nullptr);
    // The whole string value; false when it is missing or of another type.
    bool ReadText(const char* name, std::string* text);
    bool Write(const char* name, const char* text);

private:
    CZVRegStore m_store;
    std::string m_key;
    bool m_open = false;
};

// The zone the host set (at most QUORVEL_REG_MAX_ZONE characters; longer is refused, logged,
// and the zone stays as it was); "" for none. It takes effect at the next opening.
bool SetAppRegistryZone(const char* zone);
std::string GetAppRegistryZone();
// The control's key path for a sub-key ("" for the control's key itself), with the zone level
// and a trailing backslash.
std::string AppRegistryKeyPath(const char* subKey);

// The control's key with the sub-key, opened and created; null, logged, when the path passes
// QUORVEL_REG_MAX_PATH characters or the store cannot be used.
CRegistry* OpenAppRegistryKey(const char* subKey);
// Closes the key and deletes the object; null is allowed.
void CloseAppRegistryKey(CRegistry* registry);

// True only for a string value that fits in size bytes with its terminating zero. A value too
// long is logged by name (never its text) and left unread.
bool ReadRegSetting(CRegistry* registry, const char* name, char* buffer, size_t size);
bool WriteRegSetting(CRegistry* registry, const char* name, const char* text);
bool ReadRegString(CRegistry* registry, const char* name, char* buffer, size_t size);
bool WriteRegString(CRegistry* registry, const char* name, const char* text);

// Deletes the control's key (with the zone level) and the sub-key, with everything below it, in
// one transaction. A key that does not exist counts as deleted.
bool DeleteAppRegistryKey(const char* subKey);
// Writes "Running" = "1" or "0" under the control's key.
bool SetRunningFlag(bool running);

// A decimal number of a stored text: the whole text, blanks around it allowed, within the
// type's range. *value is 0 and the result false for anything else (no number, out of range).
bool ZVRegParseLong(const char* text, long long* value);
// The same, a text that is no number or out of range counting as 0.
long long ZVRegNumber(const char* text);
