#include "ZVLogFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ZVErrorText.h"
#include "ZVString.h"
#include "zvtick.h"

int ZVLogFormatLine(char* buffer, int size, int level, const char* text)
{
    if (!buffer || size <= 0)
        return 0;
    // localtime_r is dear on every line; the stamp changes once a second.
    thread_local time_t t_second = (time_t)-1;
    thread_local char t_stamp[96];  // room for any int the format could meet
    const time_t now = time(nullptr);
    if (now != t_second) {
        struct tm tm {};
        localtime_r(&now, &tm);
        snprintf(t_stamp, sizeof(t_stamp), "%4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        t_second = now;
    }
    const char* mark = level == 1 ? "X" : level == 2 ? "!" : " ";
    const int n = snprintf(buffer, (size_t)size, "%s [%s] %s\n", mark, t_stamp, text ? text : "");
    if (n < 0) {
        buffer[0] = 0;
        return 0;
    }
    return n < size ? n : size - 1;
}

int ZVLogRotateFiles(const char* name)
{
    if (!name || !*name)
        return -1;
    // The stem ends at the last dot of the file's own name, never at a dot of a folder.
    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    const char* dot = strrchr(base, '.');
    if (!dot)
        return -1;
    const std::string stem(name, (size_t)(dot + 1 - name));
    auto generation = [&](int n) { return stem + (char)('0' + n); };
    remove(generation(9).c_str());
    for (int n = 8; n >= 1; n--)
        rename(generation(n).c_str(), generation(n + 1).c_str());
    return rename(name, generation(1).c_str()) == 0 ? 0 : -1;
}

// --- CZVLog ---

CZVLog::CZVLog(TCQueue<zv_log_str>& queue) : m_queue(queue) {}

CZVLog::~CZVLog() { Close(); }

bool CZVLog::Open(const char* name, int level, int maxSize, bool startWriter)
{
    std::lock_guard<std::mutex> lock(m_openClose);
    if (m_open)
        return false;
    ZVStrCopyN(m_fileName, sizeof(m_fileName), name ? name : "");
    m_level.store(level);
    m_maxSize.store(maxSize > 0 ? maxSize : kDefaultMaxSize);
    m_openFailed = false;
    {
        // A newly opened log starts without repeat windows.
        std::lock_guard<std::mutex> repeats(m_repeatLock);
        for (RepeatWindow& w : m_repeats)
            w = RepeatWindow();
    }
    if (startWriter) {
        auto* writer = new (std::nothrow) CZVLOGTraceThread(*this);
        if (!writer || !writer->Start(true)) {
            delete writer;
            return false;
        }
        m_writer = writer;
    }
    m_open = true;
    m_openForWriters.store(true);
    return true;
}

void CZVLog::Close()
{
    std::lock_guard<std::mutex> lock(m_openClose);
    if (m_writer) {
        // The writer's destructor waits for its thread: only then may this thread touch the file.
        delete m_writer;
        m_writer = nullptr;
    }
    m_open = false;
    m_openForWriters.store(false);
    // What the repeat windows held back is counted before the last lines go out, and so are
    // lines dropped since the last note, when there is room for that note.
    FlushRepeatWindows(true);
    m_queue.Lock();
    QueueDropNoteLocked();
    m_queue.Unlock();
    if (QueuedLines() == 0 || !OpenFile())
        return;
    zv_log_str line;
    while (m_queue.Pop(&line))
        WriteLine(line);
    // The queue is empty now: a note that found no room before goes in and out.
    m_queue.Lock();
    const bool noted = QueueDropNoteLocked();
    m_queue.Unlock();
    if (noted)
        while (m_queue.Pop(&line))
            WriteLine(line);
    CloseFile();
}

bool CZVLog::IsOpen()
{
    std::lock_guard<std::mutex> lock(m_openClose);
    return m_open;
}

void CZVLog::Write(int level, const char* text)
{
    if (level > m_level.load(std::memory_order_relaxed))
        return;
    if (!m_openForWriters.load(std::memory_order_relaxed) && QueuedLines() >= kKeptWhileClosed) {
        m_droppedWhileClosed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A line that finds the queue full is dropped before it costs a formatting.
    m_queue.Lock();
    const bool full = m_queue.GetCount() >= kMaxQueued;
    if (full) {
        m_droppedSinceNote++;
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    m_queue.Unlock();
    if (full)
        return;
    zv_log_str line;
    ZVLogFormatLine(line.text, (int)sizeof(line.text), level, text);
    Queue(line);
}

void CZVLog::WriteText(int level, const char* head, const char* text, size_t length, const char* tail)
{
    if (level > m_level.load(std::memory_order_relaxed))
        return;
    if (!text)
        length = 0;
    const size_t kept = length < ZV_LOG_TEXT_MAX ? length : ZV_LOG_TEXT_MAX;
    std::string all = head ? head : "";
    const size_t bodyAt = all.size();
    all.append(text ? text : "", kept);
    // A NUL would end the line early and hide what follows it.
    for (size_t i = bodyAt; i < all.size(); i++)
        if (all[i] == 0)
            all[i] = '.';
    all += tail ? tail : "";

    // Room for text on a line: the line's size less its stamp and newline.
    zv_log_str line;
    const size_t room = sizeof(line.text) - 1 - (size_t)ZVLogFormatLine(line.text, (int)sizeof(line.text), level, "");
    const size_t marker = sizeof(ZV_LOG_CONTINUED) - 1;
    std::vector<zv_log_str> lines;
    char piece[sizeof(line.text)];
    size_t pos = 0;
    do {
        const bool first = lines.empty();
        const size_t prefix = first ? 0 : marker;
        size_t take = std::min(room - prefix, all.size() - pos);
        size_t next = pos + take;
        if (next < all.size()) {
            // Cut after the last line end that fits; the line's own newline stands for it.
            const size_t nl = std::string_view(all.data() + pos, take).rfind('\n');
            if (nl != std::string_view::npos) {
                next = pos + nl + 1;
                take = nl > 0 && all[pos + nl - 1] == '\r' ? nl - 1 : nl;
            }
        }
        memcpy(piece, ZV_LOG_CONTINUED, prefix);
        memcpy(piece + prefix, all.data() + pos, take);
        piece[prefix + take] = 0;
        ZVLogFormatLine(line.text, (int)sizeof(line.text), level, piece);
        lines.push_back(line);
        pos = next;
    } while (pos < all.size());
    if (kept < length) {
        snprintf(piece, sizeof(piece), "%s%zu more bytes of the text above are not logged", ZV_LOG_CONTINUED, length - kept);
        ZVLogFormatLine(line.text, (int)sizeof(line.text), level, piece);
        lines.push_back(line);
    }

    if (!m_openForWriters.load(std::memory_order_relaxed) && QueuedLines() + (int32_t)lines.size() > kKeptWhileClosed) {
        m_droppedWhileClosed.fetch_add(lines.size(), std::memory_order_relaxed);
        return;
    }
    m_queue.Lock();
    QueueDropNoteLocked();
    if (m_queue.GetCount() + (int32_t)lines.size() > kMaxQueued) {
        m_droppedSinceNote += (int64_t)lines.size();
        m_dropped.fetch_add(lines.size(), std::memory_order_relaxed);
    } else {
        for (const zv_log_str& l : lines)
            if (!m_queue.PushAndSignal(&l, ZV_INFINITE)) {
                m_droppedSinceNote++;
                m_dropped.fetch_add(1, std::memory_order_relaxed);
            }
    }
    m_queue.Unlock();
}

void CZVLog::Queue(const zv_log_str& line)
{
    m_queue.Lock();
    QueueDropNoteLocked();
    if (m_queue.GetCount() >= kMaxQueued || !m_queue.PushAndSignal(&line, ZV_INFINITE)) {
        m_droppedSinceNote++;
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    m_queue.Unlock();
}

bool CZVLog::QueueDropNoteLocked()
{
    if (m_droppedSinceNote == 0 || m_queue.GetCount() >= kMaxQueued)
        return false;
    char text[64];
    snprintf(text, sizeof(text), "%lld log lines dropped", (long long)m_droppedSinceNote);
    zv_log_str note;
    ZVLogFormatLine(note.text, (int)sizeof(note.text), 2, text);
    if (!m_queue.PushAndSignal(&note, ZV_INFINITE))
        return false;
    m_droppedSinceNote = 0;
    return true;
}

bool CZVLog::AdmitRepeat(const char* format, const void* place, int level)
{
    // A closed log only keeps its first lines for when it opens, and those are bounded already.
    if (!format || !m_openForWriters.load(std::memory_order_relaxed))
        return true;
    uint64_t h = (uint64_t)(uintptr_t)format * 31u + (uint64_t)(uintptr_t)place;
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    const DWORD now = GetTickCount();
    auto open = [now](const RepeatWindow& w) {
        const int32_t age = (int32_t)(now - w.start);
        return w.format && age >= 0 && age < (int32_t)kRepeatMs;
    };
    std::lock_guard<std::mutex> lock(m_repeatLock);
    // The line's window among a few slots from its hash; else the slot of a free or closed
    // window, else the oldest one (a storm of more call sites than slots is let through rather
    // than held back wrongly).
    RepeatWindow* spare = nullptr;
    for (int j = 0; j < kRepeatProbes; j++) {
        RepeatWindow& w = m_repeats[((h >> 58) + (uint64_t)j) % kRepeatSlots];
        if (w.format == format && w.place == place) {
            if (open(w))
                return ++w.lines <= kRepeatBurst;
            spare = &w;  // its own window is over: its count goes before the new one's first line
            break;
        }
        if (!spare || (open(*spare) && (!open(w) || (int32_t)(w.start - spare->start) < 0)))
            spare = &w;
    }
    // The window taken over may have held lines back: its count goes first.
    if (spare->lines > kRepeatBurst)
        QueueRepeatCount(*spare);
    RepeatWindow& w = *spare;
    w.format = format;
    w.place = place;
    w.start = now;
    w.level = level;
    w.lines = 1;
    size_t n = 0;
    for (; format[n] && n < sizeof(w.text) - 1; n++)
        w.text[n] = (format[n] == '\n' || format[n] == '\r') ? ' ' : format[n];
    w.text[n] = 0;
    return true;
}

void CZVLog::QueueRepeatCount(RepeatWindow& w)
{
    char text[256];
    snprintf(text, sizeof(text), "%u more lines like \"%s\" within a second", w.lines - kRepeatBurst, w.text);
    zv_log_str line;
    ZVLogFormatLine(line.text, (int)sizeof(line.text), w.level, text);
    Queue(line);
    w.lines = 0;
    w.format = nullptr;
    w.place = nullptr;
}

void CZVLog::FlushRepeats() { FlushRepeatWindows(false); }

void CZVLog::FlushRepeatWindows(bool all)
{
    const DWORD now = GetTickCount();
    std::lock_guard<std::mutex> lock(m_repeatLock);
    for (RepeatWindow& w : m_repeats) {
        if (w.lines > kRepeatBurst && (all || (int32_t)(now - w.start) >= (int32_t)kRepeatMs))
            QueueRepeatCount(w);
        if (all)
            w = RepeatWindow();
    }
}

int32_t CZVLog::QueuedLines()
{
    m_queue.Lock();
    const int32_t n = m_queue.GetCount();
    m_queue.Unlock();
    return n;
}

bool CZVLog::OpenFile()
{
    if (m_file)
        return true;
    if (!m_fileName[0])
        return false;
    m_file = fopen(m_fileName, "a+");
    if (!m_file) {
        if (!m_openFailed)
            fprintf(stderr, "log file %s cannot be opened: %s\n", m_fileName, ZVAPI::ZVGetErrorText(errno));
        m_openFailed = true;
        return false;
    }
    m_openFailed = false;
    return true;
}

void CZVLog::WriteLine(zv_log_str& line)
{
    line.text[sizeof(line.text) - 1] = 0;
    if (m_echo.load(std::memory_order_relaxed))
        fputs(line.text, stdout);
    fputs(line.text, m_file);
}

void CZVLog::CloseFile()
{
    if (!m_file)
        return;
    fclose(m_file);
    m_file = nullptr;
    if (m_echo.load(std::memory_order_relaxed))
        fflush(stdout);
}

int CZVLog::WritePass(int maxLines)
{
    FlushRepeats();
    if (QueuedLines() == 0)
        return 0;
    struct stat st;
    const long long size = stat(m_fileName, &st) == 0 ? (long long)st.st_size : 0;
    if (size >= m_maxSize.load())
        ZVLogRotateFiles(m_fileName);
    if (!OpenFile()) {
        m_queue.Clear();
        return -1;
    }
    int written = 0;
    zv_log_str line;
    while (written < maxLines && m_queue.Pop(&line)) {
        WriteLine(line);
        written++;
    }
    // This pass made room: the note of the lines dropped meanwhile goes in now rather than with
    // the next line someone logs, and out at once when nothing is queued before it.
    m_queue.Lock();
    const bool noted = QueueDropNoteLocked();
    m_queue.Unlock();
    if (noted && written < maxLines && m_queue.Pop(&line)) {
        WriteLine(line);
        written++;
    }
    CloseFile();
    return written;
}

// --- CZVLOGTraceThread ---

bool CZVLOGTraceThread::RunOnce()
{
    if (m_log.WritePass(CZVLog::kLinesPerPass) < 0) {
        // Try again soon: the lines of the next 100 ms are dropped rather than piled up.
        SleepWhileRunning(100);
        return true;
    }
    SleepWhileRunning(CZVLog::kPassMs);
    return true;
}
