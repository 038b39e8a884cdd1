#include "ZVMemory.h"

#include <malloc.h>

void CZVHeapTrim::Release()
{
    // Every arena, and the free pages inside the heap as well as at its top.
    malloc_trim(0);
    m_releases++;
}
