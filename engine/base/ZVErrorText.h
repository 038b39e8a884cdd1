// Text of a system error number for log lines. Each thread formats into its own buffer, so a text
// stays intact while other threads format theirs.
#pragma once

namespace ZVAPI {

// The system's message for errnum (an errno value), valid on this thread until its next call.
const char* ZVGetErrorText(int errnum);

}  // namespace ZVAPI
