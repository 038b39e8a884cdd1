// Only in the replay program that runs under valgrind: libavcodec brings in libhwy, whose load
// measures its timer with rdtscp, an instruction valgrind 3.19 does not run (the program dies with
// SIGILL before main). The program exports this stand-in, which the library's call binds to; the
// replay never times anything with it.
#include <cstdint>

namespace hwy {
namespace platform {

uint64_t TimerResolution() { return 1; }

}  // namespace platform
}  // namespace hwy
