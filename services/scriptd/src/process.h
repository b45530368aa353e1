// scriptd's dealings with the system: the account "scriptuser", its
// folders, starting one script under it and reaping it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace scriptd {

// The account's ids; false when it does not exist. Safe from any thread (the
// request thread checks senders while the scheduler starts scripts).
bool scriptUserIds(uid_t* uid, gid_t* gid);
// Looks the account up and makes it when missing (adduser with an argument
// list: no shell command, no login shell, no admin group). True when it
// exists afterwards.
bool scriptUserEnsure();
// "/home/scriptuser/scripts" and "/home/scriptuser/data", owned by
// scriptuser, mode 0700.
void scriptFoldersPrepare();
void scriptDataFolderMake(const char* name);
void scriptDataFolderRemove(const char* name);

// Starts "/usr/bin/micropython <path>" with only SCRIPTNAME=<name> in its
// environment, as scriptuser: supplementary groups, group and user are all
// dropped in the child before the program runs, and nothing runs when one of
// them could not be. 0 started (*pid), -1 not.
int scriptSpawn(const char* path, const char* name, int32_t* pid);
// waitpid(WNOHANG): 0 reaped (*exitCode: the status, -1 after a signal),
// -1 still running.
int scriptReap(int32_t pid, int* exitCode);

}  // namespace scriptd
