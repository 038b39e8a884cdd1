#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ZVG711.h"

namespace {

// Expansion by the G.711 formulas: µ-law ((2m+33)·2^e − 33) in 14-bit units, A-law 2m+1 or
// (2m+33)·2^(e−1) in 13-bit units, scaled to 16 bits.
int ULawReference(int code)
{
    int v = ~code & 0xFF;
    int e = (v >> 4) & 7, m = v & 15;
    int mag = (((2 * m + 33) << e) - 33) * 4;
    return (code & 0x80) ? mag : -mag;
}

int ALawReference(int code)
{
    int v = code ^ 0x55;
    int e = (v >> 4) & 7, m = v & 15;
    int mag = (e == 0 ? 2 * m + 1 : (2 * m + 33) << (e - 1)) * 8;
    return (v & 0x80) ? mag : -mag;
}

// Width of the quantization step that holds a decoded value, in 16-bit units.
int ULawStep(int value)
{
    int mag14 = std::abs(value) / 4;
    int e = 0;
    while (e < 7 && mag14 + 33 >= (64 << e))
        e++;
    return 8 << e;
}

int ALawStep(int value)
{
    int mag13 = std::abs(value) / 8;
    int e = mag13 < 32 ? 0 : 1;
    while (e < 7 && mag13 >= (32 << e))
        e++;
    return e == 0 ? 16 : 16 << (e - 1);
}

TEST(G711, EveryCodeExpandsToItsG711Level)
{
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(ZVULawToLinear(static_cast<BYTE>(c)), ULawReference(c)) << "u-law code " << c;
        EXPECT_EQ(ZVALawToLinear(static_cast<BYTE>(c)), ALawReference(c)) << "A-law code " << c;
    }
    // Rows stated for the engine's tables.
    EXPECT_EQ(ZVALawToLinear(0xD5), 8);
    EXPECT_EQ(ZVALawToLinear(0x55), -8);
    EXPECT_EQ(ZVALawToLinear(0xAA), 32256);
    EXPECT_EQ(ZVALawToLinear(0x2A), -32256);
    EXPECT_EQ(ZVALawToLinear(0x80), 5504);
    EXPECT_EQ(ZVALawToLinear(0x00), -5504);
    EXPECT_EQ(ZVULawToLinear(0x7F), 0);
    EXPECT_EQ(ZVULawToLinear(0xFF), 0);
    EXPECT_EQ(ZVULawToLinear(0x70), -120);
    EXPECT_EQ(ZVULawToLinear(0x7E), -8);
    EXPECT_EQ(ZVULawToLinear(0x80), 32124);
    EXPECT_EQ(ZVULawToLinear(0x00), -32124);
}

TEST(G711, KnownCodePoints)
{
    struct Point {
        int16_t sample;
        BYTE ulaw;
        BYTE alaw;
    };
    // From the decision levels of G.711: µ-law steps of 2 (14-bit) up to 31, then 4 up to 95;
    // A-law steps of 2 (13-bit) up to 32, then 2 more up to 64, then 4.
    const Point points[] = {
        {0, 0xFF, 0xD5},       {-1, 0x7F, 0x55},      {4, 0xFE, 0xD5},       {8, 0xFE, 0xD5},
        {12, 0xFD, 0xD5},      {15, 0xFD, 0xD5},      {16, 0xFD, 0xD4},      {-5, 0x7E, 0x55},
        {120, 0xF0, 0xD2},     {124, 0xEF, 0xD2},     {255, 0xE7, 0xDA},     {256, 0xE7, 0xC5},
        {376, 0xE0, 0xC2},     {380, 0xDF, 0xC2},     {32767, 0x80, 0xAA},   {-32768, 0x00, 0x2A},
        {31608, 0x81, 0xAB},   {31612, 0x80, 0xAB},   {-32637, 0x00, 0x2A},  {1000, 0xCE, 0xFA},
        {-1000, 0x4E, 0x7A},
    };
    for (const Point& p : points) {
        EXPECT_EQ(ZVLinearToULaw(p.sample), p.ulaw) << "sample " << p.sample;
        EXPECT_EQ(ZVLinearToALaw(p.sample), p.alaw) << "sample " << p.sample;
    }
}

