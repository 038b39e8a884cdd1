#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZVGlobals.h"
#include "ZVLog.h"
#include "ZVLogFile.h"
#include "zvpath.h"
#include "zvplatformlog.h"
#include "zvtick.h"

#include "wait_for.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        lines.push_back(line);
    return lines;
}

// The text after the "] " of a formatted line.
std::string Body(const std::string& line)
{
    const size_t p = line.find("] ");
    return p == std::string::npos ? line : line.substr(p + 2);
}

class TempFolder {
public:
    TempFolder()
    {
        std::string tmpl = ZVGetTempFolder() + "zvlog.test.XXXXXX";  // a dot in the folder name
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        path = mkdtemp(buf.data()) ? std::string(buf.data()) + "/" : "";
    }
    ~TempFolder()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string path;
};

// A log of its own on its own queue; the tests run the writer's passes themselves.
class LogFile : public ::testing::Test {
protected:
    LogFile() : log(queue) { log.SetConsoleEcho(false); }
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }
    std::vector<std::string> Queued()
    {
        std::vector<std::string> out;
        zv_log_str line;
        while (queue.Pop(&line))
            out.push_back(line.text);
        return out;
    }

    TempFolder dir;
    TCQueue<zv_log_str> queue{128, false, true};
    CZVLog log;
};

// A line as the log writes it: mark, " [yyyy-mm-dd hh:mm:ss] ", text, newline.
struct Parsed {
    bool ok = false;
    char mark = 0;
    struct tm time {};
    std::string text;
};

Parsed Parse(const std::string& line)
{
    Parsed p;
    const char* pattern = "? [dddd-dd-dd dd:dd:dd] ";
    if (line.size() < 25 || line.back() != '\n')
        return p;
    for (size_t i = 0; pattern[i]; i++) {
        const char want = pattern[i], got = line[i];
        if (want == 'd' ? !isdigit((unsigned char)got) : want != '?' && want != got)
            return p;
    }
    p.mark = line[0];
    struct tm& t = p.time;
    sscanf(line.c_str() + 3, "%4d-%2d-%2d %2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    p.text = line.substr(24, line.size() - 25);
    p.ok = true;
    return p;
}

// Before the log opens nobody writes its lines out: it keeps the first ones for when it opens and
// drops the rest, so that a program that never opens it does not grow without end.
TEST_F(LogFile, LinesBeforeTheOpenAreKeptUpToALimit)
{
    for (int i = 0; i < CZVLog::kKeptWhileClosed + 100; i++)
        log.Write(1, "before the open");
    EXPECT_EQ(log.GetDroppedWhileClosed(), 100u);
    ASSERT_TRUE(log.Open((dir.path + "early.log").c_str(), 1, 1000000, false));
    log.Write(1, "after the open");
    std::vector<std::string> lines = Queued();
    ASSERT_EQ(lines.size(), (size_t)CZVLog::kKeptWhileClosed + 1);
    EXPECT_NE(lines.back().find("after the open"), std::string::npos);
    log.Close();
}

TEST_F(LogFile, LevelsFilterLinesAndPickTheirMark)
{
    struct Case {
        int configured, level;
        const char* mark;  // null: not queued
    };
    const Case cases[] = {
        {1, 1, "X"}, {1, 2, nullptr}, {2, 2, "!"}, {3, 3, " "}, {4, 4, " "}, {4, 5, nullptr}, {9, 7, " "}, {0, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "configured " << c.configured << " level " << c.level);
        ASSERT_TRUE(log.Open((dir.path + "a.txt").c_str(), c.configured, 1000, false));
        log.Write(c.level, "hello world");
        const std::vector<std::string> lines = Queued();
        if (!c.mark) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            const Parsed p = Parse(lines[0]);
            ASSERT_TRUE(p.ok) << lines[0];
            EXPECT_EQ(p.mark, c.mark[0]);
            EXPECT_EQ(p.text, "hello world");
        }
        log.Close();
    }
}

