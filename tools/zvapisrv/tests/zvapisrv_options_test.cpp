#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZVConfigFileThread.h"
#include "peer_util.h"
#include "zvapisrv_options.h"

using ZVPeer::CTempDir;

namespace {

struct Parsed {
    ZVApiSrvAction action;
    ZVApiSrvOptions options;
    std::string error;
};

Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "zvapisrv");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    Parsed p;
    p.action = ZVApiSrvParseArgs((int)argv.size(), argv.data(), &p.options, &p.error);
    return p;
}

// Loads text as a configuration file into a store of its own.
struct LoadedText {
    explicit LoadedText(const std::string& text)
    {
        path = dir.File("printed.ini");
        loaded = ZVPeer::WriteFile(path, text) && store.Load(path.c_str());
    }
    std::string Get(const std::string& key) { return store.GetString(key.c_str(), "<absent>"); }
    CTempDir dir;
    std::string path;
    CConfigFileThread store{0, false};
    bool loaded = false;
};

}  // namespace

TEST(ZVApiSrvArgs, BadArgumentsAreNamed)
{
    CTempDir dir;
    const std::string file = dir.File("a.ini");
    ASSERT_TRUE(ZVPeer::WriteFile(file, "zvsrv.net.port = 0\n"));
    // A file whose full path is longer than the environment takes as a file name.
    std::string deep = dir.Path();
    while (deep.size() < 260) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_TRUE(ZVPeer::WriteFile(deep + "/deep.ini", "\n"));
    const std::string longKey(200, 'k');
    const std::string longValue(600, 'v');
    struct Row {
        std::vector<std::string> args;
        const char* errorPart;
    } rows[] = {
        {{"--bogus"}, "--bogus"},
        {{"extra"}, "extra"},
        {{"--config"}, "--config needs a value"},
        {{"--config", dir.File("missing.ini")}, "missing.ini"},
        {{"--config", dir.Path()}, "not a regular file"},
        {{"--config="}, "--config needs a file name"},
        {{"--config", deep + "/deep.ini"}, "longer than 255"},
        {{"--config", file, "--config", file}, "twice"},
        {{"--set"}, "--set needs a value"},
        {{"--set", "zvsrv.net.port"}, "KEY=VALUE"},
        {{"--set", "=5"}, "key before '='"},
        {{"--set", "bad key=1"}, "letters, digits"},
        {{"--set", longKey + "=1"}, "longer than 127"},
        {{"--set", "zvsrv.x=" + longValue}, "longer than 511"},
        {{"--set", "zvsrv.x=a\nb"}, "control character"},
        {{"--set", "zvsrv.config.filename=x.ini"}, "--config FILE"},
        {{"--print-config", "--config", file}, "takes no --config"},
        {{"--print-config", "--set", "zvsrv.sip.reg1.password=a#b"}, "cannot be written"},
        {{"--print-config", "--set", "zvsrv.sip.user.agent= x"}, "cannot be written"},
    };
    for (const Row& row : rows) {
        std::string shown;
        for (const std::string& a : row.args)
            shown += "[" + a.substr(0, 40) + "]";
        Parsed p = Parse(row.args);
        EXPECT_EQ(p.action, ZVApiSrvAction::Bad) << shown;
        EXPECT_NE(p.error.find(row.errorPart), std::string::npos) << shown << " gave: " << p.error;
    }
}

TEST(ZVApiSrvArgs, ConfigBecomesAbsoluteAndSetsKeepTheirOrder)
{
    CTempDir dir;
    ASSERT_TRUE(ZVPeer::WriteFile(dir.File("my.ini"), "\n"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    Parsed p = Parse({"--set", "zvsrv.a=1", "--config", "my.ini", "--set=zvsrv.b=x=y", "--set", "zvsrv.a=", "--set",
                      "zvsrv.sip.reg1.password=a#b"});
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(p.action, ZVApiSrvAction::Run) << p.error;
    char real[4096];
    ASSERT_NE(realpath(dir.File("my.ini").c_str(), real), nullptr);
    EXPECT_EQ(p.options.configPath, real);
    using KV = std::pair<std::string, std::string>;
    EXPECT_EQ(p.options.sets, (std::vector<KV>{{"zvsrv.a", "1"}, {"zvsrv.b", "x=y"}, {"zvsrv.a", ""},
                                               {"zvsrv.sip.reg1.password", "a#b"}}));

    EXPECT_EQ(Parse({"--print-config", "--set", "zvsrv.a=1"}).action, ZVApiSrvAction::PrintConfig);
    EXPECT_EQ(Parse({"--set", "zvsrv.a=1", "-h"}).action, ZVApiSrvAction::Help);
    EXPECT_EQ(Parse({}).action, ZVApiSrvAction::Run);
}

TEST(ZVApiSrvConfigText, LoadsBackAsTheEmbeddedSettings)
{
    LoadedText printed(ZVApiSrvConfigText(ZVApiSrvOptions{}));
    ASSERT_TRUE(printed.loaded);
    for (const ZVApiSrvSetting& s : ZVApiSrvDefaults())
        EXPECT_EQ(printed.Get(s.key), s.value) << s.key;
    // Nothing else: the commented hints set no key (no STUN server among them).
    EXPECT_EQ(printed.store.GetCount(), (int)ZVApiSrvDefaults().size());
    EXPECT_FALSE(printed.store.HasKey("zvsrv.sip.stun.server"));
}

TEST(ZVApiSrvConfigText, SetLinesFollowAndWin)
{
    ZVApiSrvOptions options;
    options.sets = {{"zvsrv.sip.channum.per.span", "4"}, {"zvsrv.sip.user.agent", "desk phone"},
                    {"zvsrv.sip.channum.per.span", "6"}, {"zvsrv.empty", ""}};
    LoadedText printed(ZVApiSrvConfigText(options));
    ASSERT_TRUE(printed.loaded);
    EXPECT_EQ(printed.Get("zvsrv.sip.channum.per.span"), "6");
    EXPECT_EQ(printed.Get("zvsrv.sip.user.agent"), "desk phone");
    EXPECT_EQ(printed.Get("zvsrv.empty"), "");
    EXPECT_EQ(printed.Get("zvsrv.net.port"), "9220");
}