TEST(G711, EveryLinearValueLandsInItsStep)
{
    int prevU = -40000, prevA = -40000;
    for (int x = -32768; x <= 32767; x++) {
        int16_t s = static_cast<int16_t>(x);
        int u = ZVULawToLinear(ZVLinearToULaw(s));
        int a = ZVALawToLinear(ZVLinearToALaw(s));
        // Within half a step (plus the bits below the law's resolution) and never decreasing.
        // µ-law's last decision level is 8159 (14-bit): louder samples overload to the top code.
        if (std::abs(x) < 32636) {
            ASSERT_LE(std::abs(u - x), ULawStep(u) / 2 + 4) << "u-law " << x;
        }
        ASSERT_LE(std::abs(a - x), ALawStep(a) / 2 + 8) << "A-law " << x;
        ASSERT_GE(u, prevU) << x;
        ASSERT_GE(a, prevA) << x;
        prevU = u;
        prevA = a;
    }
    // Every code but µ-law's negative zero comes back from its own level.
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(ZVLinearToALaw(ZVALawToLinear(static_cast<BYTE>(c))), c);
        if (c != 0x7F) {
            EXPECT_EQ(ZVLinearToULaw(ZVULawToLinear(static_cast<BYTE>(c))), c);
        }
    }
}

TEST(G711, BufferConversionsAgreeWithTheSampleForms)
{
    std::vector<int16_t> linear(65536);
    for (int i = 0; i < 65536; i++)
        linear[i] = static_cast<int16_t>(i - 32768);
    std::vector<BYTE> u(65536), a(65536);
    linear2ulaw(linear.data(), 65536, u.data());
    linear2alaw(linear.data(), 65536, a.data());
    for (int i = 0; i < 65536; i++) {
        ASSERT_EQ(u[i], ZVLinearToULaw(linear[i]));
        ASSERT_EQ(a[i], ZVLinearToALaw(linear[i]));
    }

    // The byte forms give the same codes for every sample, read at an odd address.
    std::vector<BYTE> everyRaw(1 + 2 * 65536);
    std::memcpy(everyRaw.data() + 1, linear.data(), 2 * 65536);
    std::vector<BYTE> uBytes(65536), aBytes(65536);
    ZVLinearBytesToULaw(everyRaw.data() + 1, 65536, uBytes.data());
    ZVLinearBytesToALaw(everyRaw.data() + 1, 65536, aBytes.data());
    EXPECT_EQ(uBytes, u);
    EXPECT_EQ(aBytes, a);

    std::vector<BYTE> codes(256), u2a(256), a2u(256);
    std::vector<int16_t> lin(256);
    for (int c = 0; c < 256; c++)
        codes[c] = static_cast<BYTE>(c);
    ulaw2alaw(codes.data(), 256, u2a.data());
    alaw2ulaw(codes.data(), 256, a2u.data());
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(u2a[c], ZVLinearToALaw(ZVULawToLinear(static_cast<BYTE>(c))));
        EXPECT_EQ(a2u[c], ZVLinearToULaw(ZVALawToLinear(static_cast<BYTE>(c))));
    }
    ulaw2linear(codes.data(), 256, lin.data());
    EXPECT_EQ(lin[0x70], -120);
    alaw2linear(codes.data(), 256, lin.data());
    EXPECT_EQ(lin[0xD5], 8);

    // The byte forms read and write linear samples at odd addresses.
    std::vector<BYTE> raw(1 + 2 * 256);
    for (int i = 0; i < 256; i++) {
        int16_t s = static_cast<int16_t>(i * 251 - 32000);
        std::memcpy(&raw[1 + 2 * i], &s, 2);
    }
    std::vector<BYTE> fromBytes(256);
    ZVLinearBytesToULaw(raw.data() + 1, 256, fromBytes.data());
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(fromBytes[i], ZVLinearToULaw(static_cast<int16_t>(i * 251 - 32000)));
    ZVALawToLinearBytes(codes.data(), 256, raw.data() + 1);
    for (int c = 0; c < 256; c++) {
        int16_t s;
        std::memcpy(&s, &raw[1 + 2 * c], 2);
        EXPECT_EQ(s, ZVALawToLinear(static_cast<BYTE>(c)));
    }
}

}  // namespace
