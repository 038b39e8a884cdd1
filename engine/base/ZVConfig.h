// The configuration store as every subsystem reads it: string keys and values, typed getters
// that take a default, so a missing key never fails.
#pragma once
#include <cstddef>

class CZVCfgInterface {
public:
    static const char* GetString(const char* key, const char* defaultValue);
    static int GetInt(const char* key, int defaultValue);
    static long GetLong(const char* key, long defaultValue);
    static bool HasKey(const char* key);
    static void SetString(const char* key, const char* value);
};

// The process-wide store's entry points, in this order; ZVGetCfgInterface gives the table.
struct ZVCfgFunctionTable {
    bool (*Load)(const char* path);
    bool (*HasKey)(const char* key);
    const char* (*GetString)(const char* key, const char* defaultValue);
    int (*GetInt)(const char* key, int defaultValue);
    long (*GetLong)(const char* key, long defaultValue);
    void (*SetString)(const char* key, const char* value);
};
const ZVCfgFunctionTable* ZVGetCfgInterface();

// Each forwards to the global store (ZVGetConfigStore, with the module's globals); before it
// exists and after it is gone they do nothing and give the default.
bool ZVCfgLoad(const char* path);
bool ZVCfgHasKey(const char* key);
const char* ZVCfgGetString(const char* key, const char* defaultValue);
int ZVCfgGetInt(const char* key, int defaultValue);
long ZVCfgGetLong(const char* key, long defaultValue);
void ZVCfgSetString(const char* key, const char* value);

// Key naming the configuration file, and its default.
constexpr const char* ZV_CFG_FILENAME_KEY = "zvsrv.config.filename";
constexpr const char* ZV_CFG_DEFAULT_FILENAME = "ZVAPISrv.ini";

// Where the configuration file named name is looked for: baseFolder + "config/" + name, then
// systemFolder + name, then name itself (relative to the working directory), taking the first
// that exists and the last without a test. An absolute name is used as it stands. Folders end
// with "/". false when the path does not fit in out (out is then empty).
bool ZVCfgFindFile(const char* baseFolder, const char* systemFolder, const char* name, char* out, size_t outSize);

// Start-up load: the file named by zvsrv.config.filename (default ZVAPISrv.ini), found under
// baseFolder (the engine module's folder when null), /etc/quorvel/ and the working directory.
// A missing file leaves the store with the keys set so far. true when a file was read.
bool ZVCfgLoadStartupFile(const char* baseFolder = nullptr);
