// A temporary registry store for each test (QUORVEL_REGISTRY), and the running of other
// processes with their exit status and output.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QuorvelPanel.h"
#include "zvregstore.h"

extern char** environ;

struct ZVRunResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string output;  // standard output and error together
};

inline std::string ZVSelfPath()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, (size_t)n) : std::string();
}

// Runs argv[0] with the given arguments and this process's environment.
inline ZVRunResult ZVRun(const std::vector<std::string>& args, const std::string& outputFile)
{
    ZVRunResult r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return r;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    std::ifstream f(outputFile);
    std::stringstream ss;
    ss << f.rdbuf();
    r.output = ss.str();
    return r;
}

// Every key and value of a store as text, to compare whole stores.
inline void ZVDumpKey(CZVRegStore& store, const std::string& key, std::string* out)
{
    std::vector<ZVRegValueInfo> values;
    store.EnumValues(key, &values);
    *out += "[" + key + "]\n";
    for (const ZVRegValueInfo& v : values) {
        std::string text;
        DWORD n = 0;
        if (store.GetString(key, v.name, &text))
            *out += "  " + v.name + "=" + text + "\n";
        else if (store.GetNumber(key, v.name, &n))
            *out += "  " + v.name + "=#" + std::to_string(n) + "\n";
        else
            *out += "  " + v.name + "=(binary)\n";
    }
    std::vector<std::string> keys;
    store.EnumKeys(key, &keys);
    for (const std::string& k : keys)
        ZVDumpKey(store, key.empty() ? k : key + "\\" + k, out);
}

inline std::string ZVDumpStore(const std::string& path)
{
    CZVRegStore store;
    std::string out;
    if (store.Open(path))
        ZVDumpKey(store, "", &out);
    return out;
}

// Adds a trigger to the store's file (set up first if new), so that the writes it matches fail
// the way a full disk or a broken file would.
inline bool ZVInjectTrigger(const std::string& path, const std::string& trigger)
{
    {
        CZVRegStore store;
        if (!store.Open(path))
            return false;
    }
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

class ZVTempRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zvcontrolXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        path = folder + "/registry.db";
        setenv("QUORVEL_REGISTRY", path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QUORVEL_REGISTRY");
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    ZVRunResult Run(const std::vector<std::string>& args) { return ZVRun(args, folder + "/output.txt"); }
    std::string folder, path;
};

// A panel that does nothing but count its restarts: what the option dialogs' tests hand them.
struct ZVRestartCountingPanel : IQuorvelPanel {
    int restarts = 0;
    void Start() override {}
    void Stop() override {}
    void Restart() override { ++restarts; }
    bool IsEngineRunning() override { return true; }
    void MakeCall(long, const char*, const char*) override {}
    void HungupCall(long) override {}
    void AnswerCall(long) override {}
    void HoldCall(long) override {}
    void TransferCall(long, const char*) override {}
    void SendDTMF(long, const char*) override {}
    void SetSpeakerVolume(double) override {}
    void SetMicrophoneVolume(double) override {}
    void MuteSpeaker(bool) override {}
    void MuteMicrophone(bool) override {}
    void EnableConference(bool) override {}
    void* CreatePanelWindow(void*, int, const RECT&) override { return nullptr; }
};
