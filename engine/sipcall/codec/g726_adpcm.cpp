// The G.726 coder for one sample, written block by block after the recommendation's
// fixed-point description: adaptive quantizer and inverse quantizer in the log domain, scale
// factor adaptation with its speed control, the two-pole six-zero predictor with floating-point
// multiplies, the tone and transition detector, and the synchronous coding adjustment of the
// decoder's G.711 output.
#include <cstdlib>

#include "ZVG711.h"
#include "g726.h"

namespace ZVAUDIO {

namespace {

// Per-rate tables of G.726: decision levels of the quantizer (log domain, ascending), and per
// code the reconstruction level, the scale factor multiplier W(I) (times 32) and the transition
// value F(I) (times 512).
struct RateTables {
    int nLevels;
    const int16_t* levels;
    const int16_t* dqln;
    const int32_t* w;
    const int16_t* f;
    int zeroCode;   // code of a non-negative difference below the lowest decision level
    int leakShift;  // leak of the zero predictor: 2^-8, or 2^-9 at 40 kbit/s
};

const int16_t kLevels16[] = {261};
const int16_t kDqln16[] = {116, 365, 365, 116};
const int32_t kW16[] = {-704, 14048, 14048, -704};
const int16_t kF16[] = {0, 3584, 3584, 0};

const int16_t kLevels24[] = {8, 218, 331};
const int16_t kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
const int32_t kW24[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
const int16_t kF24[] = {0, 512, 1024, 3584, 3584, 1024, 512, 0};

const int16_t kLevels32[] = {-124, 80, 178, 246, 300, 349, 400};
const int16_t kDqln32[] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
const int32_t kW32[] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                        35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
const int16_t kF32[] = {0, 0, 0, 512, 512, 512, 1536, 3584, 3584, 1536, 512, 512, 512, 0, 0, 0};

const int16_t kLevels40[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
const int16_t kDqln40[] = {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                           566, 539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28, -66, -2048};
const int32_t kW40[] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008, 8960, 11456, 14080, 16928, 22272,
                        22272, 16928, 14080, 11456, 8960, 7008, 5728, 4512, 3200, 1856, 1312, 1280, 1248, 768, 448, 448};
const int16_t kF40[] = {0, 0, 0, 0, 0, 512, 512, 512, 512, 512, 1024, 1536, 2048, 2560, 3072, 3072,
                        3072, 3072, 2560, 2048, 1536, 1024, 512, 512, 512, 512, 512, 0, 0, 0, 0, 0};

const RateTables kRates[4] = {
    {1, kLevels16, kDqln16, kW16, kF16, 0, 8},
    {3, kLevels24, kDqln24, kW24, kF24, 7, 8},
    {7, kLevels32, kDqln32, kW32, kF32, 15, 8},
    {15, kLevels40, kDqln40, kW40, kF40, 31, 9},
};

inline int BitLength(int v)
{
    return v == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v));
}

// Sign-magnitude value to the 11-bit floating format: sign, exponent (bit length of the
// magnitude), six mantissa bits with the leading one on top; zero has the mantissa 32.
inline int16_t ToFloat(int sign, int mag)
{
    int exp = BitLength(mag);
    int mant = mag == 0 ? 32 : (mag << 6) >> exp;
    return static_cast<int16_t>((sign << 10) | (exp << 6) | mant);
}

// FMULT: a 16-bit predictor coefficient times a floating-format signal.
inline int FMult(int coef, int fl)
{
    int coefSign = coef < 0;
    int coefMag = coefSign ? (-(coef >> 2)) & 8191 : coef >> 2;
    int coefExp = BitLength(coefMag);
    int coefMant = coefMag == 0 ? 32 : (coefMag << 6) >> coefExp;
    int sigSign = (fl >> 10) & 1;
    int exp = coefExp + ((fl >> 6) & 15);
    int mant = ((fl & 63) * coefMant + 48) >> 4;
    int mag = exp <= 26 ? (mant << 7) >> (26 - exp) : ((mant << 7) << (exp - 26)) & 32767;
    return (sigSign ^ coefSign) ? -mag : mag;
}

struct Estimate {
    int se;   // signal estimate
    int sez;  // partial estimate of the zero section
    int y;    // quantizer scale factor
};

Estimate Predict(const g726_state& s)
{
    Estimate e;
    int sezi = 0;
    for (int i = 0; i < 6; i++)
        sezi += FMult(s.b[i], s.dq[i]);
    sezi = static_cast<int16_t>(sezi);
    int sei = static_cast<int16_t>(sezi + FMult(s.a[1], s.sr[1]) + FMult(s.a[0], s.sr[0]));
    e.sez = sezi >> 1;
    e.se = sei >> 1;

    // MIX of the unlocked and locked scale factors by the speed control (LIMA).
    int al = s.ap >= 256 ? 64 : s.ap >> 2;
    int ylShort = s.yl >> 6;
    int dif = s.yu - ylShort;
    int prod = (std::abs(dif) * al) >> 6;
    e.y = ylShort + (dif < 0 ? -prod : prod);
    return e;
}

// Adaptive quantizer: log of the difference's magnitude, scaled by y, against the decision levels.
int Quantize(const RateTables& t, int bits, int d, int y)
{
    int dqm = std::abs(d);
    int exp = BitLength(dqm >> 1);
    int mant = ((dqm << 7) >> exp) & 127;
    int dln = (exp << 7) + mant - (y >> 2);
    int m = 0;
    while (m < t.nLevels && dln >= t.levels[m])
        m++;
    int maxCode = (1 << bits) - 1;
    if (d < 0)
        return maxCode - m;
    return m == 0 ? t.zeroCode : m;
}

struct Difference {
    int sign;
    int mag;
};

// Inverse quantizer: reconstruction level plus scale factor, back from the log domain.
Difference Reconstruct(const RateTables& t, int bits, int code, int y)
{
    Difference dq;
    dq.sign = code >> (bits - 1);
    int dql = t.dqln[code] + (y >> 2);
    if (dql < 0) {
        dq.mag = 0;
    } else {
        int dex = (dql >> 7) & 15;
        int dqt = 128 + (dql & 127);
        dq.mag = (dqt << 7) >> (14 - dex);
    }
    return dq;
}

// Everything after the reconstruction: scale factors, speed control, predictor coefficients,
// tone and transition detection and the delay lines.
void Update(g726_state& s, const RateTables& t, int code, int y, Difference dq, int sr, int dqsez)
{
    int pk0 = dqsez < 0 ? 1 : 0;
    bool sigpk = dqsez == 0;

    // TRANS: a large difference while a tone is held means a transition (modem signal).
    int ylint = s.yl >> 15;
    int ylfrac = (s.yl >> 10) & 31;
    int thr1 = (32 + ylfrac) << ylint;
    int thr2 = ylint > 9 ? 31 << 10 : thr1;
    int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    bool tr = s.td != 0 && dq.mag > dqthr;

    // FUNCTW, FILTD, LIMB, FILTE.
    int yu = y + ((t.w[code] - y) >> 5);
    if (yu < 544)
        yu = 544;
    else if (yu > 5120)
        yu = 5120;
    s.yu = static_cast<int16_t>(yu);
    s.yl += yu + ((-s.yl) >> 6);

    int a2p = 0;
    if (tr) {
        s.a[0] = s.a[1] = 0;
        for (int i = 0; i < 6; i++)
            s.b[i] = 0;
    } else {
        int pks1 = pk0 ^ s.pk[0];
        int pks2 = pk0 ^ s.pk[1];

        // UPA2 and LIMC.
        a2p = s.a[1] - (s.a[1] >> 7);
        if (!sigpk) {
            int a1 = s.a[0];
            if (a1 > 8191)
                a1 = 8191;
            else if (a1 < -8191)
                a1 = -8191;
            int fa = pks1 ? 4 * a1 : -4 * a1;
            a2p += ((pks2 ? -16384 : 16384) + fa) >> 7;
        }
        if (a2p > 12288)
            a2p = 12288;
        else if (a2p < -12288)
            a2p = -12288;

        // UPA1 and LIMD.
        int a1p = s.a[0] - (s.a[0] >> 8);
        if (!sigpk)
            a1p += pks1 ? -192 : 192;
        int a1ul = 15360 - a2p;
        if (a1p > a1ul)
            a1p = a1ul;
        else if (a1p < -a1ul)
            a1p = -a1ul;
        s.a[0] = static_cast<int16_t>(a1p);
        s.a[1] = static_cast<int16_t>(a2p);

        // UPB: each zero coefficient leaks and moves by the agreement of the difference signs.
        for (int i = 0; i < 6; i++) {
            int bp = s.b[i] - (s.b[i] >> t.leakShift);
            if (dq.mag != 0)
                bp += (dq.sign ^ ((s.dq[i] >> 10) & 1)) ? -128 : 128;
            s.b[i] = static_cast<int16_t>(bp);
        }
    }

    for (int i = 5; i > 0; i--)
        s.dq[i] = s.dq[i - 1];
    s.dq[0] = ToFloat(dq.sign, dq.mag);
    s.sr[1] = s.sr[0];
    s.sr[0] = sr < 0 ? ToFloat(1, (-sr) & 32767) : ToFloat(0, sr);
    s.pk[1] = s.pk[0];
    s.pk[0] = static_cast<int16_t>(pk0);

    // TONE: a strongly negative second pole coefficient marks a tone.
    s.td = (!tr && a2p < -11776) ? 1 : 0;

    // FILTA, FILTB, SUBTC, FILTC, TRIGA.
    int fi = t.f[code];
    s.dms = static_cast<int16_t>(s.dms + ((fi - s.dms) >> 5));
    s.dml = static_cast<int16_t>(s.dml + (((fi << 2) - s.dml) >> 7));
    if (tr) {
        s.ap = 256;
    } else {
        bool fast = y < 1536 || s.td != 0 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3);
        s.ap = static_cast<int16_t>(s.ap + (((fast ? 512 : 0) - s.ap) >> 4));
    }
}

