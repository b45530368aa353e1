// File changes of the steps: every change is counted, so a test build can
// stop the tool after any one of them (the fault switch) and show that a
// re-run converges; and the folder copy that the steps share.
#pragma once

// Reads the fault switch (builds with SETTINGS_MIGRATE_FAULT_SWITCH only:
// the environment variable SETTINGS_MIGRATE_KILL_AFTER=N makes the tool
// SIGKILL itself right after its N-th file change). Nothing otherwise.
void migrationFaultSwitchInit();
// Called after every change of a file, a folder or the boot environment.
void migrationFileChanged();

// Copies the folder tree from into to (made as needed), file by file with
// copy_file; files already at to are replaced. Links and other special files
// are not copied and make the copy incomplete. 0 when every file arrived;
// -1 otherwise (logged), and what arrived stays.
int migrateCopyTree(const char* from, const char* to);
// Makes the folder and its missing parents; true when it exists.
bool migrateMakeFolder(const char* path);