TEST(LogFormat, LineIsMarkLocalTimeAndTextCutAt1023WithoutNewline)
{
    char buf[1024];
    const time_t before = time(nullptr);
    ASSERT_EQ(ZVLogFormatLine(buf, sizeof(buf), 2, "disk full"), 34);
    const time_t after = time(nullptr);
    Parsed p = Parse(buf);
    ASSERT_TRUE(p.ok) << buf;
    EXPECT_EQ(p.mark, '!');
    EXPECT_EQ(p.text, "disk full");
    const time_t stamped = mktime(&p.time);  // local time
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);

    // "X [yyyy-mm-dd hh:mm:ss] " is 24 characters: 998 more fit with the newline, 999 do not.
    const std::string fits(998, 'a'), cut(999, 'b'), huge(5000, 'c');
    EXPECT_EQ(ZVLogFormatLine(buf, sizeof(buf), 1, fits.c_str()), 1023);
    EXPECT_EQ(buf[1022], '\n');
    EXPECT_EQ(ZVLogFormatLine(buf, sizeof(buf), 1, cut.c_str()), 1023);
    EXPECT_EQ(buf[1022], 'b');
    EXPECT_EQ(buf[1023], 0);
    EXPECT_EQ(ZVLogFormatLine(buf, sizeof(buf), 1, huge.c_str()), 1023);
    EXPECT_EQ(strlen(buf), 1023u);
    EXPECT_EQ(ZVLogFormatLine(buf, sizeof(buf), 3, nullptr), 25);  // a null text is an empty one
    EXPECT_EQ(ZVLogFormatLine(nullptr, 10, 3, "x"), 0);
}

TEST_F(LogFile, ALineLongerThanTheLimitIsStoredCutAndWithoutNewline)
{
    const std::string name = dir.path + "cut.txt";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 1 << 20, false));
    const std::string huge(3000, 'z');
    log.Write(1, huge.c_str());
    log.Write(1, "next");
    EXPECT_EQ(log.WritePass(CZVLog::kLinesPerPass), 2);
    const std::string text = ReadFile(name);
    ASSERT_GE(text.size(), 1023u);
    EXPECT_EQ(text.substr(1000, 23), std::string(23, 'z'));
    EXPECT_EQ(text.substr(1023, 2), "X ");  // the next line follows straight on
    EXPECT_EQ(Body(Lines(text.substr(1023))[0]), "next");
}

TEST_F(LogFile, APassWritesAtMost2000LinesInOrderAndTheRestNextPass)
{
    const std::string name = dir.path + "many.txt";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 1 << 30, false));
    EXPECT_EQ(log.WritePass(CZVLog::kLinesPerPass), 0);  // nothing queued: nothing opened
    EXPECT_FALSE(Exists(name));
    for (int i = 0; i < 2500; i++)
        log.Write(3, ("line " + std::to_string(i)).c_str());
    EXPECT_EQ(log.WritePass(CZVLog::kLinesPerPass), 2000);
    EXPECT_EQ(Lines(ReadFile(name)).size(), 2000u);
    EXPECT_EQ(log.WritePass(CZVLog::kLinesPerPass), 500);
    const std::vector<std::string> lines = Lines(ReadFile(name));
    ASSERT_EQ(lines.size(), 2500u);
    for (int i = 0; i < 2500; i++)
        ASSERT_EQ(Body(lines[(size_t)i]), "line " + std::to_string(i));
}

TEST_F(LogFile, RotationKeepsNineGenerationsAndDropsTheOldest)
{
    // The folder's name has a dot; generations are named from the file's own last dot.
    const std::string name = dir.path + "ZVAPILog.txt";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 20, false));  // every line is over 20 bytes
    for (int pass = 1; pass <= 12; pass++) {
        log.Write(3, ("pass " + std::to_string(pass)).c_str());
        ASSERT_EQ(log.WritePass(CZVLog::kLinesPerPass), 1);
    }
    std::vector<std::string> expected = {"ZVAPILog.txt"};
    for (int g = 1; g <= 9; g++)
        expected.push_back("ZVAPILog." + std::to_string(g));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.Files(), expected);
    EXPECT_EQ(Body(Lines(ReadFile(name))[0]), "pass 12");
    for (int g = 1; g <= 9; g++)
        EXPECT_EQ(Body(Lines(ReadFile(dir.path + "ZVAPILog." + std::to_string(g)))[0]), "pass " + std::to_string(12 - g));
}

