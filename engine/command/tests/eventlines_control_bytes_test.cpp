// A value holding a control byte (a peer's text, a file name) once went into its event line as it
// stood, and the reader's framer drops every line that holds one: the event was lost. Values now
// travel with those bytes made blanks, and the line reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZVEventLines.h"
#include "ZVNetCmdClientI.h"
#include "ZVNetCmdClientLine.h"
#include "ZVNetLineFramer.h"

namespace {

std::vector<std::string> g_lines;

void Keep(void*, int, const char* line) { g_lines.emplace_back(line); }

struct Idle : ZVNetCmdClientI {
    void On_RecvIdle(int ch, int code, const char* description) override
    {
        seen = std::to_string(ch) + "/" + std::to_string(code) + "/" + description;
    }
    std::string seen;
};

}  // namespace

TEST(EventLineValues, ControlBytesDoNotLoseTheLine)
{
    const struct {
        const char* description;
        const char* read;
    } cases[] = {
        {"Busy\x01Here", "Busy Here"},
        {"bell\a and escape\x1b[0m", "bell  and escape [0m"},
        {"del\x7f", "del"},
        {"tab\tstays", "tab\tstays"},
    };
    for (const auto& c : cases) {
        g_lines.clear();
        ZV_EVT_SetReceiver(&Keep, nullptr);
        ZV_EVT_Idle(2, 486, c.description);
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ASSERT_EQ(g_lines.size(), 1u) << c.description;
        CZVNetLineFramer framer;
        std::vector<std::string> lines;
        framer.Feed(g_lines[0].data(), g_lines[0].size(), lines, "test");
        ASSERT_EQ(lines.size(), 1u) << "the reader dropped " << g_lines[0];
        Idle env;
        EXPECT_TRUE(ZVNetCmd::RunClientLine(lines[0].c_str(), env));
        EXPECT_EQ(env.seen, std::string("2/486/") + c.read) << c.description;
    }
    char buf[16];
    EXPECT_STREQ(ZV_EVT_CleanValue("a\x02" "b\x1f" "c\td", buf, sizeof(buf)), "a b c\td");
}
