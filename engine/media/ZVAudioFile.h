// Audio file formats the engine plays and records: WAV (a 44-byte header for 16-bit PCM, a 58-byte
// header with a "fact" chunk for G.711), Sun AU (big-endian, 24-byte header when written) and raw
// data. Everything the engine plays into calls is 8000 Hz mono: 16-bit linear, µ-law or A-law; the
// sound player of the sound device also takes 8- and 16-bit PCM at 16000 and 44100 Hz.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ZVMediaCoding.h"
#include "zvtypes.h"

// The format word that goes with a coding: 96 for the 8-bit laws, 112 for 16-bit linear.
constexpr int ZV_FORMAT_WORD_LAW = 96;
constexpr int ZV_FORMAT_WORD_LINEAR = 112;

inline bool ZVIsLinearCoding(int coding) { return coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT; }
// The byte that encodes silence in a coding (µ-law 0xFF, A-law 0xD5, linear 0).
BYTE ZVSilenceByte(int coding);

constexpr WORD ZV_WAVE_FORMAT_PCM = 1;
constexpr WORD ZV_WAVE_FORMAT_ALAW = 6;
constexpr WORD ZV_WAVE_FORMAT_MULAW = 7;
constexpr WORD ZV_WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

constexpr DWORD ZV_AU_ENCODING_MULAW = 1;
constexpr DWORD ZV_AU_ENCODING_LINEAR16 = 3;
constexpr DWORD ZV_AU_ENCODING_ALAW = 27;
constexpr DWORD ZV_AU_UNKNOWN_SIZE = 0xFFFFFFFF;
constexpr int ZV_AU_HEADER_LENGTH = 24;

constexpr int ZV_WAV_PCM_HEADER_LENGTH = 44;
constexpr int ZV_WAV_FACT_HEADER_LENGTH = 58;

// The wave format record, in the order of the "fmt " chunk.
struct ZVWaveFormat {
    WORD formatTag;
    WORD channels;
    DWORD samplesPerSec;
    DWORD avgBytesPerSec;
    WORD blockAlign;
    WORD bitsPerSample;
};

// The mono 8000 Hz wave format of a coding (tag 7 µ-law, 6 A-law, 1 for 16-bit linear).
ZVWaveFormat ZVWaveFormatOfCoding(int coding);

// Results of the header writers.
constexpr int ZV_WAV_HEADER_WRITE_FAILED = -23;
constexpr int ZV_WAV_DATA_SIZE_FAILED = -24;
constexpr int ZV_WAV_RIFF_SIZE_FAILED = -25;
constexpr int ZV_WAV_SEEK_FAILED = -26;

// Writes the header at the file's current position (the start): 44 bytes for tag 1, 58 with a
// fact chunk otherwise; sizes 0 until finished. 0, or -23 when it could not be written whole.
int ZVWriteWavHeader(FILE* file, const ZVWaveFormat* format);
// Fills in the RIFF size, the data size and (non-PCM) the fact sample count. 0 or -24..-26.
int ZVFinishWavHeader(FILE* file, DWORD dataBytes, int nonPcm);
// The header length the writer uses for a format tag.
inline int ZVWavHeaderLength(int nonPcm) { return nonPcm ? ZV_WAV_FACT_HEADER_LENGTH : ZV_WAV_PCM_HEADER_LENGTH; }

// Writes the 24-byte AU header: ".snd", data offset 24, unknown size, the encoding, 8000 Hz, mono.
// 0, or -23 when it could not be written whole.
int ZVWriteAuHeader(FILE* file, DWORD encoding);
// The AU encoding of a coding (1 µ-law, 27 A-law, 3 linear).
DWORD ZVAuEncodingOfCoding(int coding);

// Why a file cannot be played.
enum ZVAudioFileResult {
    ZV_AF_OK = 0,
    ZV_AF_READ_FAILED = -1,    // the file could not be read
    ZV_AF_NOT_AUDIO = -2,      // not a RIFF WAVE or .snd file
    ZV_AF_TRUNCATED = -3,      // a header or chunk head ends before its length
    ZV_AF_NO_FORMAT = -4,      // no (or a too short) "fmt " chunk before the data
    ZV_AF_UNSUPPORTED = -5,    // not 8000 Hz mono 16-bit PCM, µ-law or A-law
    ZV_AF_EMPTY = -6,          // no audio data
    ZV_AF_BEYOND_FILE = -7,    // a chunk or the data reaches past the end of the file
    ZV_AF_NO_DATA = -8,        // no "data" chunk
};
const char* ZVAudioFileResultText(int result);

// What a header says about the audio it carries.
struct ZVAudioFileInfo {
    int coding;          // ZV_CODING_*
    int formatWord;      // 96 or 112
    DWORD dataOffset;    // first data byte
    DWORD dataBytes;     // data length
    WORD formatTag;      // WAV tag, or the AU encoding
    WORD channels;
    DWORD sampleRate;
    WORD bitsPerSample;
    bool bigEndian;      // 16-bit samples stored most significant byte first (AU)
};

// Reads a WAV header by walking its chunks: the "fmt " chunk gives the format, unknown chunks are
// skipped (with the pad byte of an odd-sized chunk), the "data" chunk gives offset and length.
// ZV_AF_OK only for a format the engine can play and data that lies within the file.
int ZVReadWaveInfo(FILE* file, ZVAudioFileInfo* info);
// The same over a WAV image in memory of size bytes.
int ZVReadWaveInfoMemory(const BYTE* image, size_t size, ZVAudioFileInfo* info);
// The same walk for a sound the sound player plays (ZVPlaySoundMemory): mono 8- or 16-bit PCM at
// 8000, 16000 or 44100 Hz, which the player converts to the device's rate. coding is
// ZV_CODING_LINEAR for 16 bits and 0 for 8 bits (no line coding of the engine's).
int ZVReadSoundInfoMemory(const BYTE* image, size_t size, ZVAudioFileInfo* info);
// Reads a Sun AU header (big-endian words) with its own data offset; the unknown size 0xFFFFFFFF
// means up to the end of the file.
int ZVReadAuInfo(FILE* file, ZVAudioFileInfo* info);

// Reads 24 bytes from the start into header: 24 for ".snd", -1 for "RIFF", 0 otherwise.
int ZVProbeAudioHeader(FILE* file, BYTE* header);

// Plays a WAV image from memory: synchronously when sync is set, else asynchronously, looping
// when loop is set. The image is checked first (ZVReadSoundInfoMemory); false when it cannot be
// played (no player, bad image). A null image stops what plays.
bool ZVPlaySoundMemory(const BYTE* image, size_t size, BOOL sync, BOOL loop);

// Flags handed to the sound player, as the platform's play-sound call takes them.
constexpr DWORD ZV_SND_ASYNC = 0x0001;
constexpr DWORD ZV_SND_MEMORY = 0x0004;
constexpr DWORD ZV_SND_LOOP = 0x0008;
// The sound device layer registers the player; without one nothing can be played.
typedef bool (*ZVSoundPlayer)(void* context, const BYTE* image, size_t size, DWORD flags);
void ZVSetSoundPlayer(ZVSoundPlayer player, void* context);
