// The front-end's per-user settings: string values addressed by application name, section and
// key, kept in the registry store under "Software\Ondrelfon\<application>\<section>". The
// application name is folded to lower case, so that the spellings the forms use for one
// application ("Morquent" when reading, "morquent" when writing) address one place.
#pragma once
#include <string>

class CZVRegStore;

// The store the settings live in; null when it cannot be opened (then reads give their defaults
// and writes are refused, logged once).
CZVRegStore* OndrelSettingsStore();
// Closes the store, so that a test may point QUORVEL_REGISTRY elsewhere before the next use.
void OndrelSettingsReset();

std::string OndrelSettingsKey(const std::string& application, const std::string& section);

// The stored text, or def when the value is missing or not a string.
std::string GetSetting(const std::string& application, const std::string& section, const std::string& key,
                       const std::string& def = std::string());
// false, logged, when the store refuses the write.
bool SaveSetting(const std::string& application, const std::string& section, const std::string& key,
                 const std::string& value);
