// usbcamd's request socket "/tmp/usbd.sock": any datagram a local process
// sends, served by the service's own handling (device notices, snapshots,
// web stream control) with one port marked connected but without a camera.
// Runs inside the sandbox (its /tmp).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_util.h"
#include "usbcam.h"

namespace {

int gClient = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    if (!usbcam::usbCamRequestSocketOpen()) fuzz::fail("can't open the request socket");
    gClient = socket(AF_UNIX, SOCK_DGRAM, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    // A camera was bound on port 0 and has gone without a notice.
    usbcam::state().ports[0].connected = true;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, PDU_USB_SERVICE_SOCKET);
    sendto(gClient, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    usbcam::usbCamRequestsProcess();
    usbcam::usbCamRequestsProcess();  // a short datagram leaves the rest for the next pass
    for (const usbcam::CameraPortState& p : usbcam::state().ports) {
        FUZZ_CHECK(p.webUsers == 0, "web users counted without a running capture");
    }
    return 0;
}
