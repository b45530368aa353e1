// The production server's client: one TCP connection at a time, each message
// the unformatted JSON text of one object, without framing.
//
// The server is outside the controller and unauthenticated, so its answers
// are read with a deadline (a silent server cannot hang a stage), until one
// whole JSON object is in (a TCP-split answer still works), never more than
// the caller's buffer; and what the answers carry is checked before anything
// is stored from them (vaReportAnswerParse).
#pragma once

#include <cstddef>
#include <cstdint>

struct SelftestSlot;

// "/home/system/settings/va-server.json": {"server_ip": "a.b.c.d", "server_port": n}
#define VA_SERVER_SETTINGS_PATH "/home/system/settings/va-server.json"
// The factory network's server, used when the settings name none or theirs
// does not answer. The LAN #2 test pings the same address.
#define VA_SERVER_DEFAULT_ADDRESS "192.168.1.100"
constexpr int kVaServerDefaultPort = 3006;
// Label and time answers are read into a buffer of this size (plus the end).
constexpr size_t kVaAnswerMax = 512;
constexpr int kVaDefaultPrecisionPpm = 20;
// How long a connect and an answer may take.
constexpr int kVaConnectTimeoutMs = 5000;
constexpr int kVaReceiveTimeoutMs = 10000;

// Each 0 on success, -1 on failure unless said otherwise.
int vaServerConnect();
int vaServerDisconnect();
// The test report of a run (slots: the run's 25 slots); 0 without sending
// when slots is null.
int vaClientSendTestsResults(const char* model, const SelftestSlot* slots, int operatorNumber);
// Reads one answer object into buffer (at most size bytes, not terminated
// beyond what arrived: the caller zeroes it and keeps one byte spare).
int vaServerGetAnswer(char* buffer, size_t size);
int vaClientPrintErrorLabel(const SelftestSlot* slots, int operatorNumber);
int vaClientPrintDateLabel();
int vaClientPrintProductLabel(const char* model, const char* mac, int serial, int operatorNumber);
// The server's time in milliseconds since 1970, or -1; precision (when given)
// gets "precision_ppm", 20 when absent or not a number.
int64_t vaClientGetTime(int32_t* precision);

// Low level.
int server_connect(const char* address, int port);
int server_disconnect();
int server_send_data(const void* data, size_t length);
// Receives until one whole JSON object is in, the peer closes, size bytes
// arrived or the receive deadline passed. 0 when an object is complete or
// the bytes cannot start one (the caller's parse judges them); -1 when not
// connected, nothing usable arrived in time, or on an error.
int server_receive_data(char* buffer, size_t size);

// The answer deadline (tests shorten it); a value <= 0 restores the default.
void vaServerReceiveTimeoutSet(int ms);

// Reading a stream of bytes that should hold one JSON object: it is complete
// when the braces that opened it close again (braces inside strings do not
// count).
class VaObjectScanner {
public:
    enum class State { More, Complete, NotObject };
    // Takes the next byte; the state after it.
    State feed(char c);
    State state() const { return state_; }

private:
    State state_ = State::More;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

// The answer to the test report, checked.
struct VaReportAnswer {
    char mac[18];
    char mac2[18];  // "" when the answer names no second address
    int32_t serial;
};
enum class VaAnswerCheck { Ok, NotJson, Wrong };
// NotJson when text is not JSON; Wrong unless "success" is true, "mac" (and
// "mac2" when it is a string) six colon-separated hexadecimal pairs and
// "serial" a whole number 1..2^31-1.
VaAnswerCheck vaReportAnswerParse(const char* text, VaReportAnswer* answer);
// The time answer: 0 with the time and precision, -1 when text is not JSON or
// has no usable "time_ms".
int vaTimeAnswerParse(const char* text, int64_t* timeMs, int32_t* precision);
// Whether text is a MAC address as "aa:bb:cc:dd:ee:ff" (either case).
bool vaMacAddressValid(const char* text);
