// libFuzzer target of the command protocol's text: any bytes, as a client's stream, cut into lines
// by the line framer (the same lines whatever the reads' sizes), each line parsed by the grammar
// and compared with a plain reading of it, run through the server's keyword table and the
// client's event table, and every value read as a number and compared with a saturating
// reference: atoi's reading (blanks, a sign, digits), clamped to the type instead of wrapping.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVEventLines.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdClientI.h"
#include "ZVNetCmdClientLine.h"
#include "ZVNetCmdTable.h"
#include "ZVNetLineFramer.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The saturating reference: leading white space (as isspace in the C locale), an optional sign,
// then digits; no digit reads 0. The magnitude is kept up to 2^63 with a flag for beyond.
int64_t ReferenceLong(const std::string& text)
{
    const char* p = text.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    unsigned __int128 m = 0;
    const unsigned __int128 cap = (unsigned __int128)1 << 64;
    for (; *p >= '0' && *p <= '9'; p++)
        if (m < cap)
            m = m * 10 + (unsigned)(*p - '0');
    if (negative)
        return m >= ((unsigned __int128)1 << 63) ? INT64_MIN : -(int64_t)m;
    return m > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)m;
}

int32_t ReferenceInt(const std::string& text)
{
    const int64_t v = ReferenceLong(text);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

void CheckNumber(const std::string& value)
{
    const int64_t ref = ReferenceLong(value);
    Require(ZVNetCmd::ToLong(value) == ref);
    // The C library agrees where the text holds no NUL (strtoll stops there).
    errno = 0;
    Require(strtoll(value.c_str(), nullptr, 10) == ref);
    Require(ZVNetCmd::ToInt(value) == ReferenceInt(value));
    const int32_t inRange = ZVNetCmd::ToIntInRange(value, 0, 65535, -5);
    Require(inRange == (ref >= 0 && ref <= 65535 ? (int32_t)ref : -5));
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The grammar read plainly: keyword up to the first blank or '|', items cut at '|', a key up to
// its first blank, the value after the blanks that follow, "--" read as empty.
std::string ReferenceParse(const std::string& line, ZVNetCmd::ItemMap& map)
{
    size_t sep = 0;
    while (sep < line.size() && line[sep] && !Blank(line[sep]) && line[sep] != '|')
        sep++;
    const std::string keyword = line.substr(0, sep);
    if (sep < line.size() && line[sep]) {
        const std::string rest = line.substr(sep + 1, line.find('\0', sep + 1) - (sep + 1));
        size_t from = 0;
        for (;;) {
            const size_t bar = rest.find('|', from);
            const std::string item = rest.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
            size_t k = 0;
            while (k < item.size() && Blank(item[k]))
                k++;
            if (k < item.size()) {
                size_t e = k;
                while (e < item.size() && !Blank(item[e]))
                    e++;
                size_t v = e;
                while (v < item.size() && Blank(item[v]))
                    v++;
                map[item.substr(k, e - k)] = item.substr(v);
            }
            if (bar == std::string::npos)
                break;
            from = bar + 1;
        }
    }
    for (auto& [key, value] : map)
        if (value == "--")
            value.clear();
    return keyword;
}

// What the executors and event operations were handed.
struct Seen {
    int calls = 0;
    int64_t a = 0, b = 0, c = 0, d = 0;
} g_seen;

void Record(int64_t a, int64_t b = 0, int64_t c = 0, int64_t d = 0)
{
    g_seen.calls++;
    g_seen.a = a, g_seen.b = b, g_seen.c = c, g_seen.d = d;
}

ZVNetCmdExecutors Executors()
{
    ZVNetCmdExecutors x{};
    x.Make = [](int ch, const char* callee, const char* caller) {
        Require(callee && caller);
        Record(ch);
    };
    x.MakeEx = [](int ch, const char*, const char*, const char*, const char*, const char*, const char* password,
                  const char*, int port) {
        Require(password != nullptr);
        Record(ch, port);
    };
    x.PlayAudio = [](int target, int ch, const char* file, int maxDigit, const char*, int maxTime, int beginByte) {
        Require(target == ZV_CMD_TARGET_CHANNEL && file);
        Record(ch, maxDigit, maxTime, beginByte);
    };
    x.Handle = [](void* connection, int begin, int end) {
        Require(connection == nullptr);
        Record(begin, end);
    };
    x.SetChanInConference = [](int room, int ch, int add) { Record(room, ch, add); };
    x.TransferEx = [](int ch, const char*, int ch1) { Record(ch, ch1); };
    return x;
}

class Environment : public ZVNetCmdClientI {
public:
    void On_RecvRegStatus(int account, int status, int regTime) override { Record(account, status, regTime); }
    void On_RecvDTMFKeyDown(int ch, char key, DWORD ticks) override { Record(ch, key, ticks); }
    void On_RecvIdle(int ch, int code, const char* description) override
    {
        Require(description != nullptr);
        Record(ch, code);
        texts[0] = description;
    }
    void On_RecvDialing(int ch, const char* caller, const char* callee) override
    {
        Record(ch);
        texts[0] = caller;
        texts[1] = callee;
    }
    std::string texts[2];
};

const std::string& Value(const ZVNetCmd::ItemMap& map, const char* key)
{
    return ZVNetCmd::Item(map, key);
}

void CheckServerLine(const std::string& line, const ZVNetCmdExecutors& table)
{
    ZVNetCmd::ItemMap map, ref;
    ZVNetCmd::FillServerDefaults(map);
    ZVNetCmd::FillServerDefaults(ref);
    const std::string keyword = ZVNetCmd::ParseLine(line.c_str(), map);
    Require(keyword == ReferenceParse(line, ref));
    Require(map == ref);
    for (const auto& [key, value] : map) {
        Require(!key.empty() && key.find('|') == std::string::npos && key.find(' ') == std::string::npos);
        Require(value.find('|') == std::string::npos && value != "--");
        CheckNumber(value);
    }

    g_seen = Seen();
    std::string word;
    Require(ZVNetCmd::RunServerLine(line.c_str(), table, &word));
    Require(word == keyword);
    auto is = [&](const char* name) { return strcasecmp(keyword.c_str(), name) == 0; };
    const int ch = ReferenceInt(Value(ref, "CH"));
    if (is("Make")) {
        Require(g_seen.calls == 1 && g_seen.a == ch);
    } else if (is("MakeEx")) {
        Require(g_seen.calls == 1 && g_seen.a == ch && g_seen.b == ReferenceInt(Value(ref, "DestPort")));
    } else if (is("PlayAudio")) {
        Require(g_seen.calls == 1 && g_seen.a == ch && g_seen.b == ReferenceInt(Value(ref, "MaxDigit")) &&
                g_seen.c == ReferenceInt(Value(ref, "MaxTime")) && g_seen.d == ReferenceInt(Value(ref, "BeginByte")));
    } else if (is("Handle")) {
        Require(g_seen.calls == 1 && g_seen.a == ReferenceInt(Value(ref, "Begin")) &&
                g_seen.b == ReferenceInt(Value(ref, "End")));
    } else if (is("SetChanInConference")) {
        Require(g_seen.calls == 1 && g_seen.a == ReferenceInt(Value(ref, "Conf")) && g_seen.b == ch &&
                g_seen.c == ReferenceInt(Value(ref, "Add")));
    } else if (is("TransferEx")) {
        Require(g_seen.calls == 1 && g_seen.a == ch && g_seen.b == ReferenceInt(Value(ref, "CH1")));
    } else {
        Require(g_seen.calls == 0);
    }
}

void CheckClientLine(const std::string& line)
{
    ZVNetCmd::ItemMap ref;
    ZVNetCmd::FillClientDefaults(ref);
    const std::string keyword = ReferenceParse(line, ref);
    Environment env;
    g_seen = Seen();
    ZVNetCmd::RunClientLine(line.c_str(), env);
    auto is = [&](const char* name) { return strcasecmp(keyword.c_str(), name) == 0; };
    const int ch = ReferenceInt(Value(ref, "CH"));
    if (is("RegStatus")) {
        Require(g_seen.calls == 1 && g_seen.a == ch && g_seen.b == ReferenceInt(Value(ref, "Status")) &&
                g_seen.c == ReferenceInt(Value(ref, "RegTime")));
    } else if (is("DTMFKeyDown")) {
        const int64_t ticks = ReferenceLong(Value(ref, "Ticks"));
        const DWORD expected = ticks > (int64_t)UINT32_MAX ? UINT32_MAX : (DWORD)(ticks < INT32_MIN ? INT32_MIN : ticks);
        Require(g_seen.calls == 1 && g_seen.a == ch && g_seen.b == (char)ReferenceInt(Value(ref, "Key")) &&
                g_seen.c == (int64_t)expected);
    } else if (is("Idle")) {
        Require(g_seen.calls == 1 && g_seen.a == ch && g_seen.b == ReferenceInt(Value(ref, "CODE")));
    }
}

void CheckLogText(const std::string& line)
{
    const std::string out = ZVNetCmd::TextForLog(line, 96);
    Require(out.size() <= 96);
    for (char c : out)
        Require((unsigned char)c >= 0x20 && c != 0x7F);
    // No password reaches the log: the value of an AuthPassword item shows as "***".
    ZVNetCmd::ItemMap ref;
    ReferenceParse(line, ref);
    const std::string& password = Value(ref, "AuthPassword");
    if (password.size() >= 6 && line.find(password) == line.rfind(password) && password.find('\\') == std::string::npos &&
        std::string("AuthPassword ***").find(password) == std::string::npos)
        Require(ZVNetCmd::TextForLog(line, SIZE_MAX).find(password) == std::string::npos);
}

// What the client reads of a value an event line carried: cut to its field, the bytes that would
// break the line made blanks, the blanks after the key dropped (and at the line's end, when the
// item is the last), "--" read as empty.
std::string ValueAsRead(const std::string& value, size_t field, bool last)
{
    std::string v = value.substr(0, std::min(value.size(), field - 1));
    v = v.substr(0, v.find('\0'));
    for (char& c : v)
        if ((unsigned char)c < 0x20 && c != '\t')
            c = ' ';
        else if (c == '|' || c == 0x7F)
            c = ' ';
    const size_t a = v.find_first_not_of(" \t");
    v = a == std::string::npos ? std::string() : v.substr(a);
    if (last)
        v = v.substr(0, v.find_last_not_of(" \t") + 1);
    return v == "--" ? std::string() : v;
}

std::vector<std::string> g_written;

void Written(void*, int, const char* line) { g_written.emplace_back(line); }

// An event line written with these values reaches the client whole: one line that the framer
// keeps, whose items read back as the values sent.
void CheckEventLine(const std::string& a, const std::string& b)
{
    struct Case {
        void (*write)(const std::string& a, const std::string& b);
        bool idle;
    };
    const Case cases[] = {
        {[](const std::string& x, const std::string& y) { ZV_EVT_Dialing(3, x.c_str(), y.c_str()); }, false},
        {[](const std::string& x, const std::string&) { ZV_EVT_Idle(3, 486, x.c_str()); }, true},
    };
    for (const Case& c : cases) {
        g_written.clear();
        ZV_EVT_SetReceiver(&Written, nullptr);
        c.write(a, b);
        ZV_EVT_SetReceiver(nullptr, nullptr);
        Require(g_written.size() == 1);
        CZVNetLineFramer framer;
        std::vector<std::string> lines;
        framer.Feed(g_written[0].data(), g_written[0].size(), lines, "fuzz");
        Require(lines.size() == 1);
        Environment env;
        g_seen = Seen();
        Require(ZVNetCmd::RunClientLine(lines[0].c_str(), env));
        Require(g_seen.calls == 1 && g_seen.a == 3);
        if (c.idle) {
            Require(g_seen.b == 486 && env.texts[0] == ValueAsRead(a, 512, true));
        } else {
            Require(env.texts[0] == ValueAsRead(a, 256, false) && env.texts[1] == ValueAsRead(b, 256, true));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const ZVNetCmdExecutors table = Executors();
    const char* text = reinterpret_cast<const char*>(data);

    // The lines of the stream read at once, and in reads of a size the first byte chooses.
    CZVNetLineFramer whole, pieces;
    std::vector<std::string> lines, again;
    Require(whole.Feed(text, size, lines, "fuzz") == size);
    const size_t step = size ? 1 + data[0] % 61 : 1;
    for (size_t at = 0; at < size; at += step) {
        const size_t n = size - at < step ? size - at : step;
        Require(pieces.Feed(text + at, n, again, "fuzz") == n);
        Require(pieces.GetFragmentSize() <= CZVNetLineFramer::kMaxLine);
    }
    Require(lines == again);
    whole.End("fuzz");
    pieces.End("fuzz");

    for (const std::string& line : lines) {
        Require(!line.empty() && line.size() <= CZVNetLineFramer::kMaxLine);
        Require(ZVNetCmd::IsPrintableLine(line.data(), line.size()));
        Require(!Blank(line.front()) && !Blank(line.back()) && line.back() != '\r');
        CheckServerLine(line, table);
        CheckClientLine(line);
        CheckLogText(line);
        const size_t chunk = ZVNetCmd::FlushChunk(line.data(), line.size());
        Require(chunk > 0 && chunk <= line.size());
    }

    // The input's first two NUL-separated pieces as values of event lines.
    const std::string raw(text, size);
    const size_t nul = raw.find('\0');
    CheckEventLine(raw.substr(0, nul), nul == std::string::npos ? std::string() : raw.substr(nul + 1));
    return 0;
}
