// Turns one datagram received on /dev/log into the line the sandbox's log
// file keeps: "<facility>.<priority> <rest>", e.g. "daemon.info RELAYS: Started".
#pragma once

#include <string>
#include <string_view>

namespace sandbox {

// Names as syslog.conf spells them ("daemon", "local3"; "err", "warning").
std::string_view facilityName(int facility);
std::string_view priorityName(int priority);

// The datagram may carry glibc's "<PRI>Mmm dd hh:mm:ss " head (or an ISO
// time stamp); both are dropped. A datagram without a valid <PRI> counts as
// user.notice, as syslogd does. The result never holds a newline.
std::string syslogFileLine(std::string_view datagram);

}  // namespace sandbox
