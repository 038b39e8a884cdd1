// The two inner loops of the adaptive filters. Eight partial sums let the compiler keep the dot
// product in vector registers (a single running sum would serialise every addition).
#pragma once

inline float ZVDotProduct(const float* a, const float* b, int n)
{
    float acc[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++)
            acc[k] += a[i + k] * b[i + k];
    float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; i++)
        sum += a[i] * b[i];
    return sum;
}

// a[i] += scale * b[i]
inline void ZVAddScaled(float* a, const float* b, float scale, int n)
{
    for (int i = 0; i < n; i++)
        a[i] += scale * b[i];
}
