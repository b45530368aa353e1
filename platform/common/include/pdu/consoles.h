// Console sessions and the accounts they belong to.
//
// Each console session (clid, one process per SSH or telnet login) lists
// itself in a root-only folder under the account it signed in as: the
// account's uid and mark (pdu/users.h). An account change then finds and
// ends that account's sessions wherever they came from. A file whose
// process has gone (or whose pid another process has taken) is stale and
// removed by the next look.
//
// File PDU_CONSOLES_DIR "/<pid>", one line: "<start time> <uid> <mark>",
// the start time in clock ticks after boot as /proc/<pid>/stat gives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "pdu/paths.h"

#define PDU_CONSOLES_DIR PDU_PRIVATE_RUN_DIR "/consoles"

// How long an account change waits for the sessions it ends (and, where it
// needs them gone, the account's other processes) before it gives up.
constexpr std::chrono::milliseconds kConsoleEndWait{3000};

// Lists this process as a console session of the account (uid, mark). Must
// run with root's effective id. 0 when listed.
int consoleSessionRegister(uid_t uid, const char* mark);
// Takes this process's entry away (at the session's end).
void consoleSessionUnregister();
// True when this process's entry is still listed under (uid, mark).
bool consoleSessionListed(uid_t uid, const char* mark);

// Ends the console sessions of the account (uid and mark as the system has
// them), but never the calling process's own: each gets SIGTERM, which ends
// it the way `exit` does ("Ciao!"), and the call waits for them to go (one
// that stays, held in a command, is killed). With
// allProcesses the account's every other process (the SSH server's process
// of a login) must go too, for a change the account tools refuse while it
// runs: what stays past the wait is killed. The number of sessions ended;
// -1 when a session or (with allProcesses) a process was still there after
// kConsoleEndWait.
int consoleSessionsEnd(uid_t uid, const char* mark, bool allProcesses);
