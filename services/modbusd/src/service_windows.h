// The service's side of the device windows: the devices settings image and
// its reload. The devices settings come with the external-devices service's
// settings in libcommon; until then the windows of external devices have no
// devices to select (exception 3), and the humidity-sensor window, which
// reads the inputs settings, serves.
#pragma once

#include "regmap.h"

namespace modbusd {

class ServiceWindows {
public:
    void attach(PduRegisterMap&, MapData&) {}
    // Reloads the devices settings when their stamp moved (always when
    // first); true when loaded.
    bool reload(bool) { return true; }
};

}  // namespace modbusd
