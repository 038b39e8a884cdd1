/*
 * Thin wrappers over POSIX file calls that turn a null path into a plain failure and report
 * success as a bool, leaving the reason in errno.
 */
#include "ZVFileUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

const char* ZVFindExtension(const char* fileName)
{
    if (!fileName)
        return nullptr;
    const char* dot = strrchr(fileName, '.');
    // For "a.b/c" the last dot precedes the last slash, so the result is null.
    const char* slash = strrchr(fileName, '/');
    // A dot in a folder name is no extension of the file.
    if (!dot || (slash && dot < slash))
        return nullptr;
    return dot;
}

bool ZVIsDirectory(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ZVMakeDir(const char* path) { return path && *path && mkdir(path, 0755) == 0; }

// True for a directory as well; access follows symbolic links, so a dangling one counts as absent.
bool ZVFileExists(const char* path) { return path && *path && access(path, F_OK) == 0; }

bool ZVDeleteFile(const char* path) { return path && *path && unlink(path) == 0; }
