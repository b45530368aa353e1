// Handlers whose areas are not built yet.
#include "cmd_handlers.h"

int configCommand(char**) { return CMD_NOT_SUPPORTED; }
