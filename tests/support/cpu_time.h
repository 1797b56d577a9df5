// CPU time for bench figures: the whole process's and the calling thread's, in
// nanoseconds.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

namespace testSupport {

inline int64_t processCpuNs() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000LL +
           (static_cast<int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000LL;
}

inline int64_t threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace testSupport
