#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <atomic>

#include "ZVConfig.h"
#include "ZVConfigFileThread.h"
#include "zvpath.h"
#include "zvtick.h"

namespace {

// A private folder in the temporary directory, removed with its files afterwards.
class TempFolder {
public:
    TempFolder()
    {
        std::string tmpl = ZVGetTempFolder() + "zvcfg_XXXXXX";
        char* made = mkdtemp(tmpl.data());
        m_path = made ? std::string(made) + "/" : std::string();
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& Path() const { return m_path; }
    std::string Write(const std::string& name, const std::string& text) const
    {
        std::string p = m_path + name;
        // Its folders, made here: a shell for each write cost a tenth of a second.
        for (size_t slash = p.find('/', m_path.size()); slash != std::string::npos; slash = p.find('/', slash + 1))
            mkdir(p.substr(0, slash).c_str(), 0700);
        FILE* f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr) << p;
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            fclose(f);
        }
        return p;
    }

private:
    std::string m_path;
};

// Gives a file a modification time of its own, so that a rewrite within the same clock tick as
// the previous one still counts as a change.
void SetModificationTime(const std::string& path, time_t seconds)
{
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

using Expected = std::map<std::string, const char*>;  // null: the key must be absent

struct FileCase {
    const char* name;
    std::string text;
    Expected expected;
    int count;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

class ConfigFile : public ::testing::Test {
protected:
    TempFolder m_dir;
};

TEST_F(ConfigFile, LinesOfTheFile)
{
    const FileCase cases[] = {
        {"spaces and hash comment", "  zvsrv.net.port = 9000 # the port\n", {{"zvsrv.net.port", "9000"}}, 1},
        {"split at first equals", "a=b=c\n", {{"a", "b=c"}}, 1},
        {"no key or no equals", "=5\nnovalue\n   =   \n", {{"", nullptr}, {"novalue", nullptr}}, 0},
        {"slashes cut the value", "url=http://host/x\n", {{"url", "http:"}}, 1},
        {"hash cuts the value", "k=a#b\n", {{"k", "a"}}, 1},
        {"last duplicate wins", "k=1\nk=2\n", {{"k", "2"}}, 1},
        {"comments and blanks", "\n   \n// note\n# note\n\t\nk = v\n", {{"k", "v"}}, 1},
        {"tabs around", "\tk\t=\tv w\t\n", {{"k", "v w"}}, 1},
        {"CR LF endings", "k=v\r\nj=w\r\n", {{"k", "v"}, {"j", "w"}}, 2},
        {"no final newline", "k=v", {{"k", "v"}}, 1},
        {"empty value", "k=\n", {{"k", ""}}, 1},
        {"keys are case-sensitive", "Key=1\nkey=2\n", {{"Key", "1"}, {"key", "2"}}, 2},
        // A line one character past the limit: neither it nor its tail ("xevil=1") is read.
        {"overlong line skipped whole",
         "a=1\nlong=" + Repeat('x', 2043) + "evil=1\nb=2\n",
         {{"a", "1"}, {"b", "2"}, {"long", nullptr}, {"xevil", nullptr}},
         2},
        {"overlong last line without newline", "a=1\nlong=" + Repeat('x', 3000), {{"a", "1"}, {"long", nullptr}}, 1},
        {"line of exactly the limit, CR LF", "k=" + Repeat('v', 2045) + "\r\nb=2\r\n", {{"b", "2"}}, 2},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        CConfigFileThread store(5000);
        std::string path = m_dir.Write("case.ini", c.text);
        ASSERT_TRUE(store.Load(path.c_str()));
        EXPECT_EQ(store.GetCount(), c.count);
        for (const auto& [key, value] : c.expected) {
            if (value)
                EXPECT_STREQ(store.GetString(key.c_str(), "(absent)"), value) << key;
            else
                EXPECT_FALSE(store.HasKey(key.c_str())) << key;
        }
    }
}

TEST_F(ConfigFile, LineOfExactlyTheLimitIsRead)
{
    CConfigFileThread store(5000);
    std::string path = m_dir.Write("exact.ini", "k=" + Repeat('v', 2045) + "\r\n");
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_EQ(strlen(store.GetString("k", "")), 511u);  // read, then cut to the value field
}

TEST_F(ConfigFile, OverlongKeysAndValuesAreCutAndStayOneEntry)
{
    CConfigFileThread store(5000);
    std::string key = Repeat('k', 200);
    store.SetString(key.c_str(), Repeat('v', 600).c_str());
    store.SetString(key.c_str(), "short");
    EXPECT_EQ(store.GetCount(), 1);
    EXPECT_STREQ(store.GetString(key.c_str(), nullptr), "short");
    EXPECT_STREQ(store.GetString(Repeat('k', 127).c_str(), nullptr), "short");
    store.SetString("v", Repeat('v', 600).c_str());
    EXPECT_EQ(strlen(store.GetString("v", "")), 511u);
}

TEST_F(ConfigFile, MissingFileChangesNothing)
{
    CConfigFileThread store(5000);
    store.SetString("kept", "1");
    EXPECT_FALSE(store.Load((m_dir.Path() + "absent.ini").c_str()));
    EXPECT_FALSE(store.Load(nullptr));
    EXPECT_FALSE(store.Load(""));
    EXPECT_STREQ(store.GetString("kept", nullptr), "1");
    char path[64] = "x";
    store.GetPath(path, sizeof path);
    EXPECT_STREQ(path, "");
    EXPECT_FALSE(store.ReloadPass());  // nothing loaded: nothing to watch
}

TEST(ConfigStore, TypedGettersAndDefaults)
{
    CConfigFileThread store(5000);
    store.SetString("n", "42");
    store.SetString("neg", " -7x");
    store.SetString("word", "abc");
    store.SetString("huge", "99999999999999999999999");
    store.SetString("empty", "");
    EXPECT_EQ(store.GetInt("n", 5), 42);
    EXPECT_EQ(store.GetInt("neg", 5), -7);
    EXPECT_EQ(store.GetInt("word", 5), 0);  // present but no number: 0, not the default
    EXPECT_EQ(store.GetInt("missing", 5), 5);
    EXPECT_EQ(store.GetInt("huge", 5), INT_MAX);
    EXPECT_EQ(store.GetLong("huge", 5), LONG_MAX);
    EXPECT_EQ(store.GetLong("missing", -3), -3);
    EXPECT_STREQ(store.GetString("empty", "default"), "");
    EXPECT_TRUE(store.HasKey("empty"));
    EXPECT_FALSE(store.HasKey("N"));
    EXPECT_EQ(store.GetString(nullptr, "d"), std::string("d"));
    store.SetString(nullptr, "x");
    store.SetString("n", nullptr);
    EXPECT_EQ(store.GetInt("n", 0), 42);
}

// Values keep their place: a pointer handed out stays valid and follows later sets.
TEST(ConfigStore, ValuePointersFollowTheKey)
{
    CConfigFileThread store(5000);
    store.SetString("k", "one");
    const char* p = store.GetString("k", nullptr);
    store.SetString("other", "x");
    store.SetString("k", "two");
    EXPECT_EQ(store.GetString("k", nullptr), p);
    EXPECT_STREQ(p, "two");
}

TEST_F(ConfigFile, ReloadReadsChangesAndKeepsRemovedKeys)
{
    CConfigFileThread store(5000);
    store.SetString("from.caller", "c");
    std::string path = m_dir.Write("reload.ini", "a=1\nb=2\n");
    SetModificationTime(path, 1000000);
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_FALSE(store.ReloadPass());  // unchanged since it was read

    const char* a = store.GetString("a", nullptr);
    m_dir.Write("reload.ini", "a=1\nc=3\n");
    SetModificationTime(path, 1000010);
    EXPECT_TRUE(store.ReloadPass());
    EXPECT_EQ(store.GetString("a", nullptr), a);
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(store.GetString("b", nullptr), "2");  // removed from the file: keeps its value
    EXPECT_STREQ(store.GetString("c", nullptr), "3");
    EXPECT_STREQ(store.GetString("from.caller", nullptr), "c");
    EXPECT_FALSE(store.ReloadPass());

    // Same modification time, other size: still a change.
    m_dir.Write("reload.ini", "a=11\nc=3\n");
    SetModificationTime(path, 1000010);
    EXPECT_TRUE(store.ReloadPass());
    EXPECT_EQ(store.GetInt("a", 0), 11);

    // Deleted: the values stay; the file is read again when it comes back.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(store.ReloadPass());
    EXPECT_FALSE(store.ReloadPass());
    EXPECT_EQ(store.GetInt("a", 0), 11);
    m_dir.Write("reload.ini", "a=12\n");
    EXPECT_TRUE(store.ReloadPass());
    EXPECT_EQ(store.GetInt("a", 0), 12);
}

TEST_F(ConfigFile, LookupOrder)
{
    std::string base = m_dir.Path() + "module/";
    std::string system = m_dir.Path() + "etc/";
    char out[PATH_MAX];

    ASSERT_TRUE(ZVCfgFindFile(base.c_str(), system.c_str(), "Z.ini", out, sizeof out));
    EXPECT_STREQ(out, "Z.ini");  // nowhere: the bare name, untested

    m_dir.Write("etc/Z.ini", "k=system\n");
    ASSERT_TRUE(ZVCfgFindFile(base.c_str(), system.c_str(), "Z.ini", out, sizeof out));
    EXPECT_EQ(std::string(out), system + "Z.ini");

    m_dir.Write("module/config/Z.ini", "k=module\n");
    ASSERT_TRUE(ZVCfgFindFile(base.c_str(), system.c_str(), "Z.ini", out, sizeof out));
    EXPECT_EQ(std::string(out), base + "config/Z.ini");

    ASSERT_TRUE(ZVCfgFindFile(base.c_str(), system.c_str(), "/abs/Z.ini", out, sizeof out));
    EXPECT_STREQ(out, "/abs/Z.ini");
    char small[8];
    EXPECT_FALSE(ZVCfgFindFile(base.c_str(), system.c_str(), "Z.ini", small, sizeof small));
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(ZVCfgFindFile(base.c_str(), system.c_str(), "", out, sizeof out));
}

// The global store through its function table and the accessors every subsystem calls.
TEST_F(ConfigFile, GlobalStoreThroughTheTable)
{
    const ZVCfgFunctionTable* t = ZVGetCfgInterface();
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(t->Load && t->HasKey && t->GetString && t->GetInt && t->GetLong && t->SetString);

    CZVCfgInterface::SetString(ZV_CFG_FILENAME_KEY, "startup.ini");
    m_dir.Write("config/startup.ini", "test.global.port = 7000\n");
    ASSERT_TRUE(ZVCfgLoadStartupFile(m_dir.Path().c_str()));
    EXPECT_EQ(CZVCfgInterface::GetInt("test.global.port", 0), 7000);
    EXPECT_EQ(t->GetLong("test.global.port", 0), 7000);
    EXPECT_TRUE(CZVCfgInterface::HasKey("test.global.port"));
    EXPECT_STREQ(CZVCfgInterface::GetString("test.global.absent", "d"), "d");
    EXPECT_EQ(CZVCfgInterface::GetLong("test.global.absent", 9), 9);
}

// The reload thread with the global store's period: the time is moved by the tick offset, so the
// test waits only for the thread's next look (at most a tenth of a second of sleeping).
TEST(ConfigReloadThreaded, PicksUpAChangeWithinThePeriod)
{
    TempFolder dir;
    std::string path = dir.Write("watched.ini", "port=5060\n");
    SetModificationTime(path, 2000000);
    CConfigFileThread store(5000, true);
    ASSERT_TRUE(store.Load(path.c_str()));

    dir.Write("watched.ini", "port=5070\n");
    SetModificationTime(path, 2000005);
    ZVSleep(300);
    EXPECT_EQ(store.GetInt("port", 0), 5060);  // not before the period is over

    ZVAdvanceTicks(5000);
    for (int i = 0; i < 300 && store.GetInt("port", 0) != 5070; i++)
        ZVSleep(10);
    EXPECT_EQ(store.GetInt("port", 0), 5070);
    EXPECT_TRUE(store.Stop(1000));
}

// Readers use the text behind GetString's pointer without the store's lock; reloads that leave
// a value as it was must not write it again under their feet.
TEST(ConfigReloadThreaded, UnchangedValuesAreNotRewritten)
{
    TempFolder dir;
    std::string path = dir.Write("churn.ini", "stable=some value\ncounter=0\n");
    CConfigFileThread store(5000);
    ASSERT_TRUE(store.Load(path.c_str()));
    const char* stable = store.GetString("stable", nullptr);
    ASSERT_NE(stable, nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (strcmp(stable, "some value") != 0)
                mismatches++;
        }
    });
    for (int i = 1; i <= 50; i++) {
        dir.Write("churn.ini", "stable=some value\ncounter=" + std::to_string(i) + "\n");
        SetModificationTime(path, 3000000 + i);
        EXPECT_TRUE(store.ReloadPass());
    }
    done = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(store.GetInt("counter", 0), 50);
}

}  // namespace
