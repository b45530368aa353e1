// Requests a second of modbusd beside libmodbus's own server (modbusd_refserver)
// on every area of the register map, with 1 and 4 clients (libmodbus clients,
// one connection and thread each), measured in turns so that both see the
// same machine. Run it with `bench` beside it (it starts both servers in a
// sandbox):
//   modbusd_bench MODBUSD-PORT REFERENCE-PORT [seconds-per-turn] [turns] [MODBUSD-PID REFERENCE-PID]
// With the servers' process ids it also gives each one's CPU time per answer.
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: modbusd_bench MODBUSD-PORT REFERENCE-PORT [seconds-per-turn] [turns]"
                     " [MODBUSD-PID REFERENCE-PID]\n");
        return 2;
    }
    const int ports[2] = {std::atoi(argv[1]), std::atoi(argv[2])};
    const double seconds = argc > 3 ? std::atof(argv[3]) : 0.5;
    const int turns = argc > 4 ? std::atoi(argv[4]) : 10;
    const int pids[2] = {argc > 6 ? std::atoi(argv[5]) : 0, argc > 6 ? std::atoi(argv[6]) : 0};
    // MODBUSD_BENCH_CPUS="2,3,4,5": the client threads' CPUs.
    if (const char* cpus = std::getenv("MODBUSD_BENCH_CPUS"))
        for (const char* p = cpus; *p;) {
            gClientCpus.push_back(std::atoi(p));
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
    // The thermometer window shows device 1.
    if (modbus_t* ctx = connect(ports[0])) {
        modbus_write_register(ctx, 3584, 1);
        modbus_close(ctx);
        modbus_free(ctx);
    }
    std::printf("%-20s %7s %14s %16s %19s %11s %11s %10s\n", "block", "clients", "modbusd req/s", "libmodbus req/s",
                "ratio (quartiles)", "modbusd us", "libmodbus us", "CPU ratio");
    double worst = 1e9;
    bool failed = false;
    for (const Block& b : kBlocks) {
        for (int clients : {1, 4}) {
            long count[2] = {0, 0};
            double cpu[2] = {0, 0};
            std::vector<double> ratios;
            // Short turns, alternating which server goes first: a load that
            // comes and goes on the machine falls on both alike; the median
            // of the turns' ratios leaves out the turns it hit unevenly.
            for (int t = 0; t < turns; ++t) {
                long n[2] = {0, 0};
                for (int s = 0; s < 2; ++s) {
                    const int server = (t % 2 == 0) ? s : 1 - s;
                    const double before = cpuSeconds(pids[server]);
                    n[server] = turn(ports[server], b, clients, seconds);
                    cpu[server] += cpuSeconds(pids[server]) - before;
                    if (n[server] < 0) {
                        std::fprintf(stderr, "%s: %s failed a request\n", b.name,
                                     server == 0 ? "modbusd" : "libmodbus");
                        failed = true;
                    }
                }
                count[0] += n[0] > 0 ? n[0] : 0;
                count[1] += n[1] > 0 ? n[1] : 0;
                if (n[0] > 0 && n[1] > 0) ratios.push_back((double)n[0] / (double)n[1]);
            }
            std::sort(ratios.begin(), ratios.end());
            const double median = ratios.empty() ? 0 : ratios[ratios.size() / 2];
            const double low = ratios.empty() ? 0 : ratios[ratios.size() / 4];
            const double high = ratios.empty() ? 0 : ratios[ratios.size() * 3 / 4];
            if (median < worst) worst = median;
            const double total = seconds * turns;
            // The servers' own CPU time for each answer: what the machine's
            // load changes least.
            double us[2];
            for (int i = 0; i < 2; ++i) us[i] = count[i] > 0 ? 1e6 * cpu[i] / (double)count[i] : 0;
            std::printf("%-20s %7d %14.0f %16.0f %6.2fx (%.2f-%.2f) %11.1f %11.1f %9.2fx\n", b.name, clients,
                        count[0] / total, count[1] / total, median, low, high, us[0], us[1],
                        us[0] > 0 ? us[1] / us[0] : 0);
            std::fflush(stdout);
        }
    }
    std::printf("lowest median ratio %.2fx\n", worst);
    return failed ? 1 : 0;
}
