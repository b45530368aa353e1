// Step 3.1.1: the calibration files move to the misc area that 3.1.1 and
// later read them from; back to the settings folder on a downgrade. A
// missing source leaves the destination as it was; sources stay.

#include <syslog.h>

#include "changes.h"
#include "pdu/identity.h"
#include "pdu/files.h"
#include "steps.h"

namespace {

struct CalibrationFile {
    const char* settings;
    const char* misc;
};
constexpr CalibrationFile kFiles[] = {
    {"/home/system/settings/emeter_calibration.json", PDU_EMETER_CALIBRATION_MISC_PATH},
    {"/home/system/settings/crossboard_serial", PDU_CROSSBOARD_SERIAL_PATH},
};

void copyIfPresent(const char* from, const char* to)
{
    if (!pdu_file_exist(from)) {
        return;
    }
    if (copy_file(from, to) != 0) {
        syslog(LOG_ERR, "Can't copy %s to %s", from, to);
        return;
    }
    migrationFileChanged();
}

}  // namespace

int forward_migrate_to_3_1_1()
{
    for (const CalibrationFile& f : kFiles) {
        copyIfPresent(f.settings, f.misc);
    }
    return 0;
}

int backward_migrate_from_3_1_1()
{
    for (const CalibrationFile& f : kFiles) {
        copyIfPresent(f.misc, f.settings);
    }
    return 0;
}
