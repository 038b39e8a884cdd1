// The process heap's growth faulted in ahead of use. A program whose threads allocate from the
// main heap (brk) and keep much of it for a while (a SIP stack remembers every transaction about
// 32 s) grows that heap steadily under load; each new page then costs a page fault when first
// written, which on a virtual machine is an exit to the host. ZVPrefaultHeapGrowth, called from a
// thread's pass, faults in the pages the heap grew by since the last call in one system call.
#pragma once

// Cheap when the heap did not grow (it reads the C library's break, no system call). Memory the
// heap already holds is left as it is; a failure (an old kernel, the heap shrunk meanwhile) only
// leaves those pages to fault in as before.
void ZVPrefaultHeapGrowth();
