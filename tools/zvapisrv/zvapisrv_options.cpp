/*
 * Turns the command line into a checked ZVApiSrvOptions and moves settings from it into the
 * process-wide configuration store. Parsing checks each --config and --set argument as it meets it
 * and writes nothing to the store, so a bad argument is reported before any setting changes. For a
 * run, the defaults and the file name go in before the engine loads its configuration, and the
 * --set pairs go in after it; that order is what gives --set the last word. Printing takes another
 * path: the same default table and pairs become text and the store is left alone.
 */
#include "zvapisrv_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVConfig.h"
#include "ZVConfigFileThread.h"

namespace {

// The store's fields: a longer key or value would be cut, and a cut key is another key.
constexpr size_t kMaxKey = sizeof(ZVCfgEntry::key) - 1;
// One less than the array's size, which leaves room for the terminating zero.
constexpr size_t kMaxValue = sizeof(ZVCfgEntry::value) - 1;
// The environment reads the configuration file's name into 256 bytes: a longer path would be cut
// and another file (or none) read.
constexpr size_t kMaxConfigPath = 255;

// Plain ASCII ranges, so the answer does not depend on the locale. '=', '#', '/' and blanks are
// all outside the set, so an accepted key can be written to a configuration file line without
// being split, trimmed or taken for a comment.
bool IsKeyChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool CheckKey(const std::string& key, std::string* error)
{
    if (key.empty()) {
        *error = "--set needs KEY=VALUE with a key before '='";
        return false;
    }
    if (key.size() > kMaxKey) {
        *error = "--set key longer than " + std::to_string(kMaxKey) + " characters: " + key.substr(0, 40) + "...";
        return false;
    }
    for (char c : key) {
        if (!IsKeyChar(c)) {
            *error = "--set key '" + key + "' may hold only letters, digits, '.', '_' and '-'";
            return false;
        }
    }
    // ZVApiSrvApplyDefaults stores this key from configPath early enough to matter; a --set pair
    // reaches the store only once loading is over.
    if (key == ZV_CFG_FILENAME_KEY) {
        *error = std::string("--set ") + ZV_CFG_FILENAME_KEY + " comes after the file is read; use --config FILE";
        return false;
    }
    return true;
}

bool CheckValue(const std::string& key, const std::string& value, std::string* error)
{
    if (value.size() > kMaxValue) {
        *error = "--set " + key + ": value longer than " + std::to_string(kMaxValue) + " characters";
        return false;
    }
    // Read as unsigned char: with a signed char the bytes of UTF-8 text, 0x80 and up, would be
    // negative and fail the < 0x20 test. Refusing control characters keeps a line break from
    // splitting a printed line, and a tab inside a value is refused too.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            *error = "--set " + key + ": the value holds a control character";
            return false;
        }
    }
    return true;
}

// What a configuration file line cannot carry: the reader cuts comments and trims blanks.
bool Printable(const std::string& value)
{
    if (value.find('#') != std::string::npos || value.find("//") != std::string::npos)
        return false;
    // The empty test must come first: front() and back() are undefined on an empty string.
    return value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

// Sets *path only when every check has passed; on failure it stays as it was and *error holds the
// reason.
bool CheckConfigFile(const char* name, std::string* path, std::string* error)
{
    if (!*name) {
        *error = "--config needs a file name";
        return false;
    }
    char resolved[PATH_MAX];
    struct stat st;
    // realpath also follows symbolic links, so the later checks and the stored path concern the
    // file itself. If it fails, stat is not called and errno still holds its reason.
    if (!realpath(name, resolved) || stat(resolved, &st) != 0) {
        *error = std::string("--config ") + name + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = std::string("--config ") + name + ": not a regular file";
        return false;
    }
    if (access(resolved, R_OK) != 0) {
        *error = std::string("--config ") + name + ": " + strerror(errno);
        return false;
    }
    // Measured on the resolved path, since that is what gets stored: a short relative name can
    // still be too long here. 255 characters pass, 256 do not.
    if (strlen(resolved) > kMaxConfigPath) {
        *error = std::string("--config ") + name + ": the full path is longer than " +
                 std::to_string(kMaxConfigPath) + " characters";
        return false;
    }
    *path = resolved;
    return true;
}

}  // namespace

