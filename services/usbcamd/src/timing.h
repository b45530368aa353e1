// usbcamd's timing constants, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace usbcam::timing {

constexpr int kStreamPollActiveMs = 33;  // a pass while web-stream clients wait
constexpr int kStreamPollIdleMs = 800;   // a pass without them
constexpr int kStreamFrameWaitMs = 50;   // fan-out wait for a new frame
// A capture that does not stream this long after it began to open its
// camera is taken as hanging (an open or a set-up call that gets no answer):
// no start waits for it any longer, and a web stream or snapshot that needs
// its pictures is answered failed.
constexpr int kCaptureOpenLimitMs = 3000;
// A viewer (an RTSP session, the web streams of a camera) that had no
// picture for this long ends, whatever held the pictures back (a camera
// lost, an open that hangs, a capture that stalls), so that its player
// connects again.
constexpr std::chrono::seconds kFrameSilenceLimit{10};
constexpr int kInitSettleMs = 500;        // before the start-up scan
constexpr int kBindSpacingMs = 500;       // after a bind while another camera is bound
constexpr int kScanSpacingMs = 100;       // between binds of the start-up scan
constexpr int kThreadStopSettleMs = 100;  // before joining a freed slot's thread
constexpr int kOpenAttempts = 3;
constexpr int kOpenRetryMs = 100;
constexpr int kProbeSettleMs = 50;
constexpr int kRefusedLogIntervalS = 10;  // one line per refused sender
constexpr int kRequestsPerPass = 16;      // of the request socket, read at each pass
constexpr int kStreamOnSpacingMs = 200;   // before streaming while another camera is open
constexpr int kCaptureWaitMs = 1000;      // longest wait for a frame in the capture loop
constexpr int kCaptureErrorLimit = 10;
constexpr int kBadFrameLimit = 10;
// A camera's first frame comes at most this long after it began to stream
// (at the slowest rate the settings allow, a frame a second, with a real
// camera's exposure settling): a snapshot waits no longer for a frame
// published after it was asked, whether its camera was idle or streaming.
constexpr int kFirstFrameLimitMs = 2000;
// A snapshot of an H.264 camera is its next key picture: this long after
// the request at most (the first frame still within kFirstFrameLimitMs).
// It covers a camera that sends a key picture every few seconds and stays
// well inside the web's wait for a snapshot (a camera still to be opened
// sends one first). A camera whose key pictures come further apart gives no
// snapshot while it is watched.
constexpr int kKeyPictureLimitMs = 5000;
// Snapshots waiting for their camera's worker, and the longest one waits
// before it is answered failed untaken: its client waits 30 s, a delivery
// takes at most the camera's open, the TFTP upload's 6 s and a frame's wait.
constexpr size_t kSnapshotQueueMax = 4;
constexpr std::chrono::seconds kSnapshotQueueLimit{20};
constexpr int kRtspPollMs = 33;       // a pass while sessions are open; a published frame ends it sooner
constexpr int kRtspPollIdleMs = 800;  // without sessions: a connection ends the wait at once
constexpr int kRtspFrameGapMs = 33;   // least time between an MJPEG session's frames
// A connection whose client takes no byte of what waits for it this long is
// ended: a player that reads, however slowly, goes on.
constexpr std::chrono::seconds kRtspStalledLimit{30};
// A playing session whose camera is lost asks for it this often while it
// waits for it to come back (an unplug and plug back, a rebind).
constexpr int kRtspAttachRetryMs = 500;
constexpr int kRtspRefusedLogIntervalS = 10;  // one line per address for the sessions a full table closes
// A DESCRIBE of a camera whose format is not known yet (no capture since
// its binding), or of an H.264 camera whose parameter sets are not, waits
// for a capture to tell: for the camera's open (which gives up at
// kCaptureOpenLimitMs) and its first frame (kFirstFrameLimitMs). The RTSP
// loop serves the other sessions meanwhile.
constexpr int kDescribeLimitMs = kCaptureOpenLimitMs + kFirstFrameLimitMs;
constexpr int kNetSettleS = 1;
// RTSP sign-in: failures cost their client address time, as on the web
// (signin::AddressGate); the login stack runs on tasks of its own.
constexpr std::chrono::seconds kRtspSigninFailureCost{2};
constexpr int kRtspSigninFreeFailures = 3;
constexpr std::chrono::seconds kRtspSigninFailureCostMax{60};
constexpr std::chrono::minutes kRtspSigninFailureHalfLife{5};
constexpr size_t kRtspSigninAddressesKept = 1024;
constexpr int kRtspSigninTasks = 2;
// A sign-in not done by then is answered as failed (a player waits longer).
constexpr std::chrono::seconds kRtspSigninDeadline{10};

}  // namespace usbcam::timing
