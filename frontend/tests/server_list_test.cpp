// The server list file: fields at runs of blanks and tabs, comments, ports, look-ups, growth of
// the table, bounds on a hostile file, and the client's connect-by-name over it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "OndrelServerList.h"
#include "frontend_test_util.h"

namespace {

class ServerList : public ZVFrontendTemp {
protected:
    std::string Write(const std::string& text)
    {
        const std::string path = folder + "/servers.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    CServerConfiguration list;
};

TEST_F(ServerList, LinesBecomeRecords)
{
    ASSERT_TRUE(list.Read(Write("' the servers of this site\n"
                                "office\t\t10.0.0.5  4000 start now\n"
                                "lab 10.0.0.6 40x run  it ' later\r\n"
                                "far 10.0.0.7 40000\n"
                                "   \n"
                                "wrap 10.0.0.8 65536 x\n"
                                "last")));
    ASSERT_EQ(list.ServerCount(), 6);
    EXPECT_EQ(list.ServerName(0), "office");
    EXPECT_EQ(list.ServerHost(0), "10.0.0.5");
    EXPECT_EQ(list.ServerPort(0), 4000);
    EXPECT_EQ(list.ServerCommand(0), "start now");
    EXPECT_EQ(list.ServerPort(1), 0);
    EXPECT_EQ(list.ServerCommand(1), "run  it ");
    // A port above the 16-bit signed range is a port all the same.
    EXPECT_EQ(list.ServerPort(2), 40000);
    EXPECT_EQ(list.ServerCommand(2), "");
    // The line "   " is a record of empty fields: only an empty rest adds none.
    EXPECT_EQ(list.ServerName(3), "");
    EXPECT_EQ(list.ServerPort(3), 0);
    EXPECT_EQ(list.ServerPort(4), 0);
    EXPECT_EQ(list.ServerName(5), "last");
    EXPECT_EQ(list.ServerHost(5), "");

    EXPECT_TRUE(list.IsServerName("OFFICE"));
    EXPECT_FALSE(list.IsServerName("offic"));
    EXPECT_EQ(list.ServerPort(6), -1);
    EXPECT_EQ(list.ServerPort(-1), -1);
    EXPECT_EQ(list.ServerName(-1), "");
    EXPECT_EQ(list.ServerHost(6), "");
    EXPECT_EQ(list.ServerCommand(99), "");
}

TEST_F(ServerList, TableGrowsByFiftyKeepingRecords)
{
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "s" + std::to_string(i) + " h " + std::to_string(i + 1) + " c\n";
    ASSERT_TRUE(list.Read(Write(text.substr(0, text.find("s99 ")))));
    EXPECT_EQ(list.ServerCount(), 99);
    EXPECT_EQ(list.Capacity(), 100u);
    ASSERT_TRUE(list.Read(Write(text.substr(0, text.find("s100 ")))));
    EXPECT_EQ(list.Capacity(), 150u);
    ASSERT_TRUE(list.Read(Write(text.substr(0, text.find("s150 ")))));
    EXPECT_EQ(list.Capacity(), 200u);
    ASSERT_TRUE(list.Read(Write(text)));
    EXPECT_EQ(list.ServerCount(), 200);
    EXPECT_EQ(list.ServerName(0), "s0");
    EXPECT_EQ(list.ServerPort(199), 200);
    EXPECT_TRUE(list.LastError().empty());
}

TEST_F(ServerList, MissingFileAndHostileFile)
{
    EXPECT_FALSE(list.IsInitialized());
    EXPECT_FALSE(list.Read(folder + "/none.txt"));
    EXPECT_TRUE(list.IsInitialized());
    EXPECT_EQ(list.ServerCount(), 0);

    std::string text = "a " + std::string(10000, 'h') + " 1 c\nb h 2\n";
    for (int i = 0; i < 1500; i++)
        text += "n" + std::to_string(i) + " h 3\n";
    ASSERT_TRUE(list.Read(Write(text)));
    EXPECT_EQ(list.ServerCount(), 1000);
    EXPECT_EQ(list.ServerName(0), "b");
    EXPECT_NE(list.LastError().find("more than 1000"), std::string::npos);

    // A file read again forgets the old records.
    ASSERT_TRUE(list.Read(Write("' nothing\n")));
    EXPECT_EQ(list.ServerCount(), 0);
    EXPECT_EQ(list.ServerName(0), "");
}

}  // namespace
