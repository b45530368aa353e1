// Service heartbeats: one named POSIX semaphore per program, named after the
// program's base name ("/relayd"). The service posts it; the supervisor drains
// it and restarts a program whose semaphore stays empty for its heartbeat time.
#pragma once

#include <semaphore.h>
#include <string>

using HeartbeatSemaphore = sem_t;

// Where the C library keeps a named semaphore "/<name>": "sem.<name>" there.
#define PDU_SEMAPHORE_DIR "/dev/shm"

// The semaphore's name for a program name or path: "/" + base name.
std::string heartBeatSemName(const char* program);

// Opens (creating when needed) the heartbeat of program, mode 0600: only
// root (the supervisor and the services) may post or drain it; one another
// account made at the name is removed and made again. One of ours that
// stands already opens however full /dev/shm is. nullptr on failure (errno;
// ENOSPC: none stands and /dev/shm has no room for it).
HeartbeatSemaphore* heartBeatInit(const char* program);
void heartBeatUpdate(HeartbeatSemaphore* handle);
void heartBeatDeinit(HeartbeatSemaphore* handle);
