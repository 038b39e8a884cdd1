// File-system wrappers the engine uses for its logs, recordings and configuration.
#pragma once

// Pointer to the extension's "." of the last path component, null when it has none.
const char* ZVFindExtension(const char* fileName);
// The path exists and is a directory.
bool ZVIsDirectory(const char* path);
// Creates one directory (mode 0755 less the umask); true on success.
bool ZVMakeDir(const char* path);
bool ZVFileExists(const char* path);
// Removes a file (not a directory); true on success.
bool ZVDeleteFile(const char* path);
