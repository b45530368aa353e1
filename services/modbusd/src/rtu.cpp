// The Modbus RTU transport (rtu.h).
#include "rtu.h"

#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine.h"
#include "pdu/files.h"
#include "pdu/serial.h"
#include "timing.h"

namespace modbusd {

namespace {

// The line's parameters from the serial settings; false (logged) when the
// line cannot be a Modbus RTU line.
bool lineSettings(int line, SerialBusEntry* entry)
{
    SerialConfig config{};
    if (!pduFileLoaded(serialConfigLoad(&config))) {
        syslog(LOG_ERR, "Failed to load Serial config");
        return false;
    }
    bool ok = false;
    const SerialPortConfig* port = serialConfigGetPort(&config, line - 1);
    if (!port) {
        syslog(LOG_ERR, "No serial port %d in Serial config", line);
    } else if (port->parity > 2) {
        syslog(LOG_ERR, "Unknown type of parity\n");
    } else if (port->_type != SERIAL_PORT_RS485) {
        syslog(LOG_ERR, "This serial port type is unsupported");
    } else if (port->transparent) {
        syslog(LOG_ERR, "Disable transparent port on this serial port first");
    } else {
        static const char kParity[] = {'N', 'O', 'E'};
        entry->baud = port->baud;
        entry->dataBits = port->datalen;
        entry->stopBits = port->stopbit;
        entry->parity = (uint32_t)kParity[port->parity];
        entry->type = SERIAL_RS485;
        entry->mode = 1;
        entry->busUse = 1;
        entry->transparent = 0;
        entry->timeout = kRtuFirstByteTimeout;
        ok = true;
    }
    serialConfigFree(&config);
    return ok;
}

// serialRxFrame's question: how many bytes the frame begun in the buffer
// still lacks, so that the read ends as soon as a frame is whole.
int frameMissing(const uint8_t*, int length, void* framer)
{
    return (int)static_cast<const modbus::RtuFramer*>(framer)->missing((size_t)length);
}

}  // namespace

bool RtuServer::open(int line, uint16_t unit)
{
    close();
    SerialBusEntry* entry = line > 0 ? serialGetHandler(line) : nullptr;
    if (!entry || !lineSettings(line, entry)) {
        syslog(LOG_ERR, "Error setting up RTU server");
        return false;
    }
    if (serialInit(entry) != 0) {
        syslog(LOG_ERR, "Error creating RTU server");
        return false;
    }
    if (unit == 0 || unit > 247) {
        syslog(LOG_ERR, "Error creating RTU server - %s", std::strerror(EINVAL));
        serialDeInit(entry);
        return false;
    }
    entry_ = entry;
    framer_.clear();
    syslog(LOG_INFO, "Modbus RTU server started");
    return true;
}

void RtuServer::close()
{
    if (!entry_) return;
    serialDeInit(entry_);
    entry_ = nullptr;
    syslog(LOG_INFO, "RTU Server closed\n");
}

void RtuServer::pass(const Serve& serve)
{
    if (!entry_ || serialConnect(entry_) != 0) {
        // A line that cannot be taken is tried again after a pause, not in a spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRtuRetryMs));
        return;
    }
    using modbus::RtuFramer;
    RtuFramer::Frame frame = framer_.next(false);
    if (frame.kind == RtuFramer::Kind::None) {
        size_t room = 0;
        uint8_t* tail = framer_.tail(&room);
        const int n = serialRxFrame(entry_, tail, (int)room, frameMissing, &framer_);
        if (n < 0) return;
        framer_.added((size_t)n);
        frame = framer_.next(n == 0);
    }
    switch (frame.kind) {
    case RtuFramer::Kind::None: return;
    case RtuFramer::Kind::Resync: serialRxSettle(entry_); return;
    case RtuFramer::Kind::Reply: return;  // the other unit's: the line is in step
    case RtuFramer::Kind::Request: break;
    }
    uint8_t reply[modbus::kFrameMax];
    size_t replyLength = 0;
    const int rc = serve(frame.bytes, frame.length, reply, &replyLength);
    if (replyLength > 0)
        serialTxData(entry_, reply, (int)replyLength);
    else if (rc == modbus::RESULT_NOT_FOR_US)
        framer_.awaitReply(frame.bytes, frame.length);
}

}  // namespace modbusd
