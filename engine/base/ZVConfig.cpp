/*
 * Passes configuration reads and writes to the one process-wide store and finds the file it is
 * loaded from at start-up. A call on CZVCfgInterface goes through the function table to the
 * matching ZVCfg function, which asks for the store afresh each time and keeps no pointer to it.
 * The start-up load takes the file's name from the store itself, so a name set under that key has
 * to be there before ZVCfgLoadStartupFile runs.
 */
#include "ZVConfig.h"

#include <string>

#include "ZVConfigFileThread.h"
#include "ZVFileUtil.h"
#include "ZVGlobals.h"
#include "ZVString.h"
#include "zvpath.h"

namespace {

// Filled by position, so the order must follow ZVCfgFunctionTable. Load and HasKey have the same
// signature: swapping those two would still compile.
const ZVCfgFunctionTable kTable = {
    &ZVCfgLoad, &ZVCfgHasKey, &ZVCfgGetString, &ZVCfgGetInt, &ZVCfgGetLong, &ZVCfgSetString,
};

}  // namespace

const ZVCfgFunctionTable* ZVGetCfgInterface() { return &kTable; }

bool ZVCfgLoad(const char* path)
{
    CConfigFileThread* s = ZVGetConfigStore();
    return s && s->Load(path);
}

bool ZVCfgHasKey(const char* key)
{
    CConfigFileThread* s = ZVGetConfigStore();
    return s && s->HasKey(key);
}

const char* ZVCfgGetString(const char* key, const char* defaultValue)
{
    CConfigFileThread* s = ZVGetConfigStore();
    // Without a store the caller's own pointer comes back, so the result may live no longer than
    // defaultValue does.
    return s ? s->GetString(key, defaultValue) : defaultValue;
}

int ZVCfgGetInt(const char* key, int defaultValue)
{
    CConfigFileThread* s = ZVGetConfigStore();
    return s ? s->GetInt(key, defaultValue) : defaultValue;
}

long ZVCfgGetLong(const char* key, long defaultValue)
{
    CConfigFileThread* s = ZVGetConfigStore();
    return s ? s->GetLong(key, defaultValue) : defaultValue;
}

void ZVCfgSetString(const char* key, const char* value)
{
    if (CConfigFileThread* s = ZVGetConfigStore())
        s->SetString(key, value);
}

const char* CZVCfgInterface::GetString(const char* key, const char* defaultValue)
{
    const ZVCfgFunctionTable* t = ZVGetCfgInterface();
    return t && t->GetString ? t->GetString(key, defaultValue) : defaultValue;
}

int CZVCfgInterface::GetInt(const char* key, int defaultValue)
{
    const ZVCfgFunctionTable* t = ZVGetCfgInterface();
    return t && t->GetInt ? t->GetInt(key, defaultValue) : defaultValue;
}

long CZVCfgInterface::GetLong(const char* key, long defaultValue)
{
    const ZVCfgFunctionTable* t = ZVGetCfgInterface();
    return t && t->GetLong ? t->GetLong(key, defaultValue) : defaultValue;
}

bool CZVCfgInterface::HasKey(const char* key)
{
    const ZVCfgFunctionTable* t = ZVGetCfgInterface();
    return t && t->HasKey ? t->HasKey(key) : false;
}

void CZVCfgInterface::SetString(const char* key, const char* value)
{
    const ZVCfgFunctionTable* t = ZVGetCfgInterface();
    if (t && t->SetString)
        t->SetString(key, value);
}

bool ZVCfgFindFile(const char* baseFolder, const char* systemFolder, const char* name, char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return false;
    out[0] = '\0';
    if (!name || !*name)
        return false;
    std::string chosen;
    if (name[0] == '/') {
        chosen = name;
    } else {
        // A null or empty folder gives an empty candidate, which the loop passes over. With
        // baseFolder "/opt/x/" and name "a.ini" the first candidate is "/opt/x/config/a.ini".
        std::string candidates[] = {
            baseFolder && *baseFolder ? std::string(baseFolder) + "config/" + name : std::string(),
            systemFolder && *systemFolder ? std::string(systemFolder) + name : std::string(),
        };
        for (const std::string& c : candidates) {
            if (!c.empty() && ZVFileExists(c.c_str())) {
                chosen = c;
                break;
            }
        }
        if (chosen.empty())
            chosen = name;
    }
    // The closing NUL needs a byte too: with outSize 256 a path of 255 characters fits and one of
    // 256 is refused, since a cut path could name another file.
    if (chosen.size() >= outSize)
        return false;
    ZVStrCopyN(out, outSize, chosen.c_str());
    return true;
}

bool ZVCfgLoadStartupFile(const char* baseFolder)
{
    std::string base = baseFolder ? baseFolder : ZVGetModuleFolder(reinterpret_cast<const void*>(&ZVCfgLoadStartupFile));
    char name[256];
    // Copied out because the returned pointer may lead into the store, where a later set of the
    // key changes the text.
    ZVStrCopyN(name, sizeof name, CZVCfgInterface::GetString(ZV_CFG_FILENAME_KEY, ZV_CFG_DEFAULT_FILENAME));
    char path[PATH_MAX];
    // Only an empty name or an over-long path stops here; a missing file goes on to ZVCfgLoad,
    // which fails to open it.
    if (!ZVCfgFindFile(base.c_str(), ZVSystemConfigFolder(), name, path, sizeof path))
        return false;
    return ZVCfgLoad(path);
}
