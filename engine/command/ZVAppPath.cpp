/*
 * Builds absolute paths from text and caches two folders, the executable's and its parent.
 * ProgramFolder takes the cache lock, asks the installed reader for the executable's path, cuts it
 * to its folder and resolves "./" or "../" against that. Joined and resolved names end in
 * Absolute, which applies the length limit; names that are already absolute are only measured. An
 * empty string means failure throughout, and failures are not cached.
 */
#include "ZVAppPath.h"

#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "ZVLog.h"

namespace {

bool ReadProcSelfExe(std::string* out)
{
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // A path that filled the whole buffer may have been cut.
    if (n <= 0 || (size_t)n >= buffer.size())
        return false;
    // readlink writes no terminator, so the length it returned has to bound the copy.
    out->assign(buffer.data(), (size_t)n);
    return true;
}

struct PathCache {
    std::mutex mutex;
    ZVExecutablePathReader reader = ReadProcSelfExe;
    bool runningSet = false;
    bool workingSet = false;
    std::string running;
    std::string working;
};

PathCache& Cache()
{
    // Built on first use, so the cache is ready even for a caller that runs during static
    // initialization.
    static PathCache cache;
    return cache;
}

bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

std::string Refuse(const std::string& path)
{
    CZVLogInterface::Log(1, "Path refused: %zu characters is more than %zu (%.64s...)", path.size(), ZV_APP_PATH_MAX,
                         path.c_str());
    return std::string();
}

// The text made absolute and freed of ".", ".." and repeated separators; no final "/" except
// for the root. ".." above the root stays at the root.
std::string Normalize(const std::string& text)
{
    std::string path = text;
    if (path.empty() || path[0] != '/') {
        std::vector<char> cwd(PATH_MAX + 1);
        if (!getcwd(cwd.data(), cwd.size()))
            return std::string();
        path = std::string(cwd.data()) + "/" + path;
    }
    // A stack of folder names: "/opt/app/bin/..//./x" pushes opt, app and bin, pops bin, then
    // pushes x, giving "/opt/app/x".
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(i, slash - i);
        i = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// Makes text absolute; keeps a final "/" that name asked for.
std::string Absolute(const std::string& text, const std::string& name)
{
    std::string full = Normalize(text);
    if (full.empty())
        return full;
    if (full.size() > 1 && !EndsWithSlash(full) && name.size() > 1 && EndsWithSlash(name))
        full += '/';
    // The raw text is measured too, so an overlong text is refused even if its ".." parts would
    // shrink it to a short path.
    if (full.size() > ZV_APP_PATH_MAX || text.size() > ZV_APP_PATH_MAX)
        return Refuse(full.size() > text.size() ? full : text);
    return full;
}

std::string FolderOf(const std::string& path)
{
    // The slash stays in the result: "/opt/app/bin/host" gives "/opt/app/bin/", and a name without
    // a slash gives "".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder of the executable resolved by relative ("./" or "../"), cached once found.
std::string ProgramFolder(bool working)
{
    PathCache& c = Cache();
    // Held while the reader runs. The mutex is not recursive, so a reader must not call the
    // running, working or config path functions, nor install another reader.
    std::lock_guard<std::mutex> lock(c.mutex);
    bool& set = working ? c.workingSet : c.runningSet;
    std::string& cached = working ? c.working : c.running;
    if (set)
        return cached;
    std::string exe;
    if (!c.reader || !c.reader(&exe) || exe.empty())
        return std::string();
    if (exe.size() > ZV_APP_PATH_MAX)
        return Refuse(exe);
    std::string folder = FolderOf(Normalize(exe));
    if (folder.empty())
        return std::string();
    // With "/opt/app/bin/" as the folder, "./" gives "/opt/app/bin/" and "../" gives "/opt/app/".
    // For a program in the root both give "/".
    std::string result = ZVResolvePath(folder.c_str(), working ? "../" : "./");
    if (result.empty())
        return result;
    if (!EndsWithSlash(result))
        result += '/';
    cached = result;
    set = true;
    return cached;
}

}  // namespace

std::string ZVMakeFullPath(const char* drive, const char* directory, const char* name)
{
    std::string n = name ? name : "";
    if (!n.empty() && n[0] == '/')
        return n.size() > ZV_APP_PATH_MAX ? Refuse(n) : n;
    // The pieces are joined without a separator, so the directory must bring its own final slash:
    // "/opt" and "x" would become "/optx".
    std::string text = std::string(drive ? drive : "") + (directory ? directory : "") + n;
    return Absolute(text, n);
}

std::string ZVResolvePath(const char* base, const char* relative)
{
    if (!relative || !*relative)
        return std::string();
    std::string rel = relative;
    if (rel[0] == '/')
        return rel.size() > ZV_APP_PATH_MAX ? Refuse(rel) : rel;
    std::string b = base ? base : "";
    // The base names a file here: "/opt/a.txt" with "b" gives "/opt/b". A base without any slash
    // leaves an empty folder, hence the current one.
    if (!b.empty() && !EndsWithSlash(b))
        return ZVMakeFullPath("", FolderOf(b).c_str(), relative);
    return Absolute(b + rel, rel);
}

std::string ZVGetRunningPath() { return ProgramFolder(false); }

std::string ZVGetWorkingPath() { return ProgramFolder(true); }

int ZVGetConfigDir(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    std::string working = ZVGetWorkingPath();
    if (working.empty())
        return 0;
    std::string dir = working + "config/";
    // An equal size is refused as well, because the terminator needs a byte: "/opt/config/" has 12
    // characters and needs a buffer of 13.
    if (dir.size() >= size)
        return 0;
    dir.copy(buffer, dir.size());
    buffer[dir.size()] = '\0';
    return (int)dir.size();
}

void ZVSetExecutablePathReader(ZVExecutablePathReader reader)
{
    PathCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.reader = reader ? reader : ReadProcSelfExe;
    // Reset under the same lock as the reader change, so no later call returns a folder found by
    // the previous reader.
    c.runningSet = c.workingSet = false;
    c.running.clear();
    c.working.clear();
}
