// The folders the engine works from: the folder of the running program (the host executable, not
// the engine's library), its parent (the working path) and the configuration folder beneath that
// parent. Paths use "/"; an absolute path stands where a path with a drive would. Results never
// exceed ZV_APP_PATH_MAX characters: a path that would is refused (empty, logged), never cut.
#pragma once
#include <cstddef>
#include <string>

constexpr size_t ZV_APP_PATH_MAX = 4095;

// drive + directory + name made absolute against the current folder, "." and ".." resolved by
// the text alone (no link is followed, nothing need exist). An absolute name is returned as it
// stands. When name ends in "/" (and is longer than one character) so does the result.
std::string ZVMakeFullPath(const char* drive, const char* directory, const char* name);
// relative resolved against the folder of base: a base that does not end in "/" names a file,
// whose folder is used; an empty or null base means the current folder. Empty for an empty
// relative text; an absolute relative text is returned as it stands.
std::string ZVResolvePath(const char* base, const char* relative);

// The running program's folder and its parent, each ending in "/"; empty when the executable's
// path is not available (the next call tries again). Worked out once, then cached.
std::string ZVGetRunningPath();
std::string ZVGetWorkingPath();
// Writes the working path + "config/" into buffer (terminated) and returns its length; 0 (and
// an empty buffer) when the working path is empty or the result does not fit in size bytes.
int ZVGetConfigDir(char* buffer, size_t size);

// Where the executable's path comes from: reads it into out, false when it is not available.
// Null restores /proc/self/exe. Either way both caches are emptied.
typedef bool (*ZVExecutablePathReader)(std::string* out);
void ZVSetExecutablePathReader(ZVExecutablePathReader reader);
