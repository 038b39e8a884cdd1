// Line codings of the frames the media clock moves between pipes, DSPs and codecs.
#pragma once

constexpr int ZV_CODING_ULAW = 3;       // G.711 µ-law, one byte a sample
constexpr int ZV_CODING_ALAW = 4;       // G.711 A-law, one byte a sample
constexpr int ZV_CODING_LINEAR = 5;     // 16-bit signed linear, two bytes a sample
constexpr int ZV_CODING_LINEAR_ALT = 7; // handled exactly as ZV_CODING_LINEAR (the server's default)
