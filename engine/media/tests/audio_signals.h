// Test signals: tones at a level in dBm0, white noise at a signal-to-noise ratio, and raw 16-bit
// audio made by the sox and espeak-ng programs (tests skip when those are missing).
#pragma once
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ZVDTMF.h"
#include "zvpath.h"

namespace zvtest {

inline double PeakOfDbm0(double dbm0) { return ZV_DBM0_PEAK * std::pow(10.0, dbm0 / 20.0); }

inline short Clip(double v) { return (short)std::lround(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// A sine of the given peak, added onto out.
inline void AddSine(std::vector<double>& out, double f, double peak, unsigned rate = 8000, double phase = 0.3)
{
    for (size_t i = 0; i < out.size(); i++)
        out[i] += peak * std::sin(2 * M_PI * f * (double)i / rate + phase);
}

inline double Power(const std::vector<short>& s)
{
    double e = 0;
    for (short v : s)
        e += (double)v * v;
    return s.empty() ? 0 : e / (double)s.size();
}

// Gaussian white noise whose power lies snrDb below the signal's (fixed seed).
inline void AddWhiteNoise(std::vector<short>& s, double snrDb, unsigned seed = 12345)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, std::sqrt(Power(s) / std::pow(10.0, snrDb / 10.0)));
    for (short& v : s)
        v = Clip(v + g(rng));
}

inline std::vector<short> Quantise(const std::vector<double>& in)
{
    std::vector<short> out(in.size());
    for (size_t i = 0; i < in.size(); i++)
        out[i] = Clip(in[i]);
    return out;
}

inline bool HaveProgram(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

inline std::string TempPath(const std::string& name)
{
    return ZVGetTempFolder() + "/zv_fw_" + std::to_string(getpid()) + "_" + name;
}

inline std::vector<short> ReadRaw(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<short> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (short)(uint16_t)((uint8_t)bytes[2 * i] | ((uint8_t)bytes[2 * i + 1] << 8));
    return s;
}

// Runs sox to make 8 kHz mono signed 16-bit little-endian raw audio: "sox <input> -r 8000 -b 16
// -c 1 -e signed-integer -L out.raw <effects>"; empty on failure.
inline std::vector<short> Sox(const std::string& input, const std::string& effects)
{
    const std::string out = TempPath("sox.raw");
    const std::string cmd = "sox " + input + " -r 8000 -b 16 -c 1 -e signed-integer -L " + out + " " + effects +
                            " >/dev/null 2>&1";
    std::vector<short> s;
    if (std::system(cmd.c_str()) == 0)
        s = ReadRaw(out);
    std::remove(out.c_str());
    return s;
}

}  // namespace zvtest
