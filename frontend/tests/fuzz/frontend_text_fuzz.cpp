// libFuzzer target of what the front-end reads from outside: any bytes as the configuration
// server's stream (messages ended by "|", each split into its command and the rest, masked for
// the log, a "configuration" message's blocks put in force or refused whole, the door table made
// of them) and as the start-up tool's server list file, compared with a plain reading of its
// lines. Every count stays within its bound, a text put in force reads as the same text again,
// a refused one leaves what was in force, and no password value reaches the log.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "OndrelConfig.h"
#include "OndrelHandshake.h"
#include "OndrelServerList.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

bool Separator(char c) { return c == '\x03' || c == '\x06' || c == ';' || c == '|'; }

// After every "password=" of the masked text: nothing, a separator, or "***" and then one of those.
void CheckMasked(const std::string& masked)
{
    const std::string lower = Lower(masked);
    for (size_t at = lower.find("password="); at != std::string::npos; at = lower.find("password=", at + 1)) {
        size_t v = at + 9;
        if (v == masked.size() || Separator(masked[v]))
            continue;
        Require(masked.compare(v, 3, "***") == 0);
        v += 3;
        Require(v == masked.size() || Separator(masked[v]));
    }
}

void CheckMessage(CConfiguration& config, const std::string& message)
{
    CheckMasked(MaskForLog(message));
    const ZVServerCommand command = ParseServerCommand(message);
    Require(command.command.find(' ') == std::string::npos && Lower(command.command) == command.command);
    Require(command.command.find("\r\n") == std::string::npos);
    Require(command.rest.empty() || (command.rest.front() != ' ' && command.rest.back() != ' '));

    // Every message is read as a configuration text too, so that the blocks need no command.
    const std::string& text = command.command == "configuration" ? command.rest : message;
    const std::optional<std::string> before = config.LastText();
    const size_t camerasBefore = config.Cameras().size();
    const ZVConfigResult r = config.ParseConfigurationBlocks(text);
    if (r == ZV_CONFIG_REFUSED) {
        Require(config.LastRefused() && config.LastText() == before && config.Cameras().size() == camerasBefore);
    } else {
        Require(!config.LastRefused() && config.LastText() == text);
        Require(CConfiguration::CheckSIPList(config.SIPList()).empty());
        Require(config.ParseConfigurationBlocks(text) == ZV_CONFIG_SAME);
    }
    Require(config.Cameras().size() <= ZV_CAMERAS_MAX);
    Require(config.DoorEntries().size() <= ZV_DOORS_MAX);
    Require(config.Switches().size() <= ZV_SWITCHES_MAX);
    for (const ZVConfigEntry& camera : config.Cameras())
        Require(config.FindCamera(camera.name) != nullptr);
    config.ParseDoorConfiguration();
    Require(config.DoorCount() >= 0 && (size_t)config.DoorCount() <= ZV_DOORS_MAX);
    for (SHORT i = 0; i < config.DoorCount(); i++)
        Require(config.DoorOrder()[i] >= 1 && config.DoorOrder()[i] < ZV_DOOR_RECORDS);
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Field(std::string& rest)
{
    size_t end = 0;
    while (end < rest.size() && !Blank(rest[end]))
        end++;
    std::string field = rest.substr(0, end);
    while (end < rest.size() && Blank(rest[end]))
        end++;
    rest.erase(0, end);
    return field;
}

// The server list read plainly: lines at LF, a line past MAX_LINE bytes ignored, "'" starts a
// comment, a CR before the line end dropped, empty lines skipped, at most MAX_RECORDS records.
std::vector<ZVServerRecord> ReferenceList(const std::string& file)
{
    std::vector<ZVServerRecord> out;
    size_t from = 0;
    while (from < file.size() && out.size() < CServerConfiguration::MAX_RECORDS) {
        const size_t lf = file.find('\n', from);
        std::string line = file.substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        from = lf == std::string::npos ? file.size() : lf + 1;
        if (line.size() > CServerConfiguration::MAX_LINE)
            continue;
        line = line.substr(0, line.find('\''));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        ZVServerRecord r;
        r.name = Field(line);
        r.host = Field(line);
        const std::string port = Field(line);
        r.port = 0;
        if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
            atoi(port.c_str()) <= 65535)
            r.port = atoi(port.c_str());
        r.command = line;
        out.push_back(r);
    }
    return out;
}

struct ListFile {
    ListFile()
    {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/zvserverlistXXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        const int fd = mkstemp(buf.data());
        Require(fd >= 0);
        close(fd);
        path = buf.data();
    }
    ~ListFile() { unlink(path.c_str()); }
    std::string path;
};

void CheckServerList(const std::string& text)
{
    static ListFile file;
    FILE* f = fopen(file.path.c_str(), "wb");
    Require(f != nullptr);
    Require(text.empty() || fwrite(text.data(), 1, text.size(), f) == text.size());
    Require(fclose(f) == 0);

    CServerConfiguration list;
    Require(list.Read(file.path));
    const std::vector<ZVServerRecord> expected = ReferenceList(text);
    Require(list.ServerCount() == (int)expected.size());
    Require(list.Capacity() >= (size_t)list.ServerCount());
    for (int i = 0; i < list.ServerCount(); i++) {
        const ZVServerRecord& r = expected[(size_t)i];
        Require(list.ServerName(i) == r.name && list.ServerHost(i) == r.host && list.ServerPort(i) == r.port &&
                list.ServerCommand(i) == r.command);
        Require(list.IsServerName(r.name));
    }
    Require(list.ServerPort(-1) == -1 && list.ServerPort(list.ServerCount()) == -1);
    Require(list.ServerName(list.ServerCount()).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CConfiguration config(nullptr);
    size_t from = 0;
    while (from < text.size()) {
        const size_t bar = text.find('|', from);
        CheckMessage(config, text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        from = bar == std::string::npos ? text.size() : bar + 1;
    }
    CheckServerList(text);
    return 0;
}
