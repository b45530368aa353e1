// The door monitor's replies from the door-state cache: state texts, card
// types, signed time stamps, name before num, a count beyond the array.
#include <gtest/gtest.h>

#include <cstring>

#include "handlers/handlers.h"
#include "ipc/clients.h"

namespace {

// Sends a GET with the given raw query to the door monitor handler as "admin", stores the reply
// status through the pointer and returns the body.
std::string monitor(const std::string& query, int* status)
{
    web::Request r;
    r.method = "GET";
    r.rawQuery = query;
    web::Response w;
    handlers::handleAcsDoorMonGet(w, r, "admin");
    *status = w.status;
    return w.body;
}

// The two doors differ in every field, so each value in the reply can be traced to its source. The
// front door's card time stamp of -5 shows that time stamps are written signed.
AcsDoorStates twoDoors()
{
    AcsDoorStates s{};
    s.doorNum = 2;
    std::strcpy(s.doors[0].name, "front");
    s.doors[0].sensor = 0;
    s.doors[0].lock = 4;
    s.doors[0].lastSwipedCard = 513;
    s.doors[0].lastSwipedCardType = 9;
    s.doors[0].lastSwipedCardTimestamp = -5;
    s.doors[0].dataTimestamp = 1700000000;
    std::strcpy(s.doors[1].name, "back");
    s.doors[1].sensor = 2;
    s.doors[1].lock = 1;
    s.doors[1].status = static_cast<PduStatus_t>(2);
    s.doors[1].broken = true;
    s.doors[1].lastSwipedCardType = 4;
    s.doors[1].lastSwipedCardSuccess = true;
    s.doors[1].lastUnlockTimestamp = 1700000001;
    return s;
}

TEST(AcsDoorMonitor, RepliesFromTheCache)
{
    // An all-zero state has doorNum 0, which gives an empty doors array rather than an error.
    clients::acsDoorStatesCacheStore(AcsDoorStates{});
    int status = 0;
    EXPECT_EQ(monitor("", &status), "{\"doors\":[]}");
    clients::acsDoorStatesCacheStore(twoDoors());
    const std::string front =
        "{\"name\":\"front\",\"sensor_state\":\"absent\",\"lock_state\":\"absent\",\"status\":0,\"broken\":false,"
        "\"lastSwipedCard\":{\"id\":513,\"cardType\":\"mifare_classic\",\"success\":false,\"timestamp\":-5},"
        "\"lastUnlockTimestamp\":0,\"dataTimestamp\":1700000000}";
    const std::string back =
        "{\"name\":\"back\",\"sensor_state\":\"opened\",\"lock_state\":\"unlocked\",\"status\":2,\"broken\":true,"
        "\"lastSwipedCard\":{\"id\":0,\"cardType\":\"hid_prox\",\"success\":true,\"timestamp\":0},"
        "\"lastUnlockTimestamp\":1700000001,\"dataTimestamp\":0}";
    EXPECT_EQ(monitor("", &status), "{\"doors\":[" + front + "," + back + "]}");
    // A name takes precedence over num in either order. num is 1-based, so num=2 selects the back
    // door, while 0, 3 and non-numeric values are refused.
    struct Case {
        const char* query;
        int status;
        std::string body;
    } cases[] = {
        {"num=2", 200, back},
        {"name=back&num=1", 200, back},  // the name wins
        {"num=1&name=back", 200, back},
        {"name=nope", 404, "Door with this name is not found\n"},
        {"num=0", 400, "Invalid door index\n"},
        {"num=3", 400, "Invalid door index\n"},
        {"num=x", 400, "Invalid door index\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor(c.query, &status), c.body) << c.query;
        EXPECT_EQ(status, c.status) << c.query;
    }
}

TEST(AcsDoorMonitor, ACountBeyondTheArrayIsCut)
{
    AcsDoorStates s = twoDoors();
    // The store clamps the count to kAcsMaxDoors. num=21 is refused and num=20 is accepted, so the
    // clamped count is 20. Door 20 is zero-filled, so only the start of its reply is compared.
    s.doorNum = 200;
    clients::acsDoorStatesCacheStore(s);
    EXPECT_EQ(clients::acsDoorStatesGetCached().doorNum, kAcsMaxDoors);
    int status = 0;
    EXPECT_EQ(monitor("num=21", &status), "Invalid door index\n");
    EXPECT_EQ(monitor("num=20", &status).substr(0, 9), "{\"name\":\"");
}

}  // namespace
