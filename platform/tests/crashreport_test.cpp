#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "zvcrashreport.h"
#include "zvpath.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class CrashReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zvcrashXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = std::string(tmpl) + "/dumps/";  // not there yet: the install makes it
    }
    void TearDown() override { std::system(("rm -rf '" + folder.substr(0, folder.size() - 7) + "'").c_str()); }

    // Runs body in a child process that installs the report and then dies by it; returns its
    // wait status.
    template <class F>
    int RunChild(const char* name, F body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (!ZVCrashReportInstall(folder.c_str(), name))
                _exit(3);
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    std::string folder;
};

TEST_F(CrashReport, FaultWritesAReportUnderTheNextFreeNumber)
{
    // Reports 0000 to 0002 exist already.
    ASSERT_TRUE(ZVCrashReportInstall(folder.c_str(), "Application"));
    ZVCrashReportRemove();
    for (int i = 0; i < 3; i++) {
        char name[64];
        snprintf(name, sizeof(name), "Application%04d.dmp", i);
        std::ofstream(folder + name) << "old";
    }
    int status = RunChild("Application", [] { raise(SIGSEGV); });
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child survived its fault";
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "install failed in the child";

    std::string report = ReadFile(folder + "Application0003.dmp");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(ReadFile(folder + "Application0000.dmp"), "old");
    EXPECT_NE(report.find("Crash report of Application"), std::string::npos) << report;
    EXPECT_NE(report.find("Signal: 11 (SIGSEGV)"), std::string::npos) << report;
    EXPECT_NE(report.find("Time: 2"), std::string::npos) << report;
    size_t bt = report.find("Backtrace:\n");
    ASSERT_NE(bt, std::string::npos);
    // At least the handler's own frame and the frame that raised.
    EXPECT_GE(std::count(report.begin() + (long)bt, report.begin() + (long)report.find("Memory map:"), '\n'), 4);
    EXPECT_NE(report.find("Memory map:\n"), std::string::npos);
}

TEST_F(CrashReport, EachFatalSignalIsReportedAndNamesStayInsideTheFolder)
{
    struct {
        int sig;
        const char* name;
    } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}};
    int n = 0;
    for (const auto& c : cases) {
        int sig = c.sig;
        // A name with a slash must not lead the report into another folder.
        RunChild("../app", [sig] { raise(sig); });
        char file[64];
        snprintf(file, sizeof(file), ".._app%04d.dmp", n++);
        std::string report = ReadFile(folder + file);
        EXPECT_NE(report.find(c.name), std::string::npos) << c.name << "\n" << report;
    }
}

TEST_F(CrashReport, InstallRefusesNamesTooLongAndRemoveRestores)
{
    std::string longName(300, 'x');
    EXPECT_FALSE(ZVCrashReportInstall(folder.c_str(), longName.c_str()));
    EXPECT_FALSE(ZVCrashReportInstalled());
    EXPECT_EQ(ZVCrashReportNextPath(), "");

    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    ASSERT_TRUE(ZVCrashReportInstall(folder.c_str(), nullptr));
    EXPECT_EQ(ZVCrashReportNextPath(), folder + "Application0000.dmp");
    ZVCrashReportRemove();
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ((void*)before.sa_sigaction, (void*)after.sa_sigaction);
}

}  // namespace
