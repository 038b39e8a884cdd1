// Base of every per-channel control (call, audio, DTMF, tone, fax): knows its owner channel,
// shares that channel's mutex and writes log lines with the channel's prefix.
#pragma once
#include "ZVMutex.h"
#include "zvtypes.h"

class CZVChannel;

class CZVAppControl {
public:
    CZVAppControl() = default;
    virtual ~CZVAppControl() = default;
    CZVAppControl(const CZVAppControl&) = delete;
    CZVAppControl& operator=(const CZVAppControl&) = delete;

    virtual void LogEx(DWORD category, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    virtual void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    CZVChannel* GetOwnerChannel() const { return m_ownerChannel; }
    void SetOwnerChannel(CZVChannel* channel) { m_ownerChannel = channel; }
    // The mutex of the owner channel, null without an owner.
    ZVAPI::CMutex* GetChannelMutex() const;

protected:
    void WriteLog(bool withCategory, DWORD category, int level, const char* message);

    CZVChannel* m_ownerChannel = nullptr;
};

// Deletes an object through its virtual destructor when it is not null.
template <class T>
void ZVDeleteObject(T* object)
{
    delete object;
}
