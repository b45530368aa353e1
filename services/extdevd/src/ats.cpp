// Transfer-switch driver (type 7): the protocol library's user. Not in this
// build yet: the row is empty, so switches are listed and never polled.
#include "drivers.h"

namespace extdevd {

DeviceTypeOps atsOps() { return DeviceTypeOps{}; }

}  // namespace extdevd
