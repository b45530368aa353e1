// pdusim: the simulated board. Runs the scenario's serial lines with their
// devices behind pseudo-terminals linked at the board's device paths, holds the
// board store, and answers the control socket until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "camera.h"
#include "control.h"
#include "port.h"
#include "scenario.h"

using namespace pdusim;

namespace {

void usage(FILE* f)
{
    std::fprintf(f,
                 "usage: pdusim [options]\n"
                 "  -s, --scenario FILE   scenario to run (default: %s)\n"
                 "  --socket PATH         control socket (default: /run/pdusim.sock)\n"
                 "  --dev-root DIR        put the device links under DIR instead of /\n"
                 "  --pacing on|off       pace every line at its baud rate, whatever the scenario says\n"
                 "  --ready-fd N          write \"ready\\n\" to descriptor N once serving, then close it\n"
                 "  --replace-devices     replace real device nodes at the link paths\n"
                 "  --check               load the scenario, print what it holds and exit\n"
                 "  -h, --help\n",
                 PDUSIM_DEFAULT_SCENARIO);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string scenario = PDUSIM_DEFAULT_SCENARIO;
    std::string socketPath = "/run/pdusim.sock";
    std::string devRoot;
    int pacing = -1;
    int readyFd = -1;
    bool replace = false, check = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as this option's value; if there is none, the program exits
        // with status 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pdusim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-s" || a == "--scenario")
            scenario = next();
        else if (a == "--socket")
            socketPath = next();
        else if (a == "--dev-root")
            devRoot = next();
        else if (a == "--pacing") {
            std::string v = next();
            if (v != "on" && v != "off") {
                std::fprintf(stderr, "pdusim: --pacing is on or off\n");
                return 2;
            }
            pacing = v == "on";
        } else if (a == "--ready-fd")
            readyFd = std::atoi(next().c_str());
        else if (a == "--replace-devices")
            replace = true;
        else if (a == "--check")
            check = true;
        else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "pdusim: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    while (!devRoot.empty() && devRoot.back() == '/') devRoot.pop_back();

    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // With SIGPIPE ignored, a write to a closed peer fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Sim sim;
    std::string err;
    // The scenario is loaded before anything is opened, so a bad scenario leaves no links or
    // sockets behind.
    if (!loadScenarioFile(scenario, sim, err)) {
        std::fprintf(stderr, "pdusim: %s\n", err.c_str());
        return 1;
    }
    if (pacing >= 0)
        for (auto& l : sim.lines) l->pacing = pacing == 1;
    // This only prints the loaded lines, devices and board contents through runCommand. It opens
    // no ports and no control socket.
    if (check) {
        std::printf("%s\n", runCommand(sim, "lines").c_str());
        std::printf("%s\n", runCommand(sim, "devices").c_str());
        std::printf("%s\n", runCommand(sim, "board list").c_str());
        return 0;
    }

    // A second pdusim must not take the first one's device links.
    if (ControlServer::inUse(socketPath)) {
        std::fprintf(stderr, "pdusim: another pdusim answers at %s\n", socketPath.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<LinePort>> ports;
    // Every port is opened before any is started. A failed open therefore returns while no port
    // thread is running.
    for (auto& l : sim.lines) {
        auto p = std::make_unique<LinePort>(sim, *l);
        if (!p->open(devRoot, replace, err)) {
            std::fprintf(stderr, "pdusim: line %d: %s\n", l->cfg.number, err.c_str());
            return 1;  // the ports made so far remove their links on the way out
        }
        ports.push_back(std::move(p));
    }
    for (auto& p : ports) p->start();
    if (!sim.panel.open(devRoot, replace, err)) {
        std::fprintf(stderr, "pdusim: panel: %s\n", err.c_str());
        return 1;
    }

    // A partial bench start is undone with stopBench before exiting. The camera start below is
    // handled the same way.
    if (!startBench(sim, devRoot, err)) {
        std::fprintf(stderr, "pdusim: bench: %s\n", err.c_str());
        stopBench(sim);
        return 1;
    }

    if (!startCameras(sim, devRoot, err)) {
        std::fprintf(stderr, "pdusim: %s\n", err.c_str());
        stopCameras(sim);
        return 1;
    }

    // The control socket starts only after all ports, panel, bench and cameras are up, so a client
    // never finds a half-built board.
    ControlServer control(sim);
    if (!control.start(socketPath, err)) {
        std::fprintf(stderr, "pdusim: %s\n", err.c_str());
        return 1;
    }

    for (auto& p : ports) {
        std::printf("pdusim: %s -> %s\n", p->linkPath().c_str(), p->ptsName().c_str());
        if (!p->farLinkPath().empty())
            std::printf("pdusim: %s -> %s (far end)\n", p->farLinkPath().c_str(), p->farPtsName().c_str());
    }
    std::printf("pdusim: ready, control socket %s\n", socketPath.c_str());
    std::fflush(stdout);
    // The result of the write is ignored. The descriptor is closed so a waiting reader also sees
    // end of file.
    if (readyFd >= 0) {
        [[maybe_unused]] ssize_t r = ::write(readyFd, "ready\n", 6);
        ::close(readyFd);
    }

    int sig = 0;
    // The main thread blocks here until SIGINT or SIGTERM arrives. This works because those
    // signals are blocked in every thread.
    sigwait(&sigs, &sig);
    // Teardown runs roughly in reverse of startup, with control first so that no command runs
    // against devices being stopped.
    control.stop();
    stopCameras(sim);
    stopBench(sim);
    for (auto& p : ports) p->stop();
    ports.clear();  // removes the links
    sim.panel.close();
    std::printf("pdusim: stopped by signal %d\n", sig);
    return 0;
}
