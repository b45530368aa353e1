// The USB report (kind 3, written by usbcamd): the connected cameras in port
// order, packed from entry 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/reports.h"

constexpr int kUsbMaxCameras = 3;

enum UsbCameraResolution_t : uint32_t {
    USB_CAMERA_RESOLUTION_640X480 = 0,
    USB_CAMERA_RESOLUTION_1280X720 = 1,
};

#pragma pack(push, 4)
struct UsbReportCamera {
    uint8_t portIdx;
    uint8_t pad0[3];
    uint32_t maxResolution;  // UsbCameraResolution_t
};
static_assert(sizeof(UsbReportCamera) == 8);
static_assert(offsetof(UsbReportCamera, maxResolution) == 4);

struct UsbReport {
    uint8_t num;  // connected cameras, 0 to 3
    uint8_t pad0[3];
    UsbReportCamera cameras[kUsbMaxCameras];
    int32_t lastTimeUpdated;
    int32_t lastTimeRequested;  // always 0
};
#pragma pack(pop)
static_assert(sizeof(UsbReport) == 36);
static_assert(offsetof(UsbReport, cameras) == 4);
static_assert(offsetof(UsbReport, lastTimeUpdated) == 28);
static_assert(offsetof(UsbReport, lastTimeRequested) == 32);

// Reader side: copies the whole report under its lock; 0 when copied,
// negative on failure. usbcamd removes its segment when it ends: a reader
// then fails until the next usbcamd has created a new one, which it attaches.
int reportUsbParse(ReportShmem* handle, UsbReport* copy);
int reportUsbParse(const ReportShmem* handle, UsbReport* copy);

// Writer side: copies the report into the attached segment (the address from
// the writer's handle) under the exclusive report lock. 0 when written.
int reportUsbSerialize(void* segment, const UsbReport* report);

// Number of USB camera ports of the board (ports 0 .. n-1).
uint8_t usbGetPortsNumber();
