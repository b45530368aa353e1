/*
 * Simulates a test rig that sits on the board's serial lines as a byte-stream peer. wire attaches
 * it to its home line and, when different, a link line; fromBoard collects 9-byte frames after a
 * three-byte preamble, checks their checksum and answers with an ack, a nak or a data frame, and
 * forwards the bytes across the link while the link bit of the load is set. The set command stores
 * input bits, analog feeds and load bits. boardValue turns them into the board's gpio, adc and acp
 * readings, and they drive two current limiters that supplyOn and lineSet trip and reset. Named
 * faults in faults_ bend these paths, and mu_ guards the mutable state.
 */
#include "rig.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace pdusim {

namespace {

constexpr uint8_t kPreamble[3] = {0xAA, 0x55, 0x5A};
// Layout: preamble at bytes 0-2, frame type at 3, four data bytes at 4-7, checksum at 8.
constexpr int kFrameBytes = 9;
constexpr uint8_t kAck = 0x0F;
constexpr uint8_t kNak = 0xF0;
constexpr uint8_t kCommand = 1;
constexpr uint8_t kData = 0;
// Command values, read from the first data byte of a command frame.
constexpr uint8_t kSet = 2;
constexpr uint8_t kGetInput = 3;
// A frame cut off for this long starts over with the next preamble.
constexpr double kFrameStale = 0.5;

// Bits of load_: loadMa adds the current of each load bit that is set, and kLoadLink joins the two
// lines.
constexpr uint8_t kLoadLink = 0x02;
constexpr uint8_t kLoadSns85 = 0x08;
constexpr uint8_t kLoadSns30 = 0x10;
constexpr uint8_t kLoadOut850 = 0x20;
constexpr uint8_t kLoadOut300 = 0x40;

// Index i pairs kDin[i] with kDout[i] and kAin[i], and each is driven by bit i of din_ or ain_.
constexpr int kDin[2] = {192, 193};
constexpr int kDout[2] = {195, 194};
constexpr const char* kAin[2] = {"adc.5", "adc.7"};
// A fed input reads lround(10 * 75) = "750"; an unfed one reads "0".
constexpr double kAinFedMa = 10.0;
constexpr double kShuntOhms = 75.0;
// Detector keys run from acp.0 to acp.5.
constexpr int kDetectorInputs = 6;

// Relays the rig reads and their bits in the data frame.
constexpr struct {
    const char* key;
    int bit;
} kRelays[] = {{"relay.sig", 0}, {"relay.1", 2}, {"relay.2", 3}};

// The only fault names that fault accepts.
const char* const kFaults[] = {"rig-silent",       "bad-checksum", "din2", "dout",     "ain1",
                               "no-trip",          "no-reset",     "loop", "detector", "supply-never-on",
                               "supply-never-off", "double-answer"};

// Sum of the four data bytes modulo 256; for data {2, 1, 0, 0x18} it gives 0x1B.
uint8_t sum(const uint8_t* data) { return uint8_t(data[0] + data[1] + data[2] + data[3]); }

std::string gpioKey(int line) { return "gpio." + std::to_string(line); }

}  // namespace

const std::set<std::string>& RigModel::faultNames()
{
    static const std::set<std::string> names(std::begin(kFaults), std::end(kFaults));
    return names;
}

// Must run before any traffic: until then store_ and stand_ are null, which switchOn and
// boardValue check for. A null line is skipped.
void RigModel::wire(Sim& sim)
{
    homeLine_ = sim.line(home_);
    linkLine_ = link_ != home_ ? sim.line(link_) : nullptr;
    store_ = &sim.board;
    stand_ = sim.stand;
    for (Line* l : {homeLine_, linkLine_})
        if (l) l->peers.push_back(sim.rig);
}

bool RigModel::switchOn(int gpio) const
{
    std::string v;
    return store_ && store_->get(gpioKey(gpio), v) && v == "1";
}

// Supply 0 is the sensor side, any other the output side; load_ 0x60 gives 850 + 300 = 1150 mA on
// the output side.
int RigModel::loadMa(int supply) const
{
    if (supply == 0) return (load_ & kLoadSns85 ? 85 : 0) + (load_ & kLoadSns30 ? 30 : 0);
    return (load_ & kLoadOut850 ? 850 : 0) + (load_ & kLoadOut300 ? 300 : 0);
}

// Caller holds mu_. A trip latches here; only a rising edge in lineSet clears it.
void RigModel::checkTrips()
{
    if (has("no-trip")) return;
    for (int i = 0; i < 2; ++i) {
        Limiter& l = limiters_[size_t(i)];
        if (switchOn(l.gpio) && loadMa(i) > l.thresholdMa) l.tripped = true;
    }
}

