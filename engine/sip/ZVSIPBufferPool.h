// The buffers of the stack's raw records, one pool for both directions: the transport thread takes
// the buffer of a received datagram that the event thread frees after parsing, and the event thread
// takes the buffer of a message to send that the transport thread frees once it is sent. Buffers
// of usual message sizes come from a slab of blocks made once and return to it from either thread,
// so that neither thread's heap grows from what the other frees; larger ones, and any beyond the
// slab, come from the heap. A flood touches every block of the slab; once it is over, the pages
// that hold no block in use go back to the system, and the free blocks are handed out lowest
// first, so that a light load keeps only the first pages in memory.
#pragma once
#include <cstddef>
#include <cstdint>

// Size of a pooled block: a message this long, with its terminator, fits.
constexpr size_t ZV_SIP_POOL_BLOCK = 2048;
// Blocks of the slab.
constexpr size_t ZV_SIP_POOL_BLOCKS = 2048;

// A buffer of at least size bytes (null when there is no memory). Its contents are undefined.
char* ZVSIPBufferAlloc(size_t size);
// Frees a buffer of ZVSIPBufferAlloc, or one of ZVMalloc; ignores null.
void ZVSIPBufferFree(void* buffer);
// Blocks of the slab in use (tests, and the stack's description of itself).
size_t ZVSIPBufferPoolInUse();
// Gives the pages of the slab that hold no block in use back to the system (their blocks read as
// zeros when they are next taken). A pass over the slab under the pool's lock with a system call
// a run of free pages: for after a flood, never for each message. Bytes given back; 0 when no
// block was taken since the last release.
size_t ZVSIPBufferPoolRelease();