TEST_F(LogFile, RotationNamesComeFromTheFilesOwnLastDot)
{
    struct Case {
        const char* file;
        const char* first;  // the first generation's name, null when never rotated
    };
    const Case cases[] = {
        {"ZVAPILog.txt", "ZVAPILog.1"},
        {"trace.engine.log", "trace.engine.1"},
        {"nodot", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string name = dir.path + c.file;
        WriteFile(name, "old\n");
        if (!c.first) {
            EXPECT_EQ(ZVLogRotateFiles(name.c_str()), -1);
            EXPECT_EQ(ReadFile(name), "old\n");
        } else {
            EXPECT_EQ(ZVLogRotateFiles(name.c_str()), 0);
            EXPECT_FALSE(Exists(name));
            EXPECT_EQ(ReadFile(dir.path + c.first), "old\n");
        }
    }
    EXPECT_EQ(ZVLogRotateFiles(nullptr), -1);
    EXPECT_EQ(ZVLogRotateFiles((dir.path + "missing.txt").c_str()), -1);
}

TEST_F(LogFile, ALogNameWithoutADotIsNeverRotated)
{
    const std::string name = dir.path + "engine_log";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 10, false));
    for (int i = 0; i < 5; i++) {
        log.Write(3, "grow");
        ASSERT_EQ(log.WritePass(CZVLog::kLinesPerPass), 1);
    }
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"engine_log"});
    EXPECT_EQ(Lines(ReadFile(name)).size(), 5u);
}

TEST_F(LogFile, AFileThatCannotBeOpenedDropsTheLinesUntilItCan)
{
    const std::string sub = dir.path + "later/";
    const std::string name = sub + "log.txt";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 1 << 20, false));
    log.Write(1, "lost");
    log.Write(1, "lost too");
    EXPECT_EQ(log.WritePass(CZVLog::kLinesPerPass), -1);
    EXPECT_EQ(queue.GetCount(), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    log.Write(1, "kept");
    EXPECT_EQ(log.WritePass(CZVLog::kLinesPerPass), 1);
    const std::vector<std::string> lines = Lines(ReadFile(name));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Body(lines[0]), "kept");
}

TEST_F(LogFile, CloseAlwaysForgetsTheWriterAndLinesWaitForAFileThatOpens)
{
    const std::string bad = dir.path + "missing/log.txt";
    const std::string good = dir.path + "log.txt";
    ASSERT_TRUE(log.Open(bad.c_str(), 4, 1 << 20));  // with its writer thread
    EXPECT_FALSE(log.Open(good.c_str(), 4, 1 << 20)); // open already
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    log.Write(2, "one");
    log.Write(2, "two");
    log.Close();  // the file cannot be opened: the lines stay queued
    EXPECT_EQ(queue.GetCount(), 2);
    EXPECT_FALSE(log.IsOpen());

    ASSERT_TRUE(log.Open(good.c_str(), 4, 1 << 20));  // a failed close does not block a new open
    log.Write(2, "three");
    log.Close();  // stops the writer, then writes what it left
    std::vector<std::string> bodies;
    for (const std::string& l : Lines(ReadFile(good)))
        bodies.push_back(Body(l));
    EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
}

// A storm of 100,000 lines from four threads against a writer that drains 2,000 lines a pass:
// the queue stays within its bound, the writer goes on writing, and every line is either in the
// file or counted by a "log lines dropped" line there.
TEST_F(LogFile, AStormIsBoundedAndItsDroppedLinesAreCounted)
{
    const std::string name = dir.path + "storm.log";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 1 << 30));
    constexpr int kThreads = 4, kLines = 25000;
    std::vector<std::thread> storm;
    for (int t = 0; t < kThreads; t++)
        storm.emplace_back([this, t] {
            char text[64];
            for (int i = 0; i < kLines; i++) {
                snprintf(text, sizeof(text), "storm %d %d", t, i);
                log.Write(4, text);
            }
        });
    for (std::thread& t : storm)
        t.join();
    // The ring never grew past the bound, so it never held more than that.
    EXPECT_LE(queue.GetCapacity(), CZVLog::kMaxQueued);
    EXPECT_GT(log.GetDropped(), 0u);
    // The writer thread writes the note of the drops as soon as a pass made room, and the lines
    // that come after the storm.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(name).find("log lines dropped") != std::string::npos; }));
    log.Write(1, "after the storm");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(name).find("after the storm") != std::string::npos; }));
    log.Close();

    long long written = 0, noted = 0;
    int next[kThreads] = {};
    for (const std::string& l : Lines(ReadFile(name))) {
        const std::string body = Body(l);
        int t, i;
        long long n;
        if (sscanf(body.c_str(), "storm %d %d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_GE(i, next[t]) << "lines of a thread keep their order";
            next[t] = i + 1;
            written++;
        } else if (sscanf(body.c_str(), "%lld log lines dropped", &n) == 1) {
            EXPECT_EQ(l[0], '!');
            noted += n;
        }
    }
    EXPECT_EQ(written + noted, (long long)kThreads * kLines);
    EXPECT_EQ(noted, (long long)log.GetDropped());
    EXPECT_GT(written, 0);
}

