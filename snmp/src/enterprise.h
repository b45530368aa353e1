// The controller's enterprise subtree: 1.3.6.1.4.1.32473 (the number set
// aside for documentation, RFC 5612). Every object of the module lives under
// E.1.1; notifications are E.1.1.1000.<id>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace snmpmod {

constexpr uint32_t kEnterpriseNumber = 32473;
// E = 1.3.6.1.4.1.32473, then .1.1 for the objects.
constexpr uint32_t kObjectsPrefix[] = {1, 3, 6, 1, 4, 1, kEnterpriseNumber, 1, 1};
constexpr size_t kObjectsPrefixLength = sizeof kObjectsPrefix / sizeof kObjectsPrefix[0];
constexpr uint32_t kNotificationsArc = 1000;

}  // namespace snmpmod
