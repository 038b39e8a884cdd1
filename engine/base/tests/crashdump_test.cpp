/*
 * Forks a child that installs the crash filter and raises SIGSEGV, then has the parent check the
 * exit status and read the report file from a fresh folder.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ZVCrashDump.h"

namespace {

TEST(CrashDump, ChildThatFaultsLeavesItsReportInTheTemporaryFolder)
{
    char tmpl[] = "/tmp/zvdumpXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string folder = tmpl;
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the parent's environment stays as it was.
        setenv("TMPDIR", folder.c_str(), 1);
        if (!ZVInstallCrashDumpFilter(nullptr))
            _exit(3);
        raise(SIGSEGV);
        // Reached only if the raise returned; the parent treats status 0 as a failure.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3));

    std::ifstream f(folder + "/Application0000.dmp");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string report = ss.str();
    EXPECT_NE(report.find("Crash report of Application"), std::string::npos) << report;
    EXPECT_NE(report.find("SIGSEGV"), std::string::npos);
    EXPECT_NE(report.find("Backtrace:"), std::string::npos);
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
