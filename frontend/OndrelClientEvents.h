// What the configuration server's client tells its owner.
#pragma once
#include <string>

class CClientEvents {
public:
    virtual ~CClientEvents() = default;
    // A line for the diagnostic log.
    virtual void Message(const std::string& msg, const std::string& serverName) = 0;
    // "Initialize", "Connected" or "Closed".
    virtual void Notify(const std::string& str, const std::string& serverName) = 0;
    // One message from the server without its "|".
    virtual void HandleClientData(std::string data, const std::string& serverName) = 0;
};
