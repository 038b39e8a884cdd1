// The configuration store as every subsystem reads it: string keys and values, typed getters
// that take a default, so a missing key never fails.
#pragma once

class CZVCfgInterface {
public:
    static const char* GetString(const char* key, const char* defaultValue);
    static int GetInt(const char* key, int defaultValue);
    static long GetLong(const char* key, long defaultValue);
    static bool HasKey(const char* key);
    static void SetString(const char* key, const char* value);
};
