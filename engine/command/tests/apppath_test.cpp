// The program folder paths: worked out from an injected executable path, so that a program in any
// folder can be stood for; and the configuration file's lookup from the working path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ZVAPIEnv.h"
#include "ZVAppPath.h"
#include "ZVConfig.h"
#include "zvpath.h"

namespace {

// What ReadInjected hands out, how often it was called and whether it succeeds. The reader takes
// no context argument, so the tests steer it through these globals.
std::string g_exe;
int g_reads = 0;
bool g_readOk = true;

// Counts failed reads as well as good ones, and leaves the output string alone when it fails, so
// that a caller can only go by the returned flag.
bool ReadInjected(std::string* out)
{
    g_reads++;
    if (!g_readOk)
        return false;
    *out = g_exe;
    return true;
}

// Puts the injected reader in place for each test and the real one back afterwards. SetUp leaves
// g_exe as the last test left it, so a test names its own executable before it asks for a folder.
class AppPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reads = 0;
        g_readOk = true;
        ZVSetExecutablePathReader(ReadInjected);
    }
    void TearDown() override { ZVSetExecutablePathReader(nullptr); }
    void UseExecutable(const std::string& exe)
    {
        g_exe = exe;
        // Installing the same reader again is what makes the new path count: folders once found
        // are cached, so without this the second case of a loop would still get the first one's
        // folders.
        ZVSetExecutablePathReader(ReadInjected);
    }
};

std::string Cwd()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? buffer : "";
}

// One executable path and the three folders expected from it. A folder that is found ends in a
// slash; one that can't be worked out is empty.
struct ProgramCase {
    const char* name;
    std::string exe;
    std::string running;
    std::string working;
    std::string config;
};

// The working folder is the parent of the running folder, and config lies below it: /app/bin/prog
// gives /app/bin/, /app/ and /app/config/. The root has no parent and stands for itself.
TEST_F(AppPath, FoldersOfTheProgram)
{
    // Its folder name alone is longer than ZV_APP_PATH_MAX. All three results must then be empty,
    // since a path cut short would name some other folder.
    const std::string overlong = "/" + std::string(ZV_APP_PATH_MAX + 10, 'x') + "/bin/prog";
    const ProgramCase cases[] = {
        {"bin in app", "/app/bin/prog", "/app/bin/", "/app/", "/app/config/"},
        {"root", "/prog", "/", "/", "/config/"},
        {"dot-dot in the path", "/app/tmp/../bin/./prog", "/app/bin/", "/app/", "/app/config/"},
        {"repeated slashes", "/app//bin//prog", "/app/bin/", "/app/", "/app/config/"},
        {"one folder deep", "/bin/prog", "/bin/", "/", "/config/"},
        {"overlong", overlong, "", "", ""},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        UseExecutable(c.exe);
        EXPECT_EQ(ZVGetRunningPath(), c.running);
        EXPECT_EQ(ZVGetWorkingPath(), c.working);
        // The old text shows that the buffer is written even when there is no folder: the overlong
        // case must leave an empty string and return 0.
        char buffer[256] = "garbage";
        const int n = ZVGetConfigDir(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), c.config);
        EXPECT_EQ(n, (int)c.config.size());
    }
}

