// libboard: video devices (V4L2 capture nodes such as /dev/video0).
//
// The capture code of the camera service makes every call on a video node
// through these functions: open, its V4L2 requests (ioctl), mapping the
// capture buffers, waiting for a frame (poll) and close. Each behaves as the
// system call of the same name on a V4L2 node (same results, errno, flags).
//
// A node that is a character device is the kernel's V4L2 device: the calls
// go straight to the kernel (the board). A node that is a Unix socket is a
// camera of the simulated board (pdusim's camera model): the calls travel
// over a SOCK_SEQPACKET connection to it, the capture buffers are shared
// memory the model hands over, and a camera that goes away ends the
// connection, after which the calls fail with ENODEV and a poll reports
// POLLERR | POLLHUP, as an unplugged V4L2 device does.
//
// Wire form (one message each way per call, little-endian):
//   request  VideoWireHead{op, request, length} + length bytes
//   reply    VideoWireReply{result, error, length} + length bytes
//   op 1 open:   no data                          -> result 0 or -1/errno (EBUSY, ENODEV)
//   op 2 ioctl:  request = the V4L2 request code, data = its argument
//                (_IOC_SIZE bytes); for the extended-control requests the
//                v4l2_ext_controls head followed by its `count` controls
//                -> result 0 or -1/errno, data = the argument as the driver left it
//   op 3 mmap:   data = u64 offset, u64 length    -> result 0 with the buffer's
//                memory file descriptor attached (SCM_RIGHTS), or -1/errno
//   op 4 poll:   data = i32 timeout in ms         -> result = revents (0: timed out)
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int videoOpen(const char* path, int flags);
int videoClose(int fd);
int videoIoctl(int fd, unsigned long request, void* arg);
void* videoMmap(int fd, size_t length, off_t offset);
int videoMunmap(void* address, size_t length);
// Waits for `events` on the node: the poll result (1 ready with *revents
// filled, 0 timed out, -1 error with errno).
int videoPoll(int fd, short events, int timeoutMs, short* revents);

enum VideoWireOp {
    VIDEO_WIRE_OPEN = 1,
    VIDEO_WIRE_IOCTL = 2,
    VIDEO_WIRE_MMAP = 3,
    VIDEO_WIRE_POLL = 4,
};

typedef struct VideoWireHead {
    uint32_t op;
    uint32_t request;
    uint32_t length;
} VideoWireHead;

typedef struct VideoWireReply {
    int32_t result;
    int32_t error;
    uint32_t length;
} VideoWireReply;

// Largest message: the head and 64 extended controls.
enum { VIDEO_WIRE_MAX = 4096 };

#ifdef __cplusplus
}
#endif
