// The start-up tool's list of configuration servers: one server a line (name, host, port and a
// command that may hold blanks), fields split at runs of blanks and tabs, "'" starting a comment.
#pragma once
#include <string>
#include <vector>

// Where the start-up tool keeps the list's path.
constexpr const char* ZV_SERVER_LIST_APP = "Pelkoast";
constexpr const char* ZV_SERVER_LIST_SECTION = "Startup";
constexpr const char* ZV_SERVER_LIST_KEY = "ConfigurationFile";

struct ZVServerRecord {
    std::string name;
    std::string host;
    int port = 0;
    std::string command;
};

class CServerConfiguration {
public:
    static constexpr size_t MAX_RECORDS = 1000;
    static constexpr size_t MAX_LINE = 4096;

    // false when the file cannot be opened; the old records are forgotten either way. A file
    // past MAX_RECORDS records or with a line past MAX_LINE bytes stops there, with a line in
    // LastError().
    bool Read(const std::string& fileName);
    bool IsInitialized() const { return m_initialized; }
    int ServerCount() const { return (int)m_count; }
    bool IsServerName(const std::string& name) const;
    std::string ServerName(int index) const;
    std::string ServerHost(int index) const;
    // -1 for an index out of range; 0 for a port that is no number in 1-65535.
    int ServerPort(int index) const;
    std::string ServerCommand(int index) const;
    // The highest index the table has room for; grows by 50 as it fills.
    size_t Capacity() const { return m_capacity; }
    const std::string& LastError() const { return m_error; }

private:
    const ZVServerRecord* At(int index) const;
    void Add(const std::string& line);

    std::vector<ZVServerRecord> m_records = std::vector<ZVServerRecord>(101);
    size_t m_count = 0;
    size_t m_capacity = 100;
    bool m_initialized = false;
    std::string m_error;
};
