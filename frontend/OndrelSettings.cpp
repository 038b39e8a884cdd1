/*
 * Reads and writes string settings through one registry store that is opened at first use and then
 * shared by all calls. Both GetSetting and SaveSetting fetch the store and build the key path the
 * same way, so a value is found again where it was written. A failed opening is remembered, which
 * keeps later calls from trying and logging it again until OndrelSettingsReset.
 */
#include "OndrelSettings.h"

#include <memory>

#include "zvplatformlog.h"
#include "zvregstore.h"

namespace {

std::unique_ptr<CZVRegStore> g_store;
bool g_openFailed = false;

std::string Fold(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

}  // namespace

CZVRegStore* OndrelSettingsStore()
{
    if (g_store)
        return g_store.get();
    if (g_openFailed)
        return nullptr;
    auto store = std::make_unique<CZVRegStore>();
    if (!store->Open()) {
        ZVPlatformLog(1, "settings: the registry store cannot be opened; defaults are used");
        g_openFailed = true;
        return nullptr;
    }
    g_store = std::move(store);
    return g_store.get();
}

void OndrelSettingsReset()
{
    // Destroys the store, so pointers handed out by OndrelSettingsStore are invalid from here on.
    g_store.reset();
    g_openFailed = false;
}

std::string OndrelSettingsKey(const std::string& application, const std::string& section)
{
    // Only the application is folded: "Morquent" and "Main" give
    // "Software\Ondrelfon\morquent\Main".
    return "Software\\Ondrelfon\\" + Fold(application) + "\\" + section;
}

std::string GetSetting(const std::string& application, const std::string& section, const std::string& key,
                       const std::string& def)
{
    CZVRegStore* store = OndrelSettingsStore();
    std::string text;
    if (!store || !store->GetString(OndrelSettingsKey(application, section), key, &text))
        return def;
    return text;
}

bool SaveSetting(const std::string& application, const std::string& section, const std::string& key,
                 const std::string& value)
{
    CZVRegStore* store = OndrelSettingsStore();
    if (store && store->SetString(OndrelSettingsKey(application, section), key, value))
        return true;
    ZVPlatformLog(1, "settings: %s\\%s\\%s cannot be written", application.c_str(), section.c_str(), key.c_str());
    return false;
}