// Lines dropped at the bound are told by one line at the first room, placed where they were lost.
TEST_F(LogFile, TheDropNoteComesWithTheFirstRoomInItsPlace)
{
    ASSERT_TRUE(log.Open((dir.path + "full.log").c_str(), 4, 1 << 30, false));
    for (int i = 0; i < CZVLog::kMaxQueued + 3; i++)
        log.Write(3, ("line " + std::to_string(i)).c_str());
    EXPECT_EQ(queue.GetCount(), CZVLog::kMaxQueued);
    EXPECT_EQ(log.GetDropped(), 3u);
    zv_log_str line;
    ASSERT_TRUE(queue.Pop(&line));
    ASSERT_TRUE(queue.Pop(&line));
    log.Write(3, "after the room");
    std::vector<std::string> lines = Queued();
    ASSERT_EQ(lines.size(), (size_t)CZVLog::kMaxQueued);
    EXPECT_EQ(Body(lines[lines.size() - 3]), "line " + std::to_string(CZVLog::kMaxQueued - 1) + "\n");
    EXPECT_EQ(Body(lines[lines.size() - 2]), "3 log lines dropped\n");
    EXPECT_EQ(Body(lines.back()), "after the room\n");
    log.Close();
}

// Lines of one format from one call site: the first ten of a second are written, the rest counted
// in one line when the second is over; another call site or another format is a line of its own.
TEST_F(LogFile, RepeatsOfACallSiteAreCountedOncePerSecond)
{
    static const char kRetry[] = "retry %d\nof the request";
    static const char kOther[] = "other %d";
    const int siteA = 0, siteB = 0;
    const DWORD offset = ZVGetTickOffset();
    // Before the open nothing is held back: those lines are bounded by the closed log's limit.
    for (int i = 0; i < 20; i++)
        EXPECT_TRUE(log.AdmitRepeat(kRetry, &siteA, 3));
    ASSERT_TRUE(log.Open((dir.path + "repeat.log").c_str(), 4, 1 << 30, false));
    struct Step {
        const char* format;
        const void* place;
        int times;
        int admitted;
    };
    const Step steps[] = {
        {kRetry, &siteA, 25, 10}, {kRetry, &siteB, 3, 3}, {kOther, &siteA, 12, 10}, {kRetry, &siteA, 1, 0},
    };
    for (const Step& s : steps) {
        int admitted = 0;
        for (int i = 0; i < s.times; i++)
            admitted += log.AdmitRepeat(s.format, s.place, 3);
        EXPECT_EQ(admitted, s.admitted) << s.format << " " << s.times;
    }
    log.FlushRepeats();
    EXPECT_TRUE(Queued().empty()) << "the second is not over";
    ZVSetTickOffset(offset + CZVLog::kRepeatMs);
    log.FlushRepeats();
    std::vector<std::string> lines = Queued();
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Body(lines[0]), "16 more lines like \"retry %d of the request\" within a second\n");
    EXPECT_EQ(Body(lines[1]), "2 more lines like \"other %d\" within a second\n");
    // A new second, a new window: written again; its held-back lines are counted at the close.
    EXPECT_TRUE(log.AdmitRepeat(kRetry, &siteA, 3));
    for (int i = 0; i < 12; i++)
        log.AdmitRepeat(kRetry, &siteB, 2);
    ZVSetTickOffset(offset);
    log.Close();
    lines = Lines(ReadFile(dir.path + "repeat.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 2) + Body(lines[0]), "! 2 more lines like \"retry %d of the request\" within a second");
}

