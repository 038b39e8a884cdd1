// Small routines of the front-end that need no window: the version text and new identifiers.
#pragma once
#include <string>

// "Ondrel SIP Phone Vers. " with the major and minor number of version ("2.05.0006" gives "2.5");
// a part that is missing or not a number counts as 0.
std::string FormatVersion(const char* version);
// FormatVersion of the version the build sets.
std::string GetVersion();
// The version the build sets ("major.minor.build").
const char* OndrelBuildVersion();

// A new random identifier (version 4, from the system's random source) in the 36-character form
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case, without braces; "" when the system gives no
// random bytes.
std::string GenerateGUID();
