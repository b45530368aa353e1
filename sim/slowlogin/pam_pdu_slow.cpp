// A login stack step that only waits: `auth optional <path>/pam_pdu_slow.so
// seconds=0.5` makes each check of a login service take as long as on the
// board, whose processor makes its password hashes that slow. It waits in
// the calling task (no child process: forking a multi-threaded server under
// the sanitizers can leave the child stuck on a lock held by another thread)
// and leaves the verdict to the other steps.
#include <security/pam_modules.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* kSecondsArgument = "seconds=";

double secondsOf(int argc, const char** argv)
{
    const size_t prefix = std::strlen(kSecondsArgument);
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], kSecondsArgument, prefix) == 0) {
            char* end = nullptr;
            const double seconds = std::strtod(argv[i] + prefix, &end);
            if (end != argv[i] + prefix && *end == '\0' && seconds > 0 && seconds < 3600) {
                return seconds;
            }
        }
    }
    return 0;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t*, int, int argc, const char** argv)
{
    const double seconds = secondsOf(argc, argv);
    timespec left{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

}  // extern "C"
