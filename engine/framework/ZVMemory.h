// The engine's heap blocks handed across module boundaries (a fetched page, a raw message
// buffer): allocated with ZVMalloc, freed by their receiver with ZVFree.
#pragma once
#include <cstddef>
#include <cstdlib>

inline void* ZVMalloc(size_t size) { return malloc(size); }
// Ignores null.
inline void ZVFree(void* p) { free(p); }
