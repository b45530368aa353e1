// libupdateipc: the web back end's client of the firmware-update daemon
// (SWUpdate), through SWUpdate's client library.
//
// It opens the install channel and streams the image into it, and turns the
// messages of the daemon's progress and notification channels into JSON lines
// ending in CR LF, which the web back end forwards unchanged. It keeps the
// last status and step it reported (the progress cache, one per process) so
// that a listener that joins late gets the state at once. No thread, timer or
// file of its own; descriptors it hands out are non-blocking; a negative
// descriptor means there is no channel. The progress cache is shared by
// getProgressMessage, the two last-line calls and fwUpdateReset: the caller
// serialises them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Escapes backslashes and double quotes for a JSON string. Returns the length
// the whole escaped text has (also when it was cut); 0 and the destination
// untouched when size is 2 or less. A cut result is terminated and never ends
// in a lone backslash.
int snescape(char* dst, unsigned size, const char* src);

// Install channel: stops a running command-line update client, opens the
// channel (restarting the daemon once when it does not open). The
// descriptor, or the client library's negative result. Takes at least 500 ms.
int getUploaderIpc(const char* info);
// Bytes written; 0 when the channel would block; negative on an error (its
// text printed on standard output); -1 for bad arguments.
int writeUploaderIpc(int fd, const char* data, int length);
void closeIpc(int fd);

int getNotifierIpc(void);
int getNotifierBufferRequirements(void);  // 4160
// Length of the line made in buf, -1 when there is none.
int getNotifierMessage(int* fd, char* buf);

// One try: a daemon that is down gives a negative descriptor at once.
int getProgressIpc(void);
int getProgressBufferRequirements(void);  // 512
int getProgressMessage(int* fd, char* buf);

// The step and status reached so far: the line's length, 0 when none.
int fwUpdateProgressMessageGetLastProgress(char* buf);
int fwUpdateProgressMessageGetLastStatus(char* buf);
void fwUpdateReset(void);

#ifdef __cplusplus
}
#endif
