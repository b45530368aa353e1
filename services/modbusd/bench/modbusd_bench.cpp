// Requests a second of modbusd beside libmodbus's own server (modbusd_refserver)
// on every area of the register map, with 1 and 4 clients (libmodbus clients,
// one connection and thread each), measured in turns so that all servers see
// the same machine. Run it with `bench` beside it (it starts the servers in a
// sandbox):
//   modbusd_bench SECONDS-PER-TURN TURNS NAME:PORT[:PID]... REFERENCE:PORT[:PID]
// The last server is the reference: each other one's requests a second are
// given as ratios to it. With a server's process id its CPU time per answer,
// and its CPU and memory while idle, are given too.
#include <modbus/modbus.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Block {
    const char* name;
    int function;
    int address;
    int count;
};

// Each area at its full size (125 registers at most per request).
constexpr Block kBlocks[] = {
    {"coils (own unit)", 1, 0, 12}, {"discrete inputs", 2, 1024, 2},    {"outlets", 4, 0, 125},
    {"analog inputs", 4, 1536, 2},  {"metering", 4, 2048, 58},          {"information", 3, 1792, 9},
    {"on-board input", 3, 2560, 3}, {"thermometer window", 3, 3584, 7},
};

// User and system CPU time of a process so far (0 without one).
double cpuSeconds(int pid)
{
    if (pid <= 0) return 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[1024] = {};
    const size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // Fields after the command's closing parenthesis: state is the third
    // field, user and system time the 14th and 15th.
    const char* p = std::strrchr(line, ')');
    unsigned long user = 0, system = 0;
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return 0;
    return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

bool request(modbus_t* ctx, const Block& b)
{
    uint8_t bits[2000];
    uint16_t regs[125];
    switch (b.function) {
    case 1: return modbus_read_bits(ctx, b.address, b.count, bits) == b.count;
    case 2: return modbus_read_input_bits(ctx, b.address, b.count, bits) == b.count;
    case 3: return modbus_read_registers(ctx, b.address, b.count, regs) == b.count;
    default: return modbus_read_input_registers(ctx, b.address, b.count, regs) == b.count;
    }
}

modbus_t* connect(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) return nullptr;
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

// CPUs the client threads run on (none: anywhere); the same for both
// servers, so that neither gets a better placement.
std::vector<int> gClientCpus;

void pin(std::thread& t, int k)
{
    if (gClientCpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(gClientCpus[(size_t)k % gClientCpus.size()], &set);
    pthread_setaffinity_np(t.native_handle(), sizeof set, &set);
}

// Answered requests in `seconds` with `clients` connections; -1 on a failure.
long turn(int port, const Block& b, int clients, double seconds)
{
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    std::vector<modbus_t*> ctxs;
    for (int c = 0; c < clients; ++c) {
        modbus_t* ctx = connect(port);
        if (ctx == nullptr) failed = true;
        ctxs.push_back(ctx);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (modbus_t* ctx : ctxs) {
        if (ctx == nullptr) continue;
        threads.emplace_back([&, ctx] {
            long n = 0;
            while (std::chrono::steady_clock::now() < end) {
                if (!request(ctx, b)) {
                    failed = true;
                    break;
                }
                ++n;
            }
            total += n;
        });
        pin(threads.back(), (int)threads.size() - 1);
    }
    for (std::thread& t : threads) t.join();
    for (modbus_t* ctx : ctxs) {
        if (ctx == nullptr) continue;
        modbus_close(ctx);
        modbus_free(ctx);
    }
    return failed ? -1 : total.load();
}

// Resident memory of a process in KiB (0 without one).
long rssKiB(int pid)
{
    if (pid <= 0) return 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

struct Server {
    std::string name;
    int port = 0;
    int pid = 0;
};

// NAME:PORT[:PID]
bool parseServer(const char* text, Server* s)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon == text) return false;
    s->name.assign(text, (size_t)(colon - text));
    char* end = nullptr;
    s->port = (int)std::strtol(colon + 1, &end, 10);
    if (s->port <= 0 || (*end != '\0' && *end != ':')) return false;
    s->pid = *end == ':' ? std::atoi(end + 1) : 0;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Server> servers(argc > 3 ? (size_t)(argc - 3) : 0);
    bool usage = argc < 5;
    for (size_t i = 0; i < servers.size() && !usage; ++i) usage = !parseServer(argv[3 + i], &servers[i]);
    if (usage) {
        std::fprintf(stderr, "usage: modbusd_bench SECONDS-PER-TURN TURNS NAME:PORT[:PID]... REFERENCE:PORT[:PID]\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const int turns = std::atoi(argv[2]);
    const size_t n = servers.size();
    const size_t ref = n - 1;
    // MODBUSD_BENCH_CPUS="2,3,4,5": the client threads' CPUs.
    if (const char* cpus = std::getenv("MODBUSD_BENCH_CPUS"))
        for (const char* p = cpus; *p;) {
            gClientCpus.push_back(std::atoi(p));
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
    // Idle: what each server costs with its clients gone.
    {
        constexpr double kIdleSeconds = 5.0;
        std::vector<double> before(n);
        for (size_t i = 0; i < n; ++i) before[i] = cpuSeconds(servers[i].pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
        for (size_t i = 0; i < n; ++i)
            if (servers[i].pid > 0)
                std::printf("idle %-10s CPU %.2f%% over %.0f s, RSS %ld KiB\n", servers[i].name.c_str(),
                            100.0 * (cpuSeconds(servers[i].pid) - before[i]) / kIdleSeconds, kIdleSeconds,
                            rssKiB(servers[i].pid));
    }
    // The thermometer window shows device 1 (on every server but the reference).
    for (size_t i = 0; i < ref; ++i)
        if (modbus_t* ctx = connect(servers[i].port)) {
            modbus_write_register(ctx, 3584, 1);
            modbus_close(ctx);
            modbus_free(ctx);
        }
    std::printf("%-20s %7s %-10s %9s %22s %11s\n", "block", "clients", "server", "req/s",
                ("ratio to " + servers[ref].name).c_str(), "us/answer");
    std::vector<double> worst(n, 1e9);
    bool failed = false;
    for (const Block& b : kBlocks) {
        for (int clients : {1, 4}) {
            std::vector<long> count(n, 0);
            std::vector<double> cpu(n, 0);
            std::vector<std::vector<double>> ratios(n);
            // Short turns, each starting with the next server: a load that
            // comes and goes on the machine falls on all alike; the median
            // of the turns' ratios leaves out the turns it hit unevenly.
            for (int t = 0; t < turns; ++t) {
                std::vector<long> got(n, 0);
                for (size_t k = 0; k < n; ++k) {
                    const size_t s = (k + (size_t)t) % n;
                    const double before = cpuSeconds(servers[s].pid);
                    got[s] = turn(servers[s].port, b, clients, seconds);
                    cpu[s] += cpuSeconds(servers[s].pid) - before;
                    if (got[s] < 0) {
                        std::fprintf(stderr, "%s: %s failed a request\n", b.name, servers[s].name.c_str());
                        failed = true;
                    }
                    count[s] += got[s] > 0 ? got[s] : 0;
                }
                for (size_t s = 0; s < ref; ++s)
                    if (got[s] > 0 && got[ref] > 0) ratios[s].push_back((double)got[s] / (double)got[ref]);
            }
            const double total = seconds * turns;
            for (size_t s = 0; s < n; ++s) {
                // The server's own CPU time for each answer: what the
                // machine's load changes least.
                const double us = count[s] > 0 ? 1e6 * cpu[s] / (double)count[s] : 0;
                char ratio[40] = "";
                std::vector<double>& r = ratios[s];
                if (s != ref) {
                    std::sort(r.begin(), r.end());
                    const double median = r.empty() ? 0 : r[r.size() / 2];
                    if (median < worst[s]) worst[s] = median;
                    std::snprintf(ratio, sizeof ratio, "%.2fx (%.2f-%.2f)", median, r.empty() ? 0 : r[r.size() / 4],
                                  r.empty() ? 0 : r[r.size() * 3 / 4]);
                }
                std::printf("%-20s %7d %-10s %9.0f %22s %11.1f\n", s == 0 ? b.name : "", clients,
                            servers[s].name.c_str(), (double)count[s] / total, ratio, us);
            }
            std::fflush(stdout);
        }
    }
    for (size_t s = 0; s < ref; ++s)
        std::printf("%s: lowest median ratio to %s %.2fx\n", servers[s].name.c_str(), servers[ref].name.c_str(),
                    worst[s]);
    return failed ? 1 : 0;
}
