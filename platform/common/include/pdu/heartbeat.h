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

// The one way every watched program and the supervisor open a heartbeat:
// opens (creating when needed) the heartbeat of program, mode 0600, so that
// only root (the supervisor and the services) may post or drain it. Only a
// file this account made, closed to others and of a semaphore's size, is
// ever mapped, checked on the descriptor that is mapped; anything else at
// the name (another account's file, empty or not, a link, a FIFO, a folder)
// is removed and ours made in its place, written whole before it appears.
// One of ours that stands already opens however full /dev/shm is. What it
// did is logged, a warning once per change however often it is called
// (pdu/ratelog.h SharedNameLog). nullptr on failure (errno; ENOSPC: none
// stands and /dev/shm has no room for it).
HeartbeatSemaphore* heartBeatInit(const char* program);
// True for a failure of heartBeatInit another account can cause (/dev/shm
// full, the name taken again at every try): the program then runs
// unwatched and tries again, and never ends for it.
bool heartBeatCrowded(int error);
void heartBeatUpdate(HeartbeatSemaphore* handle);
// Lets go of a handle of heartBeatInit (the heartbeat itself stays).
void heartBeatDeinit(HeartbeatSemaphore* handle);
