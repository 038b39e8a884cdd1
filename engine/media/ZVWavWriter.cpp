/*
 * Writes a WAV file through a buffer held by a heap-allocated wrapper. Small blocks collect there
 * until the next one does not fit, while large ones go straight to the file after the buffer is
 * flushed. A failed write does not stop later ones; the first error is kept in the wrapper.
 * Closing is required: it writes the buffered tail, completes the header and frees the wrapper,
 * which must not be used afterwards.
 */
#include "ZVWavWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool Flush(ZV_FILE_wrap* w)
{
    if (w->fill == 0)
        return true;
    const size_t n = fwrite(w->buffer, 1, w->fill, w->file);
    const bool ok = n == w->fill;
    if (!ok && !w->error)
        w->error = errno ? errno : EIO;
    // Emptied even after a failure: the unwritten bytes are lost, but the next block is sure to
    // have room.
    w->fill = 0;
    return ok;
}

}  // namespace

ZV_FILE_wrap* ZV_FILE_Open(const char* name, const char* mode, const ZVWaveFormat* format)
{
    if (!name || !mode || !format)
        return nullptr;
    FILE* f = fopen(name, mode);
    if (!f)
        return nullptr;
    auto* w = static_cast<ZV_FILE_wrap*>(calloc(1, sizeof(ZV_FILE_wrap)));
    BYTE* buffer = static_cast<BYTE*>(malloc(ZV_FILE_BUFFER_SIZE));
    if (!w || !buffer || ZVWriteWavHeader(f, format) != 0) {
        free(w);
        free(buffer);
        fclose(f);
        return nullptr;
    }
    w->file = f;
    w->buffer = buffer;
    w->bufferSize = ZV_FILE_BUFFER_SIZE;
    w->nonPcm = format->formatTag != ZV_WAVE_FORMAT_PCM;
    // Never zero, because ZV_FILE_Close takes a remainder by it.
    w->blockAlign = format->blockAlign ? format->blockAlign : 1;
    return w;
}

int ZV_FILE_Write(ZV_FILE_wrap* w, const void* data, int length)
{
    if (!w || !w->file)
        return 0;
    if (!data || length <= 0)
        return 0;
    const DWORD n = (DWORD)length;
    if (n < w->bufferSize) {
        // An exact fit stays buffered; 65000 queued plus 600 makes 65600, over 65536, and flushes
        // first.
        if (w->fill + n > w->bufferSize)
            Flush(w);
        memcpy(w->buffer + w->fill, data, n);
        w->fill += n;
    } else {
        // Queued bytes go out first to keep the audio in order.
        Flush(w);
        if (fwrite(data, 1, n, w->file) != n && !w->error)
            w->error = errno ? errno : EIO;
    }
    return length;
}

int ZV_FILE_Seek(ZV_FILE_wrap* w, long offset, int origin)
{
    if (!w || !w->file)
        return -1;
    // Buffered bytes belong at the old position, so they must leave before the move.
    Flush(w);
    return fseek(w->file, offset, origin) == 0 ? 0 : -1;
}

int ZV_FILE_Close(ZV_FILE_wrap* w)
{
    if (!w)
        return 0;
    int r = 0;
    if (w->file) {
        Flush(w);
        // fstat does not see bytes still held by stdio, so they are pushed out before measuring.
        fflush(w->file);
        // The sizes come from what reached the file, so a full disk or a failed write still leaves
        // a header that matches the data; a partial last sample is not counted.
        struct stat st;
        const long long length = fstat(fileno(w->file), &st) == 0 ? (long long)st.st_size : 0;
        const long long header = ZVWavHeaderLength(w->nonPcm);
        long long data = length > header ? length - header : 0;
        data -= data % w->blockAlign;
        // The header's size fields are 32 bits wide.
        if (data > 0xFFFFFFFFLL)
            data = 0xFFFFFFFFLL;
        r = ZVFinishWavHeader(w->file, (DWORD)data, w->nonPcm);
        fclose(w->file);
    }
    free(w->buffer);
    free(w);
    return r;
}
