// factory-selftest: the production line's run on one controller, once per
// stage. Runs the stage's self-test, prints the results and then, by stage
// and outcome, switches the test stand off, reports to the production
// server, stores the MAC addresses and serial number it assigns, resets the
// settings and has labels printed. Marker files carry the production state
// from one stage to the next.
//
//   factory-selftest model=M1 stage=first|second|third board=main|daughter|cross
//                    operator=N wait=H gen2v3=true
#include <cstdio>

#include "factory.h"

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return factorySelftestMain(argc, argv);
}
