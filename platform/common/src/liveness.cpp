// Liveness of a worker thread (pdu/liveness.h).
#include "pdu/liveness.h"

namespace pdu {

// Returns Moved when the counter differs from the last one seen, and Hung once it has stayed
// unchanged longer than limit_. Otherwise it returns Still. The first call starts the clock.
ProgressWatch::Progress ProgressWatch::look(uint32_t counter, LivenessClock::time_point now)
{
    if (!started_) {
        started_ = true;
        since_ = now;
    }
    if (counter != seen_) {
        seen_ = counter;
        since_ = now;
        return Progress::Moved;
    }
    return now - since_ > limit_ ? Progress::Hung : Progress::Still;
}

}  // namespace pdu
