// The access-control service's request channel, as guardd uses it (alarm quit).
// acsd and its channel are not built yet: the client reports that it cannot
// open, as it does while acsd is absent, and every alarm quit to it fails.
#include "guard.h"

namespace guardd {

int acsApiBegin() { return -1; }
void acsApiEnd() {}
int acsAlarmQuitSend() { return -1; }

}  // namespace guardd
