// Every timing constant and fixed path of maild, in one place.
#pragma once

#include <cstdint>

namespace maild::timing {

constexpr uint32_t kPassUs = 1000000;   // one notification a second at most
constexpr int kStatusReportWaitS = 10;  // the relays report settles after a start
constexpr long kSmtpConnectTimeoutS = 10;
constexpr long kSmtpSessionTimeoutS = 30;  // a whole session, DATA included
// A mail's sessions, every recipient and try: a server that does not answer
// costs each mail this much at most, then the next one goes.
constexpr long kMailDeadlineS = 60;

}  // namespace maild::timing

namespace maild::paths {

constexpr const char* kStateFile = "/tmp/emailServiceState.txt";
constexpr const char* kWatchdog = "/dev/watchdog";
constexpr const char* kDate = "/bin/date";

}  // namespace maild::paths
