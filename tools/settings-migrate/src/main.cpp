// settings-migrate FROM TO: converts the settings files from the layout of
// software version FROM to that of TO (forward after an update, backward for
// a rollback). Exit status: 0 done (or postponed and recorded), 1 not two
// arguments, 2 a version is not valid, 3 a postponement could not be recorded.

#include <syslog.h>

#include "changes.h"
#include "migration.h"

int main(int argc, char** argv)
{
    openlog("SETTINGSMIGRATE", LOG_NDELAY, LOG_DAEMON);
    if (argc != 3) {
        closelog();
        return MIGRATION_BAD_ARGUMENTS;
    }
    migrationFaultSwitchInit();
    syslog(LOG_INFO, "settings migration...");
    int rc = do_migration(argv[1], argv[2]);
    if (rc == MIGRATION_POSTPONED) {
        rc = MIGRATION_DONE;
    }
    syslog(LOG_INFO, "end of settings migration");
    closelog();
    return rc;
}
