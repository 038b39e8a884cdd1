// The message level of the conversation with the configuration server: the client identifier,
// the computer's name, the words the server sends, and what of them may be shown in a log.
#pragma once
#include <string>

// Where the client identifier is kept.
constexpr const char* ZV_GUID_APP = "Morquent";
constexpr const char* ZV_GUID_SECTION = "Trelvane";
constexpr const char* ZV_GUID_KEY = "GUID";

// The stored identifier; made and stored the first time.
std::string GetClientGUID();
// This computer's name as the server knows it.
std::string ZVComputerName();

struct ZVServerCommand {
    std::string command;  // lower case, blanks and CR LF pairs removed
    std::string rest;
};
// A message split at its first blank after the leading ones into the command and the rest.
ZVServerCommand ParseServerCommand(const std::string& data);

// The message with the values of keys ending in "Password" masked, for a log on screen.
std::string MaskForLog(const std::string& data);
