// Guard and USB report readers, and the USB report's writer call.
#include "pdu/guard.h"
#include "pdu/usb.h"

#include <cstring>

#include "report_reader.h"

int reportGuardParse(ReportShmem* handle, GuardReport* copy)
{
    // Each overload forwards to reportreader::parse with its report type and the size of the copy.
    // Const and non-const handles are read the same way.
    return reportreader::parse(handle, REPORT_TYPE_GUARD, copy, sizeof(GuardReport));
}

int reportGuardParse(const ReportShmem* handle, GuardReport* copy)
{
    return reportreader::parse(handle, REPORT_TYPE_GUARD, copy, sizeof(GuardReport));
}

int reportUsbParse(ReportShmem* handle, UsbReport* copy)
{
    return reportreader::parse(handle, REPORT_TYPE_USB, copy, sizeof(UsbReport));
}

int reportUsbParse(const ReportShmem* handle, UsbReport* copy)
{
    return reportreader::parse(handle, REPORT_TYPE_USB, copy, sizeof(UsbReport));
}

// Copies the whole report into the shared segment while reportUsbLock(1) is held. Returns -1
// without writing on a null argument or when the lock can't be taken.
int reportUsbSerialize(void* segment, const UsbReport* report)
{
    if (!segment || !report) {
        return -1;
    }
    if (reportUsbLock(1) != 0) {
        return -1;
    }
    std::memcpy(segment, report, sizeof(UsbReport));
    reportUsbUnlock();
    return 0;
}

uint8_t usbGetPortsNumber() { return kUsbMaxCameras; }
