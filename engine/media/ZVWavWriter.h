// Buffered WAV writer: the header goes out when the file opens, audio collects in a 64 KiB buffer,
// and closing writes the tail and fills in the header's sizes from what the file really holds.
#pragma once
#include <cstdio>

#include "ZVAudioFile.h"
#include "zvtypes.h"

struct ZV_FILE_wrap {
    FILE* file;
    BYTE* buffer;
    DWORD bufferSize;
    DWORD fill;
    int nonPcm;          // format tag other than 1: 58-byte header with a fact chunk
    WORD blockAlign;
    int error;           // errno of the first failed write, 0 while none failed
};

constexpr DWORD ZV_FILE_BUFFER_SIZE = 65536;

// Opens name in mode ("wb" starts a new file, "rb+" rewrites one in place) and writes the header.
// Null when the file cannot be opened or the header cannot be written.
ZV_FILE_wrap* ZV_FILE_Open(const char* name, const char* mode, const ZVWaveFormat* format);
// Buffers or writes length bytes; returns length (0 without wrapper or file). A failed write is
// remembered in the wrapper's error field.
int ZV_FILE_Write(ZV_FILE_wrap* wrap, const void* data, int length);
// Writes out the buffer, then seeks; 0 on success, -1 otherwise (also without wrapper or file).
int ZV_FILE_Seek(ZV_FILE_wrap* wrap, long offset, int origin);
// Writes out the buffer, finishes the header with the data the file holds (whole blocks after the
// header), closes the file and frees the wrapper. Null is ignored. 0, or the header writer's error.
int ZV_FILE_Close(ZV_FILE_wrap* wrap);
