// POSIX message-queue and Unix datagram helpers shared by every channel.
#pragma once

#include <mqueue.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pdu {

// Server end: creates (or opens) name with O_RDWR|O_CREAT, mode, and the
// given capacity. -1 on failure (errno kept).
mqd_t mqCreate(const char* name, long maxMessages, long messageSize, mode_t mode = 0770);
// Client end: opens an existing queue for writing (or reading), optionally non-blocking.
mqd_t mqOpen(const char* name, int flags);
// Sends one message; with timeoutMs < 0 it blocks, 0 never waits. 0 on success.
int mqSend(mqd_t q, const void* data, size_t length, int timeoutMs, unsigned priority = 0);
// Receives one message, waiting at most timeoutMs (< 0: forever). Returns the
// length, 0 on time-out, -1 on error.
ssize_t mqReceive(mqd_t q, void* buffer, size_t capacity, int timeoutMs);
void mqClose(mqd_t q);

// Unix datagram sockets. The server binds path (removing a stale socket file)
// with mode 0666; a client gets an unbound socket (or one bound at clientPath).
int dgramServerBind(const char* path, mode_t mode = 0666);
int dgramClientOpen(const char* clientPath = nullptr);
ssize_t dgramSendTo(int fd, const char* path, const void* data, size_t length);
// Waits at most timeoutMs (< 0: forever); 0 on time-out, -1 on error.
ssize_t dgramReceive(int fd, void* buffer, size_t capacity, int timeoutMs, std::string* from = nullptr);
void dgramClose(int fd, const char* boundPath = nullptr);

}  // namespace pdu
