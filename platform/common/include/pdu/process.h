// Running the platform's programs. Arguments go to the program as an argument
// vector, never through a shell, so no text an operator or a peer gave can
// change what runs.
#pragma once

#include <cstddef>

// Runs argv[0] (a full path) with argv (null-terminated) and waits for it.
// Its standard input is /dev/null; its output goes where ours goes unless
// quiet is set (then to /dev/null). The program's exit status (0..255), or
// -1 when it could not be started or ended by a signal.
int pduProgramRun(const char* const argv[], bool quiet = false);

// The same, with the program's standard output (at most capacity - 1 bytes,
// zero-terminated) in output; standard error goes to /dev/null.
int pduProgramOutput(const char* const argv[], char* output, size_t capacity);

// The same, with the program's standard output written to outFd (standard
// error to /dev/null).
int pduProgramRunToFd(const char* const argv[], int outFd);

// The same, with input written to the program's standard input (for secrets,
// which never go into an argument vector).
int pduProgramRunInput(const char* const argv[], const char* input, size_t length, bool quiet = true);

// The same as pduProgramRun (quiet), ended with SIGKILL when it has not
// finished within timeoutMs: then -2. It runs in a process group of its own,
// which the kill ends whole, and is killed too when the thread that started
// it ends (a console session killed while it waits).
int pduProgramRunTimed(const char* const argv[], int timeoutMs);

// The same with the program's standard output written to outFd (-2: to
// /dev/null); standard error goes to /dev/null. maxFileBytes, when not 0, is
// the most it may write to any file: the write past it ends the program,
// with PDU_PROGRAM_FILE_TOO_LARGE.
#define PDU_PROGRAM_FILE_TOO_LARGE (-3)
int pduProgramRunToFdTimed(const char* const argv[], int outFd, int timeoutMs, size_t maxFileBytes = 0);

// The process a pid file names, when it still runs program: its executable is
// program, or (under an emulator, where the executable is the emulator) its
// name is program's base name. 0 when the file is missing or holds anything
// but one pid, or names ourselves or any other program (a stale file whose
// pid went to an unrelated process), which must then not be signalled.
int pduPidFileProgram(const char* pidPath, const char* program);

// Sends signal to every running process of program (a full path; matched as
// pduPidFileProgram matches it), never to ourselves. The number signalled, or
// -1 when the processes cannot be listed.
int pduProgramSignal(const char* program, int signal);