// Both supply faults answer before any trip check runs.
bool RigModel::supplyOn(int gpio, bool switchedOn)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (has("supply-never-on")) return false;
    if (has("supply-never-off")) return true;
    checkTrips();
    for (const Limiter& l : limiters_)
        if (l.gpio == gpio) return switchedOn && !l.tripped;
    return switchedOn;
}

void RigModel::lineSet(const std::string& key, const std::optional<std::string>& before, const std::string& value)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < 2; ++i) {
        Limiter& l = limiters_[size_t(i)];
        if (key != gpioKey(l.gpio)) continue;
        // Only a rising edge with the load off resets the limiter.
        const bool rising = value == "1" && (!before || *before != "1");
        // The load must be at or under the threshold right now, so the checkTrips that follows
        // cannot trip it again at once.
        if (rising && l.tripped && loadMa(i) <= l.thresholdMa && !has("no-reset")) l.tripped = false;
    }
    checkTrips();
}

// Lock order is mu_ and then stand_->mu; keys the rig does not model give nullopt.
std::optional<std::string> RigModel::boardValue(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < 2; ++i) {
        if (key == gpioKey(kDin[i])) {
            // Parses as (din_ >> i) & 1.
            bool driven = (din_ >> i & 1) && !(i == 1 && has("din2"));
            // An output at 0 pulls its input's loop: the input reads 1.
            std::string dir, level, byHand;
            bool loop = !has("dout") && store_ && store_->get(gpioKey(kDout[i]) + ".dir", dir) && dir == "out" &&
                store_->get(gpioKey(kDout[i]), level) && level == "0";
            // A level set by hand is something else driving the input.
            bool set = store_ && store_->get(gpioKey(kDin[i]), byHand) && byHand == "1";
            // Any of the three sources makes the input read 1.
            return (driven || loop || set) ? "1" : "0";
        }
        if (key == kAin[i]) {
            bool fed = (ain_ >> i & 1) && !(i == 0 && has("ain1"));
            return std::to_string(std::lround((fed ? kAinFedMa : 0.0) * kShuntOhms));
        }
    }
    // Only exact keys "acp.N" with N from 0 to 5, and only when a stand is wired.
    if (stand_ && key.rfind("acp.", 0) == 0 && key.size() == 5 && key[4] >= '0' && key[4] < '0' + kDetectorInputs) {
        if (has("detector")) return "0";
        std::lock_guard<std::mutex> l(stand_->mu);
        return std::to_string(stand_->relays[size_t(key[4] - '0')] ? 1 : 0);
    }
    return std::nullopt;
}

// One whole frame (caller holds mu_).
LinePeer::Taken RigModel::frame(const uint8_t* f)
{
    Taken t;
    t.note = "rig";
    ++frames_;
    const uint8_t* data = f + 4;
    // A bad checksum is still counted in frames_, but it gets only a nak and its data are ignored.
    if (f[8] != sum(data)) {
        t.answer = {kNak};
        t.note = "rig bad-checksum";
        return t;
    }
    t.answer = {kAck};
    // Frames other than commands are acked and otherwise ignored, as are unknown command bytes.
    if (f[3] != kCommand) return t;
    // Set replaces din_, ain_ and load_ together, so a new load can trip a limiter at once.
    if (data[0] == kSet) {
        din_ = data[1];
        ain_ = data[2];
        load_ = data[3];
        checkTrips();
        t.note = "rig set";
    } else if (data[0] == kGetInput) {
        uint8_t reply[4] = {0, 0, 0, 0};
        for (const auto& r : kRelays) {
            std::string v;
            // Relay bits go into reply[1]; with relay.sig and relay.2 on it is 0x09.
            if (store_ && store_->get(r.key, v) && v == "1") reply[1] = uint8_t(reply[1] | 1 << r.bit);
        }
        uint8_t check = sum(reply);
        if (has("bad-checksum")) check = uint8_t(check + 1);
        // The answer is the ack followed by a full 9-byte data frame, 10 bytes in all.
        t.answer.insert(t.answer.end(), std::begin(kPreamble), std::end(kPreamble));
        t.answer.push_back(kData);
        t.answer.insert(t.answer.end(), reply, reply + 4);
        t.answer.push_back(check);
        t.note = "rig get-input";
    }
    return t;
}

// Home bytes go to the link line and link bytes to home; they are dropped when the target or its
// toBoard is missing.
void RigModel::forward(Line& from, const Bytes& bytes)
{
    Line* to = &from == homeLine_ ? linkLine_ : homeLine_;
    if (to && to->toBoard) to->toBoard(bytes);
}

