// Handlers whose areas are not built yet.
#include "cmd_handlers.h"

int configCommand(char**) { return CMD_NOT_SUPPORTED; }
int httpCommand(char**) { return CMD_NOT_SUPPORTED; }
int httpsCommand(char**) { return CMD_NOT_SUPPORTED; }
int mtlsCommand(char**) { return CMD_NOT_SUPPORTED; }
int userCommand(char**) { return CMD_NOT_SUPPORTED; }
int infoCommand(char**) { return CMD_NOT_SUPPORTED; }
int logCommand(char**) { return CMD_NOT_SUPPORTED; }
int displayCommand(char**) { return CMD_NOT_SUPPORTED; }
