// The rows of the device types built into extdevd.
#pragma once

#include "framework.h"

namespace extdevd {

DeviceTypeOps thermometerOps();   // type 0 (onewire.cpp)
DeviceTypeOps emeterOps();        // type 1: a row that does nothing
DeviceTypeOps floodOps();         // type 6
DeviceTypeOps atsOps();           // type 7
DeviceTypeOps conditionerOps();   // type 2
DeviceTypeOps thermostatOps();    // type 3
DeviceTypeOps cardLockOps();      // type 4
DeviceTypeOps keypadOps();        // type 5
DeviceTypeOps expanderOps();      // type 8
DeviceTypeOps scriptDeviceOps();  // type 9
DeviceTypeOps doorhubOps();       // type 10

}  // namespace extdevd