std::optional<LinePeer::Taken> RigModel::fromBoard(Line& line, const Bytes& bytes, const SideFormat& side, double now)
{
    const bool home = &line == homeLine_;
    bool linked = false;
    bool heard = false;
    Taken out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The link needs load bit 0x02, no loop fault, and a link line separate from home.
        linked = (load_ & kLoadLink) && !has("loop") && linkLine_;
        // The link line reaches the rig only through the link.
        if (!home && !linked) return std::nullopt;
        // Parity enable cannot be read on the pty, so only the odd flag is checked.
        heard = side.baud == kBaud && side.stopBits == 1 && !side.odd && !has("rig-silent");
        if (heard) {
            Receiver& r = rx_[home ? 0 : 1];
            // A partial frame left longer than kFrameStale is dropped before new bytes are read.
            if (r.have > 0 && now - r.last > kFrameStale) r.have = 0;
            r.last = now;
            for (uint8_t b : bytes) {
                // Hunting the preamble: a stray AA starts it again.
                if (r.have < 3) {
                    if (b == kPreamble[r.have])
                        r.bytes[r.have++] = b;
                    else
                        r.have = b == kPreamble[0] ? (r.bytes[0] = b, 1) : 0;
                    continue;
                }
                r.bytes[r.have++] = b;
                if (r.have < kFrameBytes) continue;
                // have is cleared before the frame is handled, so the next byte hunts for a
                // preamble again. Several frames in one read concatenate their answers, and the
                // note is the last frame's.
                r.have = 0;
                Taken t = frame(r.bytes);
                out.note = t.note;
                // Answered twice, the board finds what a frame sent again after
                // a late answer leaves on the line: one answer too many.
                for (int copy = has("double-answer") ? 2 : 1; copy > 0; --copy)
                    out.answer.insert(out.answer.end(), t.answer.begin(), t.answer.end());
            }
        }
        // Bytes that are heard but finish no frame are still taken with an empty answer, so the
        // port logs them as the rig's and does not pass them to the line's bus.
        if (out.note.empty()) out.note = "rig";
        if (linked) out.note += " link";
    }
    // The link is a wire: the other line hears what this one sent.
    if (linked) forward(line, bytes);
    // Another speed is not the rig's: the line's devices (the stand) hear it.
    if (!heard) return std::nullopt;
    // Returned even when the answer is empty.
    return out;
}

std::string RigModel::fault(const std::string& name, bool on)
{
    // Checked before taking the lock; the answer is "" on success or the error text.
    if (!faultNames().count(name)) return "unknown fault " + name;
    std::lock_guard<std::mutex> lock(mu_);
    if (on)
        faults_.insert(name);
    else
        faults_.erase(name);
    return "";
}

// Leaves frames_ as it is. load_ becomes 0x01, a bit that neither loadMa nor the link reads.
void RigModel::reset()
{
    std::lock_guard<std::mutex> lock(mu_);
    faults_.clear();
    din_ = ain_ = 0;
    load_ = 0x01;
    for (Limiter& l : limiters_) l.tripped = false;
    for (Receiver& r : rx_) r.have = 0;
}

std::string RigModel::faults() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& f : faults_) out += (out.empty() ? "" : " ") + f;
    return out;
}

// Faults are listed comma-separated, or "-" when there are none.
std::string RigModel::info()
{
    std::lock_guard<std::mutex> lock(mu_);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "din=%u ain=%u load=0x%02X link=%d sns_load=%d out_load=%d sns_tripped=%d out_tripped=%d frames=%llu",
                  unsigned(din_), unsigned(ain_), unsigned(load_), (load_ & kLoadLink) && !has("loop") ? 1 : 0,
                  loadMa(0), loadMa(1), limiters_[0].tripped ? 1 : 0, limiters_[1].tripped ? 1 : 0,
                  static_cast<unsigned long long>(frames_));
    std::string out = buf;
    out += " faults=";
    std::string list;
    for (const auto& f : faults_) list += (list.empty() ? "" : ",") + f;
    return out + (list.empty() ? "-" : list);
}

// Both helpers do nothing when the scenario has no rig; rigFault says so in its answer.
std::string rigFault(Sim& sim, const std::string& name, bool on)
{
    if (!sim.rig) return "no rig in this scenario";
    return sim.rig->fault(name, on);
}

void rigClearFaults(Sim& sim)
{
    if (sim.rig) sim.rig->reset();
}

}  // namespace pdusim
