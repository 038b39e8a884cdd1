// The log's state and its writer: the lines queued by every thread, and the one thread that
// appends them to the file, opening it only for the moment of writing (other programs may read,
// move or delete it meanwhile) and rotating it once it has grown past its size limit. The process
// has one CZVLog, on the module's log queue; tests build their own.
#pragma once
#include <atomic>
#include <cstdio>
#include <mutex>

#include "TCQueue.h"
#include "ZVLog.h"
#include "ZVThread.h"

class CZVLOGTraceThread;

class CZVLog {
public:
    static constexpr int kDefaultLevel = 4;
    static constexpr int kDefaultMaxSize = 1048576;
    static constexpr int kLinesPerPass = 2000;
    static constexpr DWORD kPassMs = 2000;

    explicit CZVLog(TCQueue<zv_log_str>& queue);
    // Closes the log.
    ~CZVLog();
    CZVLog(const CZVLog&) = delete;
    CZVLog& operator=(const CZVLog&) = delete;

    // Sets the file, level and size limit and starts the writer thread (tests may leave it out and
    // run the passes themselves). false, and nothing changed, when the log is open already.
    bool Open(const char* name, int level, int maxSize, bool startWriter = true);
    // Stops the writer, then writes every line still queued, and forgets the writer in every case,
    // so that the log can be opened again. When the file cannot be opened the lines stay queued.
    void Close();
    // Queues the formatted line when level passes the filter and the queue has room.
    void Write(int level, const char* text);
    // Queues head, text and tail as the lines ZVLogWriteText describes, all of them together or,
    // when the queue lacks room for them all, none (counted as dropped).
    void WriteText(int level, const char* head, const char* text, size_t length, const char* tail);
    // The formatting front end asks before it formats a line of format from place (its call
    // site): false when the line is to be counted instead of written, because more than
    // kRepeatBurst lines of that format from that place came within kRepeatMs while the log is
    // open. When such a window closes, one line gives the count of those it held back.
    bool AdmitRepeat(const char* format, const void* place, int level);
    // Queues the count lines of the repeat windows that have closed (each writer pass does).
    void FlushRepeats();
    // The writer's pass without its sleep: when lines are queued, rotates the file if it has
    // reached the limit, opens it and appends up to maxLines lines oldest first. The number
    // written; -1 when the file could not be opened (the queued lines are then dropped, as they
    // could be written nowhere, and the log goes on once the file can be opened again).
    int WritePass(int maxLines);

    bool IsOpen();
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    // Lines written while the log was not open beyond the ones kept for when it opens.
    uint64_t GetDroppedWhileClosed() const { return m_droppedWhileClosed.load(); }
    // Lines dropped because the queue was full, since the log was made.
    uint64_t GetDropped() const { return m_dropped.load(); }
    // The queue holds at most this many lines (4 MiB of records): a thread that logs faster than
    // the writer drains cannot eat the memory. Lines past it are dropped and counted, and one
    // "%d log lines dropped" line is queued as soon as there is room again.
    static constexpr int32_t kMaxQueued = 4096;
    // Lines kept while the log is not open: nobody writes them out until it opens, so a program
    // that never opens its log must not gather them without end; half the bound, so that the
    // lines of the first moments after the open still find room.
    static constexpr int32_t kKeptWhileClosed = kMaxQueued / 2;
    // Repeats of a line (same format, same call site): the first kRepeatBurst within kRepeatMs
    // are written, the rest are counted.
    static constexpr DWORD kRepeatMs = 1000;
    static constexpr uint32_t kRepeatBurst = 10;
    static constexpr int kRepeatSlots = 64;
    static constexpr int kRepeatProbes = 8;
    void SetConsoleEcho(bool on) { m_echo.store(on); }
    TCQueue<zv_log_str>& GetQueue() { return m_queue; }

private:
    struct RepeatWindow {
        const char* format = nullptr;  // the key: the format's address and the call site
        const void* place = nullptr;
        DWORD start = 0;
        int level = 0;
        uint32_t lines = 0;     // lines of the window so far, written or not
        char text[160] = {};    // the format as text, for the count line
    };
    // Queues a finished line unless the queue is full (then counts it as dropped); first the
    // note of lines dropped before, when there is room for it.
    void Queue(const zv_log_str& line);
    // The note of dropped lines, queued when there is room; true when one was queued. Under the
    // queue's lock.
    bool QueueDropNoteLocked();
    // Queues the count line of a window that held lines back, and ends the window. Under
    // m_repeatLock.
    void QueueRepeatCount(RepeatWindow& w);
    // The count lines of the windows that have closed, or of all of them (and all forgotten).
    void FlushRepeatWindows(bool all);
    bool OpenFile();
    void WriteLine(zv_log_str& line);
    void CloseFile();
    int32_t QueuedLines();

    TCQueue<zv_log_str>& m_queue;
    std::mutex m_openClose;          // serialises Open and Close
    char m_fileName[256] = {};       // changed only while no writer runs
    std::atomic<int> m_level{kDefaultLevel};
    std::atomic<int> m_maxSize{kDefaultMaxSize};
    std::atomic<bool> m_echo{true};
    FILE* m_file = nullptr;          // the writer's (or Close's once the writer stopped)
    bool m_openFailed = false;       // the last attempt to open the file failed (reported once)
    bool m_open = false;
    // m_open for writers that must not wait for Open or Close.
    std::atomic<bool> m_openForWriters{false};
    std::atomic<uint64_t> m_droppedWhileClosed{0};
    std::atomic<uint64_t> m_dropped{0};
    int64_t m_droppedSinceNote = 0;  // under the queue's lock
    std::mutex m_repeatLock;         // taken before the queue's lock, never after it
    RepeatWindow m_repeats[kRepeatSlots];
    CZVLOGTraceThread* m_writer = nullptr;
};

// The writer thread: a pass every two seconds (at once again after a failed open).
class CZVLOGTraceThread : public ZVAPI::CBaseThread {
public:
    explicit CZVLOGTraceThread(CZVLog& log) : m_log(log) { SetThreadName("zv-log"); }
    ~CZVLOGTraceThread() override { StopAndJoin(200); }
    bool RunOnce() override;

private:
    CZVLog& m_log;
};
