// A stand-in for the access-control service in extdevd's tests: serves the
// access-control channel of libcommon (pdu/acs_channel.h).
//
//   acs_peer RECORD DOORS
//
// Every password and card request is appended to RECORD as one line
// "password <reader> <text>" or "card <reader> <number> <type>", and every
// door-state request as "door-states". Door-state requests are answered from DOORS, a JSON file read at each request:
//   {"silent": false, "doors": [{"sensor": 2, "lock": 1, "broken": false}, ...]}
// While "silent" is true (or DOORS is missing) no answer is sent. Ends on SIGTERM.
#include <cjson/cJSON.h>
#include <signal.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "pdu/acs_channel.h"

namespace {

// Read by the door-state thread too: atomic, and lock-free for the handler.
std::atomic<bool> gStop{false};

void onSignal(int) { gStop = true; }

std::string readAll(const char* path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// False while the peer is told to stay silent.
bool doorStates(const char* path, AcsDoorStates* states)
{
    std::memset(states, 0, sizeof *states);
    cJSON* root = cJSON_Parse(readAll(path).c_str());
    if (root == nullptr) return false;
    bool answer = !cJSON_IsTrue(cJSON_GetObjectItem(root, "silent"));
    const cJSON* doors = cJSON_GetObjectItem(root, "doors");
    const cJSON* d;
    cJSON_ArrayForEach(d, doors)
    {
        if (states->doorNum >= kAcsMaxDoors) break;
        AcsDoorState& s = states->doors[states->doorNum++];
        const cJSON* v;
        if ((v = cJSON_GetObjectItem(d, "sensor")) && cJSON_IsNumber(v)) s.sensor = (uint32_t)v->valueint;
        if ((v = cJSON_GetObjectItem(d, "lock")) && cJSON_IsNumber(v)) s.lock = (uint32_t)v->valueint;
        s.broken = cJSON_IsTrue(cJSON_GetObjectItem(d, "broken"));
    }
    cJSON_Delete(root);
    return answer;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: acs_peer RECORD DOORS\n");
        return 2;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    if (pduAcsServerBegin() != 0) {
        std::fprintf(stderr, "acs_peer: cannot bind the channel\n");
        return 1;
    }
    std::thread mon([&] {
        while (!gStop) {
            AcsRequest q{};
            if (pduAcsServerReceiveMonRequest(&q, 100) != 0) continue;
            if (FILE* f = std::fopen(argv[1], "a")) {
                std::fputs("door-states\n", f);
                std::fclose(f);
            }
            AcsDoorStatesAnswer a{};
            a.type = ACS_REQUEST_DOOR_STATES;
            if (doorStates(argv[2], &a.states)) pduAcsServerSendResponse(&q, &a);
        }
    });
    while (!gStop) {
        AcsRequest q{};
        if (pduAcsServerReceive(&q, 100) != 0) continue;
        FILE* f = std::fopen(argv[1], "a");
        if (f == nullptr) continue;
        if (q.type == ACS_REQUEST_PASSWORD)
            std::fprintf(f, "password %d %.*s\n", q.reader, (int)sizeof q.password, q.password);
        else if (q.type == ACS_REQUEST_CARD)
            std::fprintf(f, "card %d %" PRIu64 " %u\n", q.reader, q.cardID, q.cardType);
        std::fclose(f);
    }
    mon.join();
    pduAcsServerEnd();
    return 0;
}
