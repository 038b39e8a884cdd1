// zvapisrv's command line and its embedded settings: what the program sets in the configuration
// store before the engine starts, how a configuration file and --set override them, and the
// defaults written out as a configuration file of their own.
#pragma once
#include <string>
#include <utility>
#include <vector>

// One embedded setting with the comment written above it in the printed file.
struct ZVApiSrvSetting {
    const char* key;
    const char* value;
    const char* comment;
};

// The embedded settings, in the order they are set and printed.
const std::vector<ZVApiSrvSetting>& ZVApiSrvDefaults();

enum class ZVApiSrvAction {
    Run,          // start the engine
    PrintConfig,  // print the defaults (and the --set lines) as a configuration file
    Help,         // print the usage
    Bad,          // a bad argument: the error says which
};

struct ZVApiSrvOptions {
    // Absolute path of --config ("" when not given: the usual lookup finds the file).
    std::string configPath;
    // --set KEY=VALUE in the order given; a later one of a key wins.
    std::vector<std::pair<std::string, std::string>> sets;
};

extern const char* const kZVApiSrvUsage;

// Reads argv; on Bad, *error names the argument and why. A --config file must exist and be a
// readable regular file; its path is made absolute, since a relative name would otherwise be
// looked for in the configuration folders first.
ZVApiSrvAction ZVApiSrvParseArgs(int argc, const char* const* argv, ZVApiSrvOptions* options, std::string* error);

// Sets every embedded setting in the process's configuration store, and the file to load when
// --config was given.
void ZVApiSrvApplyDefaults(const ZVApiSrvOptions& options);
// Sets each --set pair in the store, in order.
void ZVApiSrvApplySets(const ZVApiSrvOptions& options);

// The embedded settings as a commented key = value file, followed by the --set pairs; loaded
// as a configuration file it sets exactly what the program would before reading a file.
std::string ZVApiSrvConfigText(const ZVApiSrvOptions& options);