const char* const kZVApiSrvUsage =
    "usage: zvapisrv [--config FILE] [--set KEY=VALUE]... [--print-config]\n"
    "  --config FILE     read the settings from FILE; without it ZVAPISrv.ini is looked for in the\n"
    "                    folder config/ beside the program's folder, in /etc/quorvel/ and in the\n"
    "                    current folder\n"
    "  --set KEY=VALUE   one setting that overrides the file (repeat for more)\n"
    "  --print-config    print the embedded settings as a configuration file and exit\n"
    "  -h, --help        this text\n"
    "It runs until SIGINT (Ctrl-C) or SIGTERM, hangs up the calls still up and exits with 0;\n"
    "1 when the engine cannot start (the reason is printed), 2 for a bad argument.\n";

const std::vector<ZVApiSrvSetting>& ZVApiSrvDefaults()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A null comment places a setting under the comment of the one before it, as with the
    // port below the SIP address. The three channel factors multiply to 1 x 1 x 2 = 2 channels.
    static const std::vector<ZVApiSrvSetting> settings = {
        {"zvsrv.net.port", "9220",
         "Command port, always on 127.0.0.1 (0: a free port, printed when the engine is ready)"},
        {"zvsrv.sip.ip.address", "127.0.0.1", "SIP address and UDP port (port 0: a free port)"},
        {"zvsrv.sip.ip.port", "5060", nullptr},
        {"zvsrv.sip.public.ip.in.rtp", "127.0.0.1", "Address the calls' SDP offers for RTP"},
        {"zvsrv.sip.server.model", "1", "1: channels driven over the command port, no sound card"},
        {"zvsrv.sip.boardnum.per.server", "1", "Channels: boards x spans per board x channels per span"},
        {"zvsrv.sip.spannum.per.board", "1", nullptr},
        {"zvsrv.sip.channum.per.span", "2", nullptr},
        {"zvsrv.sip.reg.client.num", "0",
         "Accounts to register; account N is zvsrv.sip.regN.username, .password, .domain, .proxy, .expire"},
        {"zvsrv.set.process.priority", "0", "0: normal scheduling (1 asks for real-time priority)"},
    };
    return settings;
}

