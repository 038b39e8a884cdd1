// libFuzzer target of the audio files the engine plays: any bytes, read as a WAV image in memory
// (for calls and for the sound player), as WAV and AU files through their header readers, opened
// by the play-list reader as ".wav", ".au" and raw files and read to their end, and finally played
// as a play list of those files by an audio control ticked by hand. Every header the readers take
// must describe data inside the file; the reader must hand out no more than that data, in whole
// frames; the play list must come to its end within the ticks its data needs.
// The last four bytes of an input choose how it is played: the start offset (two bytes, little
// endian), the raw files' coding and the frame size of the reads; the bytes before them are the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVAudioFile.h"
#include "ZVAudioFileReader.h"
#include "ZVDSP.h"
#include "ZVDSPAudioApp.h"
#include "ZVEventInterface.h"
#include "ZVEventLines.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Folder {
    Folder()
    {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/zvaudiofuzzXXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        const char* made = mkdtemp(buf.data());
        Require(made != nullptr);
        path = made;
    }
    ~Folder()
    {
        for (const char* name : {"/a.wav", "/a.au", "/a.raw"})
            unlink((path + name).c_str());
        rmdir(path.c_str());
    }
    std::string File(const char* name) const { return path + "/" + name; }
    std::string path;
};

void WriteFile(const std::string& name, const BYTE* data, size_t size)
{
    FILE* f = fopen(name.c_str(), "wb");
    Require(f != nullptr);
    Require(size == 0 || fwrite(data, 1, size, f) == size);
    Require(fclose(f) == 0);
}

void CheckInfo(int r, const ZVAudioFileInfo& info, size_t size)
{
    if (r != ZV_AF_OK)
        return;
    Require(info.dataOffset <= size);
    Require(info.dataBytes <= size - info.dataOffset);
}

// Reads an opened file to its end in frames of frameBytes; the bytes taken from the file.
size_t ReadToEnd(CZVAudioFileReader& reader, int frameBytes, size_t available)
{
    std::vector<BYTE> out((size_t)frameBytes * 3);
    size_t taken = 0;
    for (size_t reads = 0;; reads++) {
        Require(reads <= available + 1);
        const int n = reader.Read(out.data(), frameBytes, 3);
        Require(n >= 0 && n <= frameBytes * 3 && n % frameBytes == 0);
        if (n == 0)
            break;
        // A 16-bit sample cut in half at the end of the data is dropped.
        Require(reader.GetLastFileBytes() > 0 && reader.GetLastFileBytes() <= n + 1);
        taken += (size_t)reader.GetLastFileBytes();
        Require(taken <= available);
    }
    return taken;
}

void NoLines(void*, int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Folder folder;
    BYTE tail[4] = {};
    if (size >= 4) {
        memcpy(tail, data + size - 4, 4);
        size -= 4;
    }
    const std::vector<BYTE> image(data, data + size);
    const DWORD startOffset = (DWORD)tail[0] | (DWORD)tail[1] << 8;
    const int rawCoding = tail[2] % 16;
    const int frameBytes = 1 + tail[3] % 320;

    ZVAudioFileInfo info{};
    CheckInfo(ZVReadWaveInfoMemory(image.data(), image.size(), &info), info, size);
    CheckInfo(ZVReadSoundInfoMemory(image.data(), image.size(), &info), info, size);
    std::vector<BYTE> copy = image;
    copy.push_back(0);  // fmemopen wants a block of at least one byte
    for (int au = 0; au < 2; au++) {
        FILE* f = fmemopen(copy.data(), size ? size : 1, "rb");
        Require(f != nullptr);
        if (size == 0)
            fgetc(f);  // an empty file
        CheckInfo(au ? ZVReadAuInfo(f, &info) : ZVReadWaveInfo(f, &info), info, size);
        fclose(f);
    }

    const std::string names[3] = {folder.File("a.wav"), folder.File("a.au"), folder.File("a.raw")};
    for (const std::string& name : names) {
        WriteFile(name, image.data(), image.size());
        CZVAudioFileReader reader;
        const int r = reader.Open(name.c_str(), startOffset, rawCoding, ZV_FORMAT_WORD_LAW);
        Require((r == ZV_AF_OK) == reader.IsOpen());
        if (r != ZV_AF_OK)
            continue;
        size_t available;
        if (reader.GetDataBytes() || reader.GetDataOffset()) {
            Require(reader.GetDataOffset() <= size && reader.GetDataBytes() <= size - reader.GetDataOffset());
            available = reader.GetDataBytes() - (startOffset < reader.GetDataBytes() ? startOffset : reader.GetDataBytes());
        } else {
            available = startOffset < size ? size - startOffset : 0;
        }
        // Frames of 16-bit samples hold whole samples, as every frame the engine reads does.
        ReadToEnd(reader, ZVIsLinearCoding(reader.GetCoding()) ? (frameBytes + 1) & ~1 : frameBytes, available);
    }

    // The three files as a play list, played once through an audio control of a DSP ticked here.
    ZV_EVT_SetReceiver(&NoLines, nullptr);
    {
        CZVDSP dsp(nullptr, 0);
        CZVDSPAudioApp* app = new CZVDSPAudioApp();  // owned by the DSP
        dsp.SetAudioApp(app);
        Require(dsp.StartTick(20));
        const int format[3] = {rawCoding, 3, ZV_FORMAT_WORD_LAW};
        app->SetAudioFormat(format);
        for (const std::string& name : names)
            app->AddAudioFile(name.c_str(), (int)startOffset);
        app->AddAudioFile(names[0].c_str(), 0);
        if (app->PlayFile(0, 0) == 1) {
            // Five frames of at least 20 bytes every five ticks, and a pass for each file.
            const size_t ticks = 5 * (4 * size / (5 * 20) + 4 + 2) + 5;
            TZVEvent tick{};
            tick.type = ZV_EVENT_MEDIA_TICK;
            for (size_t i = 0; i < ticks && app->GetPlayState() != ZV_AUDIO_IDLE; i++)
                dsp.Process(tick);
            Require(app->GetPlayState() == ZV_AUDIO_IDLE);
        }
        dsp.StopTick();
    }
    ZV_EVT_SetReceiver(nullptr, nullptr);
    return 0;
}
