// The access-control service's request channel, as guardd uses it (alarm quit).
#include "guard.h"
#include "pdu/acs_channel.h"

namespace guardd {

int acsApiBegin() { return pduAcsApiBegin(); }
void acsApiEnd() { pduAcsApiEnd(); }
int acsAlarmQuitSend() { return acsAlarmQuit(); }

}  // namespace guardd