// Runs the reconstruction and update shared by encoder and decoder; returns the reconstructed
// signal.
int Finish(g726_state& s, const RateTables& t, int bits, int code, const Estimate& e)
{
    Difference dq = Reconstruct(t, bits, code, e.y);
    int dqValue = dq.sign ? -dq.mag : dq.mag;
    int sr = static_cast<int16_t>(e.se + dqValue);
    int dqsez = static_cast<int16_t>(dqValue + e.sez);
    Update(s, t, code, e.y, dq, sr, dqsez);
    return sr;
}

// One step of the G.711 code towards the more negative or more positive output level.
BYTE ULawStep(BYTE sp, bool down)
{
    if (down) {
        if (sp & 0x80)
            return sp == 0xFF ? 0x7E : sp + 1;
        return sp == 0x00 ? 0x00 : sp - 1;
    }
    if (sp & 0x80)
        return sp == 0x80 ? 0x80 : sp - 1;
    return sp == 0x7F ? 0xFE : sp + 1;
}

BYTE ALawStep(BYTE sp, bool down)
{
    int v = sp ^ 0x55;
    int mag = v & 0x7F;
    bool positive = (v & 0x80) != 0;
    if (down) {
        if (positive)
            v = mag == 0 ? 0x00 : v - 1;
        else
            v = mag == 0x7F ? v : v + 1;
    } else {
        if (positive)
            v = mag == 0x7F ? v : v + 1;
        else
            v = mag == 0 ? 0x80 : v - 1;
    }
    return static_cast<BYTE>(v ^ 0x55);
}