// The formatting front end tells call sites apart by their return address.
TEST(LogThreaded, TheModuleLogCountsRepeatsOfOneCallSite)
{
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string name = dir.path + "repeats.txt";
    ZVLogSetConsoleEcho(false);
    ZVLogOpen(name.c_str(), 4, 10000000);
    for (int i = 0; i < 30; i++)
        CZVLogInterface::Log(3, "same format %d", i);
    CZVLogInterface::Log(3, "same format %d", 100);
    CZVLogInterface::LogCat(0x700, 3, "same format %d", 200);
    ZVLogClose();
    std::vector<std::string> bodies;
    for (const std::string& l : Lines(ReadFile(name)))
        if (l.find("same format") != std::string::npos)
            bodies.push_back(Body(l));
    std::vector<std::string> expected;
    for (int i = 0; i < 10; i++)
        expected.push_back("same format " + std::to_string(i));
    expected.push_back("same format 100");
    expected.push_back("same format 200");
    expected.push_back("20 more lines like \"same format %d\" within a second");
    EXPECT_EQ(bodies, expected);
    ZVLogOpen("/dev/null", 4, 1 << 20);
    ZVLogClose();
}

// --- the process-wide log ---

TEST(LogThreaded, TheModuleLogWritesLinesOfEveryThreadAndPlatformMessages)
{
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string name = dir.path + "ZVAPILog.txt";
    ZVLogSetConsoleEcho(false);
    EXPECT_EQ(ZVLogGetLevel(), 4);
    CZVLogInterface::Log(3, "queued before the open %d", 1);
    CZVLogInterface::Log(5, "above the level before the open");

    const ZVLogInterface* table = ZVGetLogInterface();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->reserved2, nullptr);
    table->Open(name.c_str(), 3, 10000000);
    EXPECT_EQ(ZVLogGetLevel(), 3);
    // The first pass comes at once and writes what was queued before the open.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(name).find("queued before the open 1") != std::string::npos; }));

    ZVPlatformLog(2, "platform refusal %d", 42);
    CZVLogInterface::LogCat(0x700, 3, "category lines pass by their level");
    CZVLogInterface::LogCat(0x800, 4, "filtered by level");
    CZVLogInterface::Log(4, "filtered by level");
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> writers;
    // Lines through the table's write entry: the formatting front end would count most of these
    // repeats of one call site instead of writing them.
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([t, table] {
            for (int i = 0; i < kLines; i++) {
                char text[64];
                snprintf(text, sizeof(text), "writer %d line %d", t, i);
                table->Write(1 + (i % 3), text);
            }
        });
    for (std::thread& w : writers)
        w.join();
    table->Close();

    const std::vector<std::string> lines = Lines(ReadFile(name));
    int next[kThreads] = {};
    std::set<std::string> others;
    for (const std::string& l : lines) {
        int t, i;
        if (sscanf(Body(l).c_str(), "writer %d line %d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(i, next[t]++);
            EXPECT_EQ(l[0], (i % 3) == 0 ? 'X' : (i % 3) == 1 ? '!' : ' ');
        } else {
            others.insert(l.substr(0, 2) + Body(l));
        }
    }
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(next[t], kLines);
    EXPECT_EQ(others, (std::set<std::string>{"  queued before the open 1", "! platform refusal 42",
                                             "  category lines pass by their level"}));

    // Closed, it can be opened again.
    table->Open(name.c_str(), 1, 10000000);
    CZVLogInterface::Log(1, "reopened");
    ZVLogClose();
    EXPECT_EQ(Body(Lines(ReadFile(name)).back()), "reopened");
}

TEST(LogThreaded, ATimedOutStopIsLogged)
{
    ZVPlatformEvent gate(true, false);
    struct Stubborn : ZVAPI::CBaseThread {
        ZVPlatformEvent* gate;
        std::atomic<bool> inPass{false};
        bool RunOnce() override
        {
            inPass = true;
            gate->Wait(ZV_INFINITE);
            return true;
        }
        ~Stubborn() override { StopAndJoin(5000); }
    } t;
    t.gate = &gate;
    ASSERT_TRUE(t.Start(true));
    ASSERT_TRUE(WaitFor([&] { return t.inPass.load(); }));
    TCQueue<zv_log_str>* queue = ZVGetLogQueue();
    ASSERT_NE(queue, nullptr);
    queue->Clear();
    EXPECT_FALSE(t.Stop(10));
    gate.Set();
    EXPECT_TRUE(t.Stop(5000));
    zv_log_str line;
    ASSERT_TRUE(queue->Pop(&line));
    EXPECT_NE(strstr(line.text, "did not end within 10 ms; it is joined later"), nullptr) << line.text;
    EXPECT_EQ(line.text[0], '!');
}

}  // namespace

