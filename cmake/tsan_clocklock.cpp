// Linked into every program and library of the ThreadSanitizer build.
//
// g++ 12's ThreadSanitizer does not see pthread_mutex_clocklock, which
// std::timed_mutex's try_lock_for and try_lock_until use: a mutex taken that
// way looks free to it, so it reports the unlock, and every access made under
// the mutex, as faults. This one waits through pthread_mutex_timedlock, which
// it does see, for the same time.
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept
{
    if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
    constexpr long long kNs = 1000000000LL;
    timespec now{};
    timespec real{};
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    long long left = (deadline->tv_sec - now.tv_sec) * kNs + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    const long long at = real.tv_sec * kNs + real.tv_nsec + left;
    const timespec realDeadline{static_cast<time_t>(at / kNs), static_cast<long>(at % kNs)};
    return pthread_mutex_timedlock(mutex, &realDeadline);
}