// Stops at the first bad argument, with *options possibly filled in part, so the caller should use
// it only after Run or PrintConfig.
ZVApiSrvAction ZVApiSrvParseArgs(int argc, const char* const* argv, ZVApiSrvOptions* options, std::string* error)
{
    bool printConfig = false;
    bool haveConfig = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // "--name value" and "--name=value" alike.
        enum class Arg { Other, Value, Missing };
        // Captures i by reference, because the two-word form steps over the value it takes. On
        // Other neither i nor *out has changed, so the same argument can be tried against the next
        // name.
        auto value = [&](const char* name, std::string* out) {
            const std::string eq = std::string(name) + "=";
            if (arg.compare(0, eq.size(), eq) == 0) {
                *out = arg.substr(eq.size());
                return Arg::Value;
            }
            if (arg != name)
                return Arg::Other;
            // Missing is reported only at the end of argv. Otherwise the next word is taken
            // whatever it looks like: "--config --print-config" names a file called
            // --print-config.
            if (i + 1 >= argc) {
                *error = std::string(name) + " needs a value";
                return Arg::Missing;
            }
            *out = argv[++i];
            return Arg::Value;
        };
        std::string v;
        Arg config = Arg::Other, set = Arg::Other;
        if (arg == "-h" || arg == "--help") {
            // Returns at once, so arguments after it are not checked, while a bad one before it
            // has already ended the parse.
            return ZVApiSrvAction::Help;
        } else if (arg == "--print-config") {
            printConfig = true;
        } else if ((config = value("--config", &v)) != Arg::Other) {
            if (config == Arg::Missing)
                return ZVApiSrvAction::Bad;
            if (haveConfig) {
                *error = "--config given twice";
                return ZVApiSrvAction::Bad;
            }
            if (!CheckConfigFile(v.c_str(), &options->configPath, error))
                return ZVApiSrvAction::Bad;
            haveConfig = true;
        } else if ((set = value("--set", &v)) != Arg::Other) {
            if (set == Arg::Missing)
                return ZVApiSrvAction::Bad;
            // Splits at the first '=', so a value may contain more of them: "a=b=c" gives key "a"
            // and value "b=c". "a=" gives an empty value, which is accepted.
            size_t eq = v.find('=');
            if (eq == std::string::npos) {
                *error = "--set " + v + ": KEY=VALUE expected";
                return ZVApiSrvAction::Bad;
            }
            std::string key = v.substr(0, eq), val = v.substr(eq + 1);
            if (!CheckKey(key, error) || !CheckValue(key, val, error))
                return ZVApiSrvAction::Bad;
            options->sets.emplace_back(std::move(key), std::move(val));
        } else {
            *error = "unknown argument '" + arg + "'";
            return ZVApiSrvAction::Bad;
        }
    }
    // Decided after the loop because --config or --set may follow --print-config on the command
    // line.
    if (!printConfig)
        return ZVApiSrvAction::Run;
    if (haveConfig) {
        *error = "--print-config prints the embedded settings; it takes no --config";
        return ZVApiSrvAction::Bad;
    }
    for (const auto& [key, val] : options->sets) {
        if (!Printable(val)) {
            *error = "--set " + key + ": a value with '#', '//' or blanks at either end cannot be written to a file";
            return ZVApiSrvAction::Bad;
        }
    }
    return ZVApiSrvAction::PrintConfig;
}

void ZVApiSrvApplyDefaults(const ZVApiSrvOptions& options)
{
    for (const ZVApiSrvSetting& s : ZVApiSrvDefaults())
        CZVCfgInterface::SetString(s.key, s.value);
    // Left unset without --config, so that an empty name does not replace the usual lookup.
    if (!options.configPath.empty())
        CZVCfgInterface::SetString(ZV_CFG_FILENAME_KEY, options.configPath.c_str());
}

void ZVApiSrvApplySets(const ZVApiSrvOptions& options)
{
    // Passing C strings loses nothing: CheckKey and CheckValue have refused embedded zero bytes.
    for (const auto& [key, val] : options.sets)
        CZVCfgInterface::SetString(key.c_str(), val.c_str());
}

std::string ZVApiSrvConfigText(const ZVApiSrvOptions& options)
{
    std::string text =
        "# zvapisrv's embedded settings. Save as ZVAPISrv.ini (or give it with --config) and change\n"
        "# what you need; a key left out keeps the value shown here. Lines are KEY = VALUE;\n"
        "# '#' and '//' start a comment.\n";
    for (const ZVApiSrvSetting& s : ZVApiSrvDefaults()) {
        // The blank line belongs to the comment, so settings without one stay in the group above.
        if (s.comment)
            text += std::string("\n# ") + s.comment + "\n";
        text += std::string(s.key) + " = " + s.value + "\n";
    }
    text +=
        "\n# No STUN server; one is set with zvsrv.sip.stun.server = HOST:PORT\n"
        "# The log: zvsrv.log.filename (default ZVAPILog.txt in the temporary folder),\n"
        "# zvsrv.log.level (1 errors .. 4 everything)\n";
    // Placed last because a pair may repeat a default's key: with --set zvsrv.net.port=0 the text
    // holds "zvsrv.net.port = 9220" and, further down, "zvsrv.net.port = 0". The pairs are written
    // unescaped, relying on the Printable check made during parsing.
    if (!options.sets.empty()) {
        text += "\n# From --set\n";
        for (const auto& [key, val] : options.sets)
            text += key + " = " + val + "\n";
    }
    return text;
}