// --- long texts: a SIP message is logged whole ---

namespace {

// An INVITE of 1,076 bytes as a common softphone sends it: a line of the log (1,023 characters
// with its stamp) held it only up to the middle of its SDP.
const std::string kInvite1076 =
    "INVITE sip:2001@192.168.1.10 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.23:5060;branch=z9hG4bK-524287-1---8f3b2c1d9e7a6b54;rport\r\n"
    "Max-Forwards: 70\r\n"
    "Contact: <sip:1001@192.168.1.23:5060;transport=udp>\r\n"
    "To: <sip:2001@192.168.1.10>\r\n"
    "From: \"Front Desk\"<sip:1001@192.168.1.10>;tag=6c2f4e1a\r\n"
    "Call-ID: Mzk2ZTFhYjQ3NmY0OGNiZDBlYTRmNTM0ZDA2YmQ4OTE\r\n"
    "CSeq: 1 INVITE\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, REFER, MESSAGE, OPTIONS, INFO, SUBSCRIBE\r\n"
    "Content-Type: application/sdp\r\n"
    "Supported: replaces, norefersub, extended-refer, timer, outbound, path, X-cisco-serviceuri\r\n"
    "User-Agent: Softphone release 5.2.1 11023\r\n"
    "Allow-Events: presence, kpml, talk\r\n"
    "Session-Expires: 1800;refresher=uac\r\n"
    "Min-SE: 90\r\n"
    "Accept: application/sdp, application/dtmf-relay\r\n"
    "Content-Length: 321\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 3912345678 3912345678 IN IP4 192.168.1.23\r\n"
    "s=softphone 5.2\r\n"
    "c=IN IP4 192.168.1.23\r\n"
    "t=0 0\r\n"
    "m=audio 50142 RTP/AVP 9 8 0 18 101\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:18 G729/8000\r\n"
    "a=fmtp:18 annexb=no\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

// The file's lines, each without its stamp when it has one, without the continuation mark and
// without the carriage returns of the message's line ends.
std::vector<std::string> Unstamped(const std::string& file)
{
    std::vector<std::string> out;
    for (std::string l : Lines(file)) {
        l.erase(std::remove(l.begin(), l.end(), '\r'), l.end());
        const Parsed p = Parse(l + "\n");
        if (p.ok)
            l = p.text;
        if (l.rfind(ZV_LOG_CONTINUED, 0) == 0)
            l = l.substr(sizeof(ZV_LOG_CONTINUED) - 1);
        out.push_back(l);
    }
    return out;
}

std::string Without(std::string s, const char* chars)
{
    s.erase(std::remove_if(s.begin(), s.end(), [chars](char c) { return strchr(chars, c) != nullptr; }), s.end());
    return s;
}

// A message of about size bytes: header lines, one of them longer than a line of the log, and a
// body of numbered lines.
std::string LongMessage(size_t size)
{
    std::string m = "MESSAGE sip:door@192.168.1.40 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.1.23:5060;branch=z9hG4bK77\r\n";
    m += "X-Long: " + std::string(2500, 'h') + "\r\n\r\n";
    for (int i = 0; m.size() < size; i++)
        m += "line " + std::to_string(i) + " of the body, with some words to make it longer\r\n";
    return m;
}

}  // namespace

