// Every echo mode of the engine on the simulated echo paths: how much echo it removes while only
// the far end talks (also after a stretch of double talk), what it takes from a local talker
// alone, and how much of the local talker survives double talk.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "ZVEchoPath.h"
#include "zvechosim.h"

namespace {

using namespace ZVEchoSim;

struct CFloors {
    double erle, loss, similarity;
};

struct CSimCase {
    int mode;
    const CEchoPath* path;
    std::optional<CFloors> floors;  // none: measured for the record only
};

std::ostream& operator<<(std::ostream& os, const CSimCase& c) { return os << "mode" << c.mode << "_" << c.path->name; }

constexpr int kConversations = 3;

class EchoSim : public ::testing::TestWithParam<CSimCase> {};

TEST_P(EchoSim, RemovesEchoAndKeepsTheLocalTalker)
{
    const CSimCase& c = GetParam();
    const CMeasures m = MeasureConversations(*c.path, kConversations, [&]() -> FrameCanceller {
        auto path = std::make_shared<CZVEchoPath>();
        EXPECT_TRUE(path->Open(c.mode, kFrame));
        path->Reset();
        return [path](short* far, short* mic, int n) { path->ProcessFrame(far, mic, n); };
    });
    fprintf(stderr, "echo mode %d path %s: ERLE %.1f dB, after double talk %.1f dB, near-only loss %.2f dB, similarity %.3f\n",
            c.mode, c.path->name, m.erle, m.erleAfterDt, m.nearLoss, m.similarity);
    RecordProperty("erle", std::to_string(m.erle));
    RecordProperty("erle_after_dt", std::to_string(m.erleAfterDt));
    RecordProperty("near_loss", std::to_string(m.nearLoss));
    RecordProperty("similarity", std::to_string(m.similarity));
    if (!c.floors)
        return;
    EXPECT_GE(m.erle, c.floors->erle);
    EXPECT_GE(m.erleAfterDt, c.floors->erle);
    EXPECT_LE(m.nearLoss, c.floors->loss);
    EXPECT_GE(m.similarity, c.floors->similarity);
}

const CFloors kLine{40, 1, 0.8}, kNlms{30, 4, 0.8}, kSpeex{20, 1, 0.7};

INSTANTIATE_TEST_SUITE_P(Modes, EchoSim,
                         ::testing::Values(CSimCase{1, &kPathL, kLine}, CSimCase{1, &kPathR, {}}, CSimCase{1, &kPathF, {}},
                                           CSimCase{2, &kPathL, kNlms}, CSimCase{2, &kPathR, kNlms}, CSimCase{2, &kPathF, {}},
                                           CSimCase{4, &kPathL, {}}, CSimCase{4, &kPathR, kSpeex}, CSimCase{4, &kPathF, kSpeex}),
                         [](const auto& info) {
                             return "Mode" + std::to_string(info.param.mode) + "Path" + info.param.path->name;
                         });

}  // namespace
