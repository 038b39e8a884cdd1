// The audio control of a SIP channel: the working audio control's file play and record, and play
// from and record into a caller's jitter buffer or byte ring, so that one channel's recording can
// feed another channel's playing. Play and record can end on a DTMF collection of the channel's
// DTMF control.
//
// Every operation takes the channel mutex, then the control's own; the DSP's tick path takes only
// the control's own, so the two never wait on each other in opposite orders.
#pragma once
#include "ZVDSPAudioApp.h"

class CZVJitterBuffer;
class ZV_RTMB_Manager;

class CZVSIPAudioControl : public CZVDSPAudioApp {
public:
    // Size of the play and record resources of the buffer modes.
    static constexpr size_t kBufferResourceBytes = 25600;

    CZVSIPAudioControl() = default;
    ~CZVSIPAudioControl() override = default;

    // buffer: the caller's CZVJitterBuffer, not owned; it must outlive the play or record.
    int PlayFromBuffer(void* buffer) override;                                         // 11
    int PlayWithDTMFStop(int maxDigits, const char* termDigits, int timeout) override;  // 12
    int PlayFile(int loop, int random) override;                                      // 13
    int RecordToBuffer(void* buffer) override;                                        // 14
    int RecordWithDTMFStop(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                           int appendOffset) override;  // 15
    int RecordFile(const char* fileName, int appendOffset) override;  // 16
    int RecordWithDTMFStop2(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                            int appendOffset) override;  // 17
    int StopPlay(const char* digits) override;           // 19
    int StopRecord(const char* digits) override;         // 20
    // buffer: the caller's ZV_RTMB_Manager (made with its mutex), not owned.
    int PlayFromBuffer2(void* buffer) override;  // 21
    int RecordToBuffer2(void* buffer) override;  // 22

private:
    int StartBufferPlay(int source, CZVJitterBuffer* jitter, ZV_RTMB_Manager* ring);
    int StartBufferRecord(int source, CZVJitterBuffer* jitter, ZV_RTMB_Manager* ring);
    bool HasDTMFControl() const;
};
