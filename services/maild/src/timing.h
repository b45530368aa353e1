// Every timing constant and fixed path of maild, in one place.
#pragma once

#include <cstdint>

#include "pdu/paths.h"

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

// maild's own: in the private runtime folder, so it still starts afresh at
// each boot and no other account can hold or set it.
constexpr const char* kStateFile = PDU_PRIVATE_RUN_DIR "/emailServiceState.txt";
constexpr const char* kWatchdog = "/dev/watchdog";
constexpr const char* kDate = "/bin/date";

}  // namespace maild::paths
