/*
 * Loads a text file of servers into a table and answers lookups by index or name. Read collects
 * bytes into a line and passes each finished line to Add, which cuts off the comment, splits the
 * fields and stores the record. The lookups go by m_count, not by the table's size, because slots
 * past it may still hold records of an earlier Read.
 */
#include "OndrelServerList.h"

#include <cstdio>


namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The field at the front of rest; rest keeps what follows the blanks behind it.
std::string NextField(std::string& rest)
{
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end]))
        end++;
    std::string field = rest.substr(0, end);
    while (end < rest.size() && IsBlank(rest[end]))
        end++;
    rest.erase(0, end);
    return field;
}

int PortOf(const std::string& text)
{
    // Five digits at most keep the sum below 100000, so it cannot overflow; "65536" passes the
    // length test and is turned into 0 at the end.
    if (text.empty() || text.size() > 5)
        return 0;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

} // namespace

bool CServerConfiguration::Read(const std::string& fileName)
{
    m_count = 0;
    // Set before the file is opened, so it tells that Read was called, not that it succeeded.
    m_initialized = true;
    m_error.clear();
    FILE* f = fopen(fileName.c_str(), "rb");
    if (!f)
        return false;
    std::string line;
    bool tooLong = false;
    auto finish = [&]() {
        if (!tooLong)
            Add(line);
        line.clear();
        tooLong = false;
    };
    int c;
    while ((c = fgetc(f)) != EOF) {
        // Tested only after another byte was read, so a file ending right at its last permitted
        // record leaves no error.
        if (m_count >= MAX_RECORDS) {
            m_error = "server list " + fileName + ": more than " + std::to_string(MAX_RECORDS) +
                      " servers, the rest ignored";
            break;
        }
        if (c == '\n') {
            finish();
            continue;
        }
        if (tooLong)
            continue;
        // The newline is handled above and does not count: 4096 bytes are accepted, the next one
        // drops the whole line. Reading resumes with the following line.
        if (line.size() >= MAX_LINE) {
            m_error = "server list " + fileName + ": a line longer than " + std::to_string(MAX_LINE) +
                      " bytes ignored";
            tooLong = true;
            line.clear();
            continue;
        }
        line += (char)c;
    }
    // The last line may lack its newline. One dropped for its length has left line empty and is
    // not added.
    if (!line.empty() && m_count < MAX_RECORDS)
        finish();
    fclose(f);
    if (!m_error.empty())
        fprintf(stderr, "%s\n", m_error.c_str());
    return true;
}

void CServerConfiguration::Add(const std::string& text)
{
    // Without a "'" find gives npos and substr keeps the whole line.
    std::string rest = text.substr(0, text.find('\''));
    if (!rest.empty() && rest.back() == '\r')
        rest.pop_back();
    if (rest.empty())
        return;
    ZVServerRecord record;
    record.name = NextField(rest);
    record.host = NextField(rest);
    record.port = PortOf(NextField(rest));
    // What is left after three fields is the command, with its inner blanks intact.
    record.command = rest;
    m_records[m_count] = std::move(record);
    m_count++;
    // Keeps m_count below m_capacity and the table one slot larger than m_capacity, so the next
    // Add has a slot to write to. The 100th record raises the capacity to 150 and the table to
    // 151.
    if (m_count >= m_capacity) {
        m_capacity += 50;
        m_records.resize(m_capacity + 1);
    }
}

const ZVServerRecord* CServerConfiguration::At(int index) const
{
    if (index < 0 || (size_t)index >= m_count)
        return nullptr;
    return &m_records[(size_t)index];
}

bool CServerConfiguration::IsServerName(const std::string& name) const
{
    const std::string wanted = Lower(name);
    for (size_t i = 0; i < m_count; i++)
        if (Lower(m_records[i].name) == wanted)
            return true;
    return false;
}

std::string CServerConfiguration::ServerName(int index) const { return At(index) ? At(index)->name : std::string(); }
std::string CServerConfiguration::ServerHost(int index) const { return At(index) ? At(index)->host : std::string(); }
int CServerConfiguration::ServerPort(int index) const { return At(index) ? At(index)->port : -1; }
std::string CServerConfiguration::ServerCommand(int index) const
{
    return At(index) ? At(index)->command : std::string();
}
