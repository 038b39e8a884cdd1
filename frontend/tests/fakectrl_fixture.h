// The fake control registered by quorvel-regsvr in a temporary store, each Invoke it receives in
// its calls file, events it fires on request through its events file.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frontend_test_util.h"
#include "zvcomcreate.h"

class ZVFakeControlTest : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        log = folder + "/calls.txt";
        events = folder + "/events";
        setenv("ZV_FAKECTRL_LOG", log.c_str(), 1);
        setenv("ZV_FAKECTRL_EVENTS", events.c_str(), 1);
        std::string cmd = std::string(ZV_QUORVEL_REGSVR) + " " + ZV_FAKECTRL_LIBRARY + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override
    {
        CoFreeUnusedLibraries();
        unsetenv("ZV_FAKECTRL_LOG");
        unsetenv("ZV_FAKECTRL_EVENTS");
        ZVFrontendTemp::TearDown();
    }
    // The calls, without their times.
    std::vector<std::string> Calls()
    {
        std::ifstream f(log);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line))
            out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }
    void Request(const std::string& lines)
    {
        std::ofstream(events + ".new") << lines;
        ASSERT_EQ(rename((events + ".new").c_str(), events.c_str()), 0);
    }
    std::string log, events;
};