// Synchronous coding adjustment: the G.711 code of the output is moved by one level when
// re-quantizing it would not give the received code, so that tandem codings do not accumulate
// distortion.
BYTE SyncOutput(const RateTables& t, int bits, int code, int sr, const Estimate& e, int coding)
{
    if (sr > 8191)
        sr = 8191;
    else if (sr < -8192)
        sr = -8192;
    int16_t lin = static_cast<int16_t>(sr * 4);
    bool ulaw = coding == G726_CODING_ULAW;
    BYTE sp = ulaw ? ZVLinearToULaw(lin) : ZVLinearToALaw(lin);
    int dx = ((ulaw ? ZVULawToLinear(sp) : ZVALawToLinear(sp)) >> 2) - e.se;
    int id = Quantize(t, bits, dx, e.y);
    if (id == code)
        return sp;
    // Codes in signal order: flipping the top bit makes them ascend from most negative.
    int half = 1 << (bits - 1);
    bool down = (id ^ half) > (code ^ half);
    return ulaw ? ULawStep(sp, down) : ALawStep(sp, down);
}

}  // namespace

void g726_state::Create()
{
    yl = 34816;
    yu = 544;
    dms = dml = ap = 0;
    a[0] = a[1] = 0;
    pk[0] = pk[1] = 0;
    for (int i = 0; i < 6; i++) {
        b[i] = 0;
        dq[i] = 32;
    }
    sr[0] = sr[1] = 32;
    td = 0;
    bitBuffer = 0;
    bitCount = 0;
    packingOrder = 0;
}

int g726_EncodeSample(g726_state* state, int bits, int sample, int coding)
{
    const RateTables& t = kRates[bits - 2];
    Estimate e = Predict(*state);
    int sl;
    if (coding == G726_CODING_ULAW)
        sl = ZVULawToLinear(static_cast<BYTE>(sample)) >> 2;
    else if (coding == G726_CODING_ALAW)
        sl = ZVALawToLinear(static_cast<BYTE>(sample)) >> 2;
    else
        sl = static_cast<int16_t>(sample) >> 2;
    int code = Quantize(t, bits, sl - e.se, e.y);
    Finish(*state, t, bits, code, e);
    return code;
}

int g726_DecodeSample(g726_state* state, int bits, int code, int coding)
{
    const RateTables& t = kRates[bits - 2];
    code &= (1 << bits) - 1;
    Estimate e = Predict(*state);
    int sr = Finish(*state, t, bits, code, e);
    if (coding == G726_CODING_ULAW || coding == G726_CODING_ALAW)
        return SyncOutput(t, bits, code, sr, e, coding);
    int out = sr * 4;
    if (out > 32767)
        out = 32767;
    else if (out < -32768)
        out = -32768;
    return out;
}

}  // namespace ZVAUDIO