TEST_F(LogFile, ALongTextIsWrittenWholeOverContinuationLinesKeptTogether)
{
    const std::string big = LongMessage(20 * 1024);
    struct Case {
        const char* name;
        const std::string* message;
        bool cutsMidLine;  // a line of the message is longer than a line of the log
    } cases[] = {{"INVITE of 1,076 bytes", &kInvite1076, false}, {"20 KB MESSAGE", &big, true}};
    ASSERT_EQ(kInvite1076.size(), 1076u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir.path + "long.txt";
        std::remove(name.c_str());
        ASSERT_TRUE(log.Open(name.c_str(), 4, 1 << 24, false));
        const std::string head = "Send to 192.168.1.10:5060 \n" + std::to_string(c.message->size()) + " Bytes Data:\n[";
        log.Write(4, "before");
        log.WriteText(4, head.c_str(), c.message->data(), c.message->size(), "]");
        log.Write(4, "after");
        EXPECT_GT(log.WritePass(CZVLog::kLinesPerPass), 3);
        log.Close();
        const std::string file = ReadFile(name);
        for (const std::string& l : Lines(file))
            EXPECT_LE(l.size(), 1022u);  // every line whole, with its newline, within the log's line size
        std::vector<std::string> lines = Unstamped(file);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), "before");
        EXPECT_EQ(lines.back(), "after");
        // Every byte of the message in order, nothing else between head and tail.
        std::string joined;
        for (size_t i = 1; i + 1 < lines.size(); i++)
            joined += lines[i];
        EXPECT_EQ(joined, Without(head + *c.message + "]", "\r\n"));
        if (!c.cutsMidLine) {
            // Cut only at line ends: each line of the message is a line of the file.
            std::vector<std::string> expected = Lines(Without(head + *c.message + "]", "\r"));
            EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), expected);
        }
        // The continuation lines carry the mark, and the SDP's last line reached the file.
        EXPECT_NE(file.find(std::string("] ") + ZV_LOG_CONTINUED), std::string::npos);
        EXPECT_NE(file.find(c.cutsMidLine ? "line 300 of the body" : "a=sendrecv"), std::string::npos);
    }
}

TEST_F(LogFile, ATextPast64KBIsCutWithAMarkThatCountsTheRest)
{
    const std::string name = dir.path + "huge.txt";
    ASSERT_TRUE(log.Open(name.c_str(), 4, 1 << 24, false));
    std::string huge = LongMessage(ZV_LOG_TEXT_MAX + 5000);
    huge[100] = 0;  // a NUL in the text ends nothing
    log.WriteText(4, "Received:\n[", huge.data(), huge.size(), "]");
    log.WriteText(5, "above the level", huge.data(), huge.size(), "]");
    EXPECT_GT(log.WritePass(CZVLog::kLinesPerPass), 64);
    log.Close();
    const std::vector<std::string> lines = Unstamped(ReadFile(name));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::to_string(huge.size() - ZV_LOG_TEXT_MAX) + " more bytes of the text above are not logged");
    std::string joined;
    for (size_t i = 0; i + 1 < lines.size(); i++)
        joined += lines[i];
    std::string kept = huge.substr(0, ZV_LOG_TEXT_MAX);
    kept[100] = '.';
    EXPECT_EQ(joined, Without("Received:\n[" + kept + "]", "\r\n"));
    EXPECT_EQ(ReadFile(name).find("above the level"), std::string::npos);
}

TEST_F(LogFile, ALongTextFindingTooLittleRoomIsDroppedWholeAndCounted)
{
    ASSERT_TRUE(log.Open((dir.path + "full.txt").c_str(), 4, 1 << 24, false));
    for (int i = 0; i < CZVLog::kMaxQueued - 3; i++)
        log.Write(4, "filler");
    const std::string big = LongMessage(8000);
    log.WriteText(4, "[", big.data(), big.size(), "]");
    EXPECT_GE(log.GetDropped(), 8u);
    const std::vector<std::string> lines = Queued();
    EXPECT_EQ(lines.size(), (size_t)CZVLog::kMaxQueued - 3);  // no part of the text
    EXPECT_EQ(Body(lines.back()), "filler\n");
    log.Close();
}

TEST(LogThreaded, TheModuleLogWritesASipMessageWholeThroughTheFrontEnd)
{
    TempFolder dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string name = dir.path + "sip.txt";
    ZVLogSetConsoleEcho(false);
    ZVLogOpen(name.c_str(), 4, 10000000);
    CZVLogInterface::LogText(4, kInvite1076.data(), kInvite1076.size(), "]", "Send to %s:%d \n%d Bytes Data:\n[",
                             "192.168.1.10", 5060, (int)kInvite1076.size());
    ZVLogClose();
    const std::string file = ReadFile(name);
    EXPECT_NE(file.find("Send to 192.168.1.10:5060 \n1076 Bytes Data:\n[INVITE sip:2001@192.168.1.10 SIP/2.0\r\n"),
              std::string::npos);
    EXPECT_NE(file.find("a=sendrecv\r\n]\n"), std::string::npos) << file;
    ZVLogOpen("/dev/null", 4, 1 << 20);
    ZVLogClose();
}
