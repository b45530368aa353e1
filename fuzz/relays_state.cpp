// The relay-state file "/home/system/state/relays.st" as relayd finds it at a
// start: restored into an own unit of two modeled modules (6 and 4 relays),
// saved (its text), and restored again. The second restore must give the relays the
// wanted states the first one gave them.
#include <array>
#include <vector>

#include "fake_bus.h"
#include "loads.h"
#include "modules.h"
#include "relayd_support.h"

namespace {

relayd::test::FakeBus gBus;

std::vector<uint8_t> wantedStates()
{
    std::vector<uint8_t> states;
    relayd::CpduRecord* u = relayd::cpduGet(0);
    for (uint32_t i = 0; i < u->moduleNum; ++i)
        for (int r = 0; r < relayd::moduleRelayCount(&u->modules[i]); ++r)
            states.push_back(relayd::moduleRelayItem(&u->modules[i], r)->wanted);
    return states;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzrelayd::setUp(&gBus);
    gBus.mdus[1] = relayd::test::FakeMdu{};
    relayd::test::FakeMdu four;
    four.family = 14;
    four.variant = 4;
    four.relays = 4;
    gBus.mdus[2] = four;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzrelayd::reset();
    relayd::CpduRecord* u = relayd::cpduAdd("PDU");
    u->modelSettings.flags = 0x01;
    u->baseAddress = 1;
    {
        std::lock_guard bus(relayd::ctx().busLock);
        relayd::cpduModulesSetup(u, true, nullptr, nullptr);
    }
    FUZZ_CHECK(fuzz::writeFile(PDU_RELAYS_STATE_PATH, data, size), "can't write the state file");
    relayd::relaysStateRestore();
    const std::vector<uint8_t> first = wantedStates();
    // The text relaysStateSave writes (written here without its sync of every disk).
    const std::string saved = relayd::relaysStateText();
    FUZZ_CHECK(fuzz::writeFile(PDU_RELAYS_STATE_PATH, saved.data(), saved.size()), "can't write the state file");
    for (uint32_t i = 0; i < u->moduleNum; ++i)
        for (int r = 0; r < relayd::moduleRelayCount(&u->modules[i]); ++r)
            relayd::moduleRelayItem(&u->modules[i], r)->wanted = 2;  // neither state: a restore must set each
    relayd::relaysStateRestore();
    FUZZ_CHECK(wantedStates() == first, "restore -> save -> restore differs; saved: %s", saved.c_str());
    relayd::cpdusRemoveFrom(0);
    return 0;
}
