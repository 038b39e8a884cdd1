// The process-wide configuration store: string keys and values set by callers or read from a
// key=value file, and a thread that reads the file again when it changes on disk.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVThread.h"

struct ZVCfgEntry {
    char key[128];
    char value[512];
};

class CConfigFileThread : public ZVAPI::CBaseThread {
public:
    // Longest line of a configuration file; a longer one is skipped whole.
    static constexpr size_t kLineMax = 2047;

    // reloadPeriodMs: how often the thread looks at the loaded file; startThread starts it at once.
    explicit CConfigFileThread(int32_t reloadPeriodMs, bool startThread = false);
    ~CConfigFileThread() override;
    CConfigFileThread(const CConfigFileThread&) = delete;
    CConfigFileThread& operator=(const CConfigFileThread&) = delete;

    // Reads the file at path into the store and remembers it for reloading. Keys the file does
    // not mention keep their values. false, with nothing changed, when it cannot be opened.
    virtual bool Load(const char* path);
    // Reads key=value lines from an open file up to its end ("//" and "#" start comments);
    // the last of several lines with one key wins. false on a read error (the lines read so far
    // are kept).
    virtual bool ParseFile(FILE* file);
    virtual bool HasKey(const char* key);
    // Pointer to the stored value, valid for the life of the store (a later set of the key
    // changes the text it points to); defaultValue when the key is absent.
    virtual const char* GetString(const char* key, const char* defaultValue);
    // Replaces the value of an existing key (only when it differs), or appends a new entry.
    virtual void SetString(const char* key, const char* value);
    // Decimal value of the key's text (0 when it is no number, clamped to the type's range),
    // or defaultValue when the key is absent.
    virtual int GetInt(const char* key, int defaultValue);
    virtual long GetLong(const char* key, long defaultValue);

    // The thread's pass: a look at the file, then the reload period's sleep.
    bool RunOnce() override;

    // One look at the loaded file: reads it again when it changed (modification time, size or
    // identity) since it was last read, or when it reappeared after being missing. true when it
    // was read.
    bool ReloadPass();

    int32_t GetCount();
    // The file last loaded, "" before the first successful load.
    void GetPath(char* dest, size_t size);
    int32_t GetReloadPeriod() const { return m_reloadPeriodMs; }

private:
    // What identifies one version of the file on disk.
    struct FileStamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        time_t mtimeSec = 0;
        long mtimeNsec = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp StampOf(const struct stat& st);

    // Entry for key (already cut to the key field's length); null when absent. Under m_mutex.
    ZVCfgEntry* FindLocked(const char* key);

    CPtArray m_entries{true};
    // Finds an entry without walking the list; keyed by the entry's own key text.
    std::unordered_map<std::string_view, ZVCfgEntry*> m_index;
    ZVAPI::CMutex m_mutex;
    char m_path[PATH_MAX] = {};
    FileStamp m_loaded;
    int32_t m_reloadPeriodMs;
    int32_t m_skippedLines = 0;
};
