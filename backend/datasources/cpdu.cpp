// Identity of the own and the cascaded units, from the cascade settings.

#include <cstring>
#include <memory>
#include <new>

#include "datasources/datasources.h"
#include "pdu/cpdus.h"

namespace datasources {

// Loads the whole cascade configuration on every call and copies name, version and model from the
// own unit's record or from cascaded entry unit-1. Failures leave *info untouched.
bool CpduInfoGet(int64_t unit, CpduInfo* info, std::string* error, bool* noSuchUnit)
{
    auto* config = new (std::nothrow) CpdusConfig{};
    if (!config) {
        *error = "out of memory";
        return false;
    }
    std::unique_ptr<CpdusConfig> owner(config);
    const int rc = cpdusConfigLoad(config);
    if (rc != 0) {
        *error = "cpdusConfigLoad failed: " + std::to_string(rc);
        return false;
    }
    auto fill = [&](const CpduConfig& unitConfig) {
        // strnlen bounds each copy to the field's array, so a field that fills its array with no
        // terminator still gives its full text without reading past it.
        info->Name.assign(unitConfig.name, strnlen(unitConfig.name, sizeof unitConfig.name));
        info->Version.assign(unitConfig.sw_version, strnlen(unitConfig.sw_version, sizeof unitConfig.sw_version));
        info->Model.assign(unitConfig.model, strnlen(unitConfig.model, sizeof unitConfig.model));
    };
    if (unit == 0) {
        fill(config->pdu);
        return true;
    }
    // Unit 3 with cpduNum 4 reads index 2. A negative unit, or one above cpduNum, falls through to
    // the no-such-unit error, and that is the only path that sets *noSuchUnit.
    if (unit >= 1 && unit <= config->cpduNum) {
        CpduConfig cpdu{};
        const int got = cpdusConfigCpduGet(config, static_cast<uint8_t>(unit - 1), &cpdu);
        if (got != 0) {
            *error = "cpdusCpduGet failed: " + std::to_string(got);
            return false;
        }
        fill(cpdu);
        return true;
    }
    *error = "Requested unit does not exists";
    if (noSuchUnit) *noSuchUnit = true;
    return false;
}

}  // namespace datasources
