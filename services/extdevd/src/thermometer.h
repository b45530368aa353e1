// Thermometer driver (type 0): the threshold evaluation, exposed for tests.
#pragma once

#include "types.h"

namespace extdevd {

// The event of a new temperature given the previous threshold event.
uint32_t thermometerEvaluate(const ThermometerConfig& config, float temperature, uint32_t previous);

}  // namespace extdevd
