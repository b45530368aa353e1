// Outlet switching requests on their way to relayd (switches.h).
#include "switches.h"

#include <algorithm>

#include "pdu/relays.h"
#include "regmap.h"
#include "timing.h"

namespace modbusd {

bool SwitchQueue::hand(const Switch& s, Deadline deadline)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const long long left = now < stalledUntil_ ? 0 : duration_cast<milliseconds>(deadline - now).count();
    const int waitMs = left > 0 ? (int)left : 0;
    const int rc = actions_.relaysLoadSwitch(s.unit, s.outlet, s.state, waitMs);
    if (rc != kRelaysPacedTaken && waitMs > 0) stalledUntil_ = steady_clock::now() + milliseconds(kRelaysWaitMs);
    return rc >= 0;
}

bool SwitchQueue::flush(Deadline deadline)
{
    while (!waiting_.empty()) {
        if (!hand(waiting_.front(), deadline)) return false;
        waiting_.pop_front();
    }
    return true;
}

bool SwitchQueue::request(int unit, int outlet, bool on, Deadline deadline, bool keep)
{
    const Switch s{(uint8_t)unit, (uint8_t)outlet, (uint8_t)(on ? 1 : 0)};
    // Behind the waiting ones: a later request never overtakes an earlier one.
    if (flush(deadline) && hand(s, deadline)) return true;
    if (!keep) return false;
    // Of one outlet only the latest state matters; the order of the others stays.
    std::erase_if(waiting_, [&](const Switch& w) { return w.unit == s.unit && w.outlet == s.outlet; });
    waiting_.push_back(s);
    return true;
}

}  // namespace modbusd