TEST_F(AppPath, ConfigDirThatDoesNotFitIsRefused)
{
    UseExecutable("/app/bin/prog");
    char buffer[12] = "garbage";  // "/app/config/" needs 13 with its terminator
    EXPECT_EQ(ZVGetConfigDir(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    // Exactly enough room: 12 characters and the terminator. The result is the length without the
    // terminator, as with strlen.
    char exact[13];
    EXPECT_EQ(ZVGetConfigDir(exact, sizeof exact), 12);
    EXPECT_STREQ(exact, "/app/config/");
    EXPECT_EQ(ZVGetConfigDir(nullptr, 10), 0);
}

// Only a success is cached. If a failed read were remembered too, one early failure would leave
// the program without its folders for good.
TEST_F(AppPath, UnreadableExecutableIsTriedAgainAndFoundOnceCached)
{
    g_exe = "/app/bin/prog";
    g_readOk = false;
    EXPECT_EQ(ZVGetRunningPath(), "");
    EXPECT_EQ(ZVGetWorkingPath(), "");
    const int failed = g_reads;
    // Both failed calls must have tried the reader themselves; how often each one tries is left
    // open.
    EXPECT_GE(failed, 2);
    g_readOk = true;
    EXPECT_EQ(ZVGetRunningPath(), "/app/bin/");
    EXPECT_EQ(ZVGetWorkingPath(), "/app/");
    const int after = g_reads;
    // Cached: the executable is not read again.
    EXPECT_EQ(ZVGetRunningPath(), "/app/bin/");
    EXPECT_EQ(ZVGetWorkingPath(), "/app/");
    EXPECT_EQ(g_reads, after);
}

TEST_F(AppPath, TheRealExecutableIsTheHostProgram)
{
    ZVSetExecutablePathReader(nullptr);
    EXPECT_EQ(ZVGetRunningPath(), ZVGetModuleFolder(nullptr));
}

struct ResolveCase {
    const char* base;
    const char* relative;
    std::string expected;
};

TEST_F(AppPath, ResolvePath)
{
    // An empty or null base stands for the current folder, so those expectations are built from it
    // at run time.
    const std::string cwd = Cwd();
    // Kept in a variable of its own because the table holds only a pointer to its text.
    const std::string overlong(ZV_APP_PATH_MAX + 1, 'y');
    const ResolveCase cases[] = {
        {"/a/b/file.ini", "c.ini", "/a/b/c.ini"},
        {"/a/b/file.ini", "../c.ini", "/a/c.ini"},
        {"/a/b/", "c/d/", "/a/b/c/d/"},    // a final slash of the relative text stays
        {"/a/b/file", "c/d/", "/a/b/c/d/"},
        {"/a/b/", "./", "/a/b/"},
        {"/a/b/", "../../../..", "/"},     // no further up than the root
        {"/a/b/", "/abs/x", "/abs/x"},     // absolute: as it stands
        {"/a/b/", "", ""},
        {"/a/b/", nullptr, ""},
        {"", "x/y", cwd + "/x/y"},
        {nullptr, "x", cwd + "/x"},
        {"/a/", overlong.c_str(), ""},     // does not fit: refused, not cut
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(std::string(c.base ? c.base : "(null)") + " + " + (c.relative ? c.relative : "(null)"));
        EXPECT_EQ(ZVResolvePath(c.base, c.relative), c.expected);
    }
}

// The parts are applied from left to right and an absolute one discards what came before it: /
// with a/b/ and ../c gives /a/c, while /abs/name ignores both folders.
TEST_F(AppPath, MakeFullPath)
{
    EXPECT_EQ(ZVMakeFullPath("/", "a/b/", "../c"), "/a/c");
    EXPECT_EQ(ZVMakeFullPath("", "/a/", "c/"), "/a/c/");
    EXPECT_EQ(ZVMakeFullPath("/x/", "y/", "/abs/name"), "/abs/name");
    EXPECT_EQ(ZVMakeFullPath(nullptr, nullptr, "rel"), Cwd() + "/rel");
    EXPECT_EQ(ZVMakeFullPath("/", "a/", "/"), "/");
}

// The configuration file is looked for under the working path's config folder, then in the
// system folder, then in the current folder; an absolute name is taken as it stands.
class ConfigLookup : public AppPath {
protected:
    void SetUp() override
    {
        AppPath::SetUp();
        // An array and not a literal, because mkdtemp writes the name it made over the X
        // characters.
        char pattern[] = "/tmp/zvapppathXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        mkdir((root + "/app").c_str(), 0700);
        mkdir((root + "/app/bin").c_str(), 0700);
        mkdir((root + "/app/config").c_str(), 0700);
        mkdir((root + "/cwd").c_str(), 0700);
        oldCwd = Cwd();
        ASSERT_EQ(chdir((root + "/cwd").c_str()), 0);
        UseExecutable(root + "/app/bin/prog");
        // The process id makes it unlikely that the system folder, which is searched between the
        // two folders used here, holds a file of this name.
        name = "zvapppath_" + std::to_string(getpid()) + ".ini";
        CZVCfgInterface::SetString(ZV_CFG_FILENAME_KEY, name.c_str());
        CZVCfgInterface::SetString("apppath.where", "none");
    }
    void TearDown() override
    {
        // The current folder lies inside the tree that is about to be removed, so the process
        // leaves it first.
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
        // The settings outlive the test, so the file name goes back to its default for whatever
        // runs next in this process.
        CZVCfgInterface::SetString(ZV_CFG_FILENAME_KEY, ZV_CFG_DEFAULT_FILENAME);
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        AppPath::TearDown();
    }
    void Write(const std::string& path, const char* where)
    {
        // The value tells which file was loaded. The temporary stream closes at the end of the
        // statement, so the text is on disk before anything loads it.
        std::ofstream(path) << "apppath.where = " << where << "\n";
    }
    std::string Loaded()
    {
        // Cleared before each load; otherwise a load that finds no file would show the value of
        // the load before it.
        CZVCfgInterface::SetString("apppath.where", "none");
        CZVAPIEnv env;
        env.LoadConfigFile();
        return CZVCfgInterface::GetString("apppath.where", "");
    }
    std::string root, oldCwd, name;
};

TEST_F(ConfigLookup, ConfigFolderBeforeCurrentFolder)
{
    Write(root + "/app/config/" + name, "config");
    Write(root + "/cwd/" + name, "cwd");
    EXPECT_EQ(Loaded(), "config");
    // Taking away the file that won shows the next place in the order, until no file is left and
    // the cleared value stays.
    unlink((root + "/app/config/" + name).c_str());
    EXPECT_EQ(Loaded(), "cwd");
    unlink((root + "/cwd/" + name).c_str());
    EXPECT_EQ(Loaded(), "none");
}

TEST_F(ConfigLookup, AbsoluteNameIsLoadedAsItStands)
{
    // A file that the normal lookup would find, so that the test fails if the absolute name is not
    // the one used.
    Write(root + "/app/config/" + name, "config");
    Write(root + "/elsewhere.ini", "absolute");
    CZVCfgInterface::SetString(ZV_CFG_FILENAME_KEY, (root + "/elsewhere.ini").c_str());
    EXPECT_EQ(Loaded(), "absolute");
}

}  // namespace
