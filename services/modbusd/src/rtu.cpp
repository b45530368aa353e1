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
    uint8_t frame[modbus::kFrameMax];
    const int n = serialRxData(entry_, frame, sizeof frame);
    if (n <= 0) return;
    uint8_t reply[modbus::kFrameMax];
    size_t replyLength = 0;
    const int rc = serve(frame, (size_t)n, reply, &replyLength);
    if (replyLength > 0) {
        serialTxData(entry_, reply, (int)replyLength);
        return;
    }
    if (rc == modbus::RESULT_NOT_FOR_US) {
        // Stay in step with the line: the addressed unit's reply comes next.
        uint8_t answer[modbus::kFrameMax];
        const int m = serialRxData(entry_, answer, sizeof answer);
        if (m > 0 && modbus::checkForeignReply(frame, (size_t)n, answer, (size_t)m) < 0) serialRxSettle(entry_);
        return;
    }
    if (rc < 0 && rc != modbus::RESULT_NOT_FOR_US) serialRxSettle(entry_);
}

}  // namespace modbusd
