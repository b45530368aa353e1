// Benchmark of the Modbus server and the SNMP agent module (a program, not a
// test). Run it inside the sandbox with a network namespace:
//
//   sim/sandbox --net -- build/bin/snmp_modbus_bench [seconds]
//
// Modbus TCP: transactions per second of 4 libmodbus clients, each reading
// 10 holding registers in a loop, against modbusd (a device window: the
// thermostat's 4609-4618, which looks up the selected device in the devices
// settings and the report on every read) and against libmodbus's own TCP
// server holding 10 registers.
// SNMP: time per varbind walking the module's subtree (fixture reports and
// devices settings that fill every table) and snmpd's own MIB-II on the same daemon, with
// GETNEXT and with GETBULK (25 repetitions); and the length of the module's
// one-second tick (from the daemon's pduTick debug lines).
#include <modbus.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Four client threads run at once in modbusRate; the same number is the listen backlog of the
// reference server.
constexpr int kClients = 4;
constexpr int kRegisters = 10;
// Must equal modbusTCPPort in the modbus_tcp.json that main writes, since that file sets the port
// modbusd serves on.
constexpr int kModbusdPort = 1502;
constexpr int kReferencePort = 1503;
// Both the address snmpd is told to listen on and the peer every walk opens.
constexpr const char* kAgent = "udp:127.0.0.1:1161";

// Falls back to "build" relative to the current directory when PDU_BUILD_DIR is unset.
std::string buildDir()
{
    const char* b = std::getenv("PDU_BUILD_DIR");
    return b ? b : "build";
}

// True only when the shell command exits with status 0; a failed system() call counts as failure
// too.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void writeFile(const std::string& path, const std::string& text)
{
    // The parent directory is made first because std::ofstream does not create directories; write
    // errors are not reported.
    run("mkdir -p $(dirname " + path + ")");
    std::ofstream(path) << text;
}

// A missing or unreadable file yields an empty string, so tickLengths then finds no ticks.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// In the child, stdout is appended to log and stderr duplicated onto it, env entries are added,
// and args[0] is looked up on PATH; exit code 127 marks a failed exec. The parent gets the child's
// pid, or -1 if fork failed.
pid_t spawn(const std::vector<std::string>& args, const std::string& log = "", const std::vector<std::string>& env = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        if (!log.empty()) {
            FILE* f = std::freopen(log.c_str(), "a", stdout);
            if (f) dup2(fileno(stdout), 2);
        }
        // putenv keeps the pointer it is given, so each entry is a strdup copy that outlives the
        // loop.
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        // execvp takes non-const pointers; the strings in args stay alive until exec replaces the
        // process.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid, int sig = SIGINT)
{
    // A pid of 0 or -1 would make kill signal a process group or every process, so a failed spawn
    // is skipped here.
    if (pid <= 0) return;
    kill(pid, sig);
    // Reaping right after the signal blocks until the process has exited, so the next step never
    // overlaps it.
    waitpid(pid, nullptr, 0);
}

// --- fixtures -----------------------------------------------------------

std::string relaysFixture()
{
    // Five units, each with 3 phases, 6 banks and 42 loads. Bank b sits in phase b / 2 at position
    // b % 2, and load k in phase k / 14 and bank (k / 7) % 2; load 20, for example, is phase 1,
    // bank 0. pTotal 8400 is three phases of 2800.
    std::ostringstream o;
    o << R"({"report":"relays","num":5,"pdu":[)";
    for (int u = 0; u < 5; ++u) {
        // The comma goes before every element but the first, so the JSON has no leading or
        // trailing separator.
        o << (u ? "," : "") << R"({"name":"Unit )" << u << R"(","bankNum":6,"phaseNum":3,"phases":[)";
        for (int p = 0; p < 3; ++p)
            o << (p ? "," : "") << R"({"name":"L)" << p + 1
              << R"(","measureIsValid":1,"voltage":230.5,"current":12.3,"power":2800,"energyIsValid":1,"activeEnergy":1234567})";
        o << R"(],"banks":[)";
        for (int b = 0; b < 6; ++b)
            o << (b ? "," : "") << R"({"phaseIdx":)" << b / 2 << R"(,"idxInPhase":)" << b % 2
              << R"(,"measureIsValid":1,"voltage":230.5,"current":6.1,"power":1400,"breakerState":1,"energyIsValid":1,"activeEnergy":600000})";
        o << R"(],"pTotal":8400,"energyIsValid":1,"totalActiveEnergy":3703701,"loads":[)";
        for (int k = 0; k < 42; ++k)
            o << (k ? "," : "") << R"({"name":"Outlet )" << k + 1 << R"(","isOn":1,"phaseIdx":)" << (k / 14)
              << R"(,"bankIdx":)" << (k / 7) % 2
              << R"(,"hasControl":1,"hasMeasure":1,"power":120.5,"current":0.55,"energyIsValid":1,"activeEnergy":50000})";
        o << "]}";
    }
    o << "]}";
    return o.str();
}

// Ten device kinds, five of each: every device table gets rows. Entry i has
// uri i + 1; the devices settings list the same devices in the same order.
constexpr int kKinds[] = {8, 8, 9, 0, 2, 3, 4, 7, 6, 10};  // two expander models, then by type

// Fifty devices, five per entry of kKinds: device i has kind i / 5, type kKinds[kind] and uri i +
// 1, matching the order writeDevicesSettings uses.
std::string extdevFixture()
{
    std::ostringstream o;
    o << R"({"report":"extdev","device":[)";
    for (int i = 0; i < 50; ++i) {
        const int kind = i / 5;
        const int type = kKinds[kind];
        o << (i ? "," : "") << R"({"name":"Dev )" << i << R"(","type":)" << type << R"(,"uri":)" << i + 1;
        // Kinds 0 and 1 both have type 8, so they are told apart by kind and written with model 0
        // or 1 and their own input lists.
        if (kind == 0) {
            o << R"(,"model":0,"dins":[)";
            for (int k = 0; k < 4; ++k) o << (k ? "," : "") << R"({"name":"In )" << k << R"(","state":7})";
            o << R"(],"ains":[)";
            for (int k = 0; k < 6; ++k) o << (k ? "," : "") << R"({"name":"Ain )" << k << R"(","value":4.5,"state":3})";
            o << "]";
        } else if (kind == 1) {
            o << R"(,"model":1,"dins":[)";
            for (int k = 0; k < 16; ++k) o << (k ? "," : "") << R"({"name":"In )" << k << R"(","state":8})";
            o << "]";
        } else if (type == 9) {
            o << R"(,"values":[)";
            for (int k = 0; k < 100; ++k) o << (k ? "," : "") << k * i;
            o << "]";
        } else if (type == 0) {
            o << R"(,"temperature":23.5)";
        } else if (type == 2) {
            // The model alternates with i % 2, the same value the settings template for this
            // device gets.
            o << R"(,"model":)" << i % 2 << R"(,"alarms":1,"temp0500":231,"returnAirTemp":245)";
        } else if (type == 3) {
            o << R"(,"t1":21.5,"t2":22.5,"thTemp":23.5,"thHumid":41.5,"extTemp":18.5,"intTemp":30.5,"relay1":true)";
        } else if (type == 4) {
            o << R"(,"lastSwipedCard":"12345","lastSwipedCardType":3,"lockStatus":1)";
        } else if (type == 7) {
            o << R"(,"activeLine":2,"a_voltage":229,"b_voltage":231,"output_current":3.5)";
        } else if (type == 6) {
            o << R"(,"floodDetected":true)";
        } else if (type == 10) {
            o << R"(,"door":{"enabled":true,"open":true},"internalNTC":{"enabled":true,"temp":24.5},)"
                 R"("sensors":[{"enabled":true,"sensorTemplate":2,"temp":21,"humid":44}])";
        }
        o << "}";
    }
    o << "]}";
    return o.str();
}

void writeDevicesSettings()
{
    std::ostringstream list;
    list << R"({"devices":[)";
    for (int i = 0; i < 50; ++i) {
        const int type = kKinds[i / 5];
        list << (i ? "," : "") << "\"Dev " << i << ";1;" << i + 1 << ";0;0;0;0;" << type << ";2\"";
        std::string templ = "{}";
        if (i / 5 == 0) templ = R"({"id":1,"model":0})";
        if (i / 5 == 1) templ = R"({"id":2,"model":1})";
        // Overrides the "{}" default; it cannot clash with the kind 0 and 1 templates, whose type
        // is 8.
        if (type == 2) templ = R"({"id":3,"model":)" + std::to_string(i % 2) + "}";
        writeFile("/home/system/settings/pdu/devices/" + std::to_string(i + 1) + ".json", templ);
    }
    list << "]}";
    writeFile("/home/system/settings/pdu/devices.json", list.str());
}

void placeFixtures()
{
    // pdufactory runs before any settings are written here, so the files below are written after
    // it.
    run(buildDir() + "/bin/pdufactory >/dev/null");
    writeDevicesSettings();
    writeFile(
        "/home/system/settings/pdu/inputs.json",
        R"({"ob":["Hit;1;0;0;0;0;0;0"],"din":["Door;1;0;0;0;0;0;0","Climate;1;0;1;0;0;0;7"],"ain":["Smoke;1;0;0;0;0;0;0","Flood;1;0;0;0;0;0;2"]})");
    writeFile("/home/system/settings/pdu/inputs/din/2.json",
              R"({"temp_warn_low":10,"temp_warn_high":30,"temp_alarm_low":5,"temp_alarm_high":35,"humid_warn_low":20,)"
              R"("humid_warn_high":70,"humid_alarm_low":10,"humid_alarm_high":80,"temp_hyst":1,"humid_hyst":2})");
    // One array of four reports: relays, extdev, inputs and guard.
    const std::string reports = "[" + relaysFixture() + "," + extdevFixture() +
        R"(,{"report":"inputs","dins":[{"name":"Door","uri":200,"type":0,"level":1},)"
        R"({"name":"Climate","uri":201,"type":7,"temperature":22.5,"humidity":41.0}],)"
        R"("ains":[{"name":"Smoke","uri":300,"value":4.1},{"name":"Flood","uri":301,"value":6.2}]},)"
        R"({"report":"guard","status":0}])";
    writeFile("/tmp/bench-reports.json", reports);
    // A failure is only logged; the benchmark goes on with whatever reports are in place.
    if (!run(buildDir() + "/bin/reportfixture write /tmp/bench-reports.json"))
        std::fprintf(stderr, "bench: the fixture reports were not written\n");
}

// --- Modbus -------------------------------------------------------------

double modbusRate(int port, double seconds)
{
    // Counts reads that return all kRegisters registers across all clients until the deadline. A
    // client that cannot connect adds nothing and sets failed.
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // port is captured by value, the counters and deadline by reference; all threads are
        // joined before those locals go away.
        clients.emplace_back([&, port] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            if (!ctx || modbus_connect(ctx) != 0) {
                failed = true;
                if (ctx) modbus_free(ctx);
                return;
            }
            modbus_set_slave(ctx, 1);
            // Writing 1 to 4608 selects thermostat 1 for the window read at 4609; the write's
            // result is not checked.
            if (port == kModbusdPort) modbus_write_register(ctx, 4608, 1);  // the window: thermostat 1
            uint16_t regs[kRegisters];
            // The reference server's mapping starts at address 0, modbusd's window at 4609.
            const int first = port == kModbusdPort ? 4609 : 0;
            while (Clock::now() < until) {
                if (modbus_read_registers(ctx, first, kRegisters, regs) == kRegisters)
                    ++done;
                else
                    failed = true;
            }
            modbus_close(ctx);
            modbus_free(ctx);
        });
    }
    for (auto& t : clients) t.join();
    if (failed) std::fprintf(stderr, "bench: some Modbus reads on port %d failed\n", port);
    // Divides by the requested time, not the measured one: 50000 reads over 5 s give 10000
    // transactions/s.
    return done / seconds;
}

// libmodbus's own server: 10 holding registers, every client in turn.
void referenceServer(std::atomic<bool>& stopFlag)
{
    // One thread serves every client through select on a single libmodbus context, switching the
    // context's socket to each ready descriptor; the mapping holds kRegisters holding registers
    // and nothing else.
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", kReferencePort);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, kRegisters, 0);
    int listener = modbus_tcp_listen(ctx, kClients);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int maxFd = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopFlag) {
        fd_set ready = all;
        // The 20 ms timeout bounds how long stopFlag can go unchecked while no client is sending.
        timeval tv{0, 20000};
        if (select(maxFd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
        for (int fd = 0; fd <= maxFd; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                int c = accept(listener, nullptr, nullptr);
                if (c >= 0) {
                    FD_SET(c, &all);
                    maxFd = std::max(maxFd, c);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            // A negative result means the connection closed or failed, so it is closed and dropped
            // from the set; maxFd is never lowered.
            const int n = modbus_receive(ctx, query);
            if (n > 0)
                modbus_reply(ctx, query, n, map);
            else if (n < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(listener);
    modbus_mapping_free(map);
    modbus_free(ctx);
}

// --- SNMP ---------------------------------------------------------------

struct WalkResult {
    long varbinds = 0;
    double seconds = 0;
};

// Walks from root by asking for the successor of the last OID returned, over v2c with community
// public. The walk ends on any request failure, error status, endOfMibView or an OID outside root.
// Only the request loop is timed, not the session open.
WalkResult walk(const char* root, bool bulk)
{
    netsnmp_session init;
    snmp_sess_init(&init);
    char peer[64], community[] = "public";
    std::snprintf(peer, sizeof peer, "%s", kAgent);
    init.peername = peer;  // snmp_open keeps copies
    init.version = SNMP_VERSION_2c;
    init.community = (u_char*)community;
    // The length of "public".
    init.community_len = 6;
    // Net-SNMP timeouts are in microseconds: 2 s.
    init.timeout = 2000000;
    netsnmp_session* ss = snmp_open(&init);
    WalkResult r;
    // A session that does not open gives 0 varbinds and 0 seconds, printed as 0 us/varbind.
    if (!ss) return r;
    oid rootOid[MAX_OID_LEN];
    size_t rootLen = MAX_OID_LEN;
    // read_objid sets rootLen to the parsed OID's length, which the prefix checks below use.
    read_objid(root, rootOid, &rootLen);
    oid cur[MAX_OID_LEN];
    size_t curLen = rootLen;
    std::memcpy(cur, rootOid, rootLen * sizeof(oid));
    const auto start = Clock::now();
    for (bool more = true; more;) {
        netsnmp_pdu* pdu = snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
        if (bulk) {
            pdu->non_repeaters = 0;
            pdu->max_repetitions = 25;
        }
        snmp_add_null_var(pdu, cur, curLen);
        netsnmp_pdu* response = nullptr;
        if (snmp_synch_response(ss, pdu, &response) != STAT_SUCCESS || !response || response->errstat) {
            more = false;
        } else {
            for (netsnmp_variable_list* v = response->variables; v; v = v->next_variable) {
                // The length test comes first so the prefix comparison never reads past a name
                // shorter than root.
                if (v->type == SNMP_ENDOFMIBVIEW || v->name_length < rootLen ||
                    snmp_oid_compare(v->name, rootLen, rootOid, rootLen) != 0) {
                    more = false;
                    break;
                }
                ++r.varbinds;
                // With GETBULK the next request starts after the last of up to 25 varbinds, so one
                // round trip covers up to 25 OIDs.
                std::memcpy(cur, v->name, v->name_length * sizeof(oid));
                curLen = v->name_length;
            }
        }
        if (response) snmp_free_pdu(response);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    snmp_close(ss);
    return r;
}

std::vector<std::string> snmpdEnv()
{
    std::vector<std::string> env = {"SNMP_PERSISTENT_DIR=/tmp/snmp-persist"};
    // The module counts as a sanitizer build when ldd shows it linked to libasan.
    const std::string ldd = "ldd " + buildDir() + "/lib/libVarnoAutomation.so | grep -q libasan";
    if (run(ldd)) {
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        // snmpd is loaded without the sanitizer runtimes, so they are preloaded from gcc's own
        // paths; leak detection is switched off.
        FILE* p = popen("echo $(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)", "r");
        char buf[512] = {};
        if (p && fgets(buf, sizeof buf, p)) {
            // Drops the newline fgets keeps, which would otherwise end the LD_PRELOAD value.
            buf[strcspn(buf, "\n")] = 0;
            env.push_back(std::string("LD_PRELOAD=") + buf);
        }
        if (p) pclose(p);
        std::fprintf(stderr, "bench: the module is a sanitizer build; its figures are the sanitizer's too\n");
    }
    return env;
}

// Sums the number after "tick " on each line that also contains pduTick. The search is
// case-sensitive, so the T in pduTick does not match; "pduTick: tick 1234 us" counts 1234. With no
// such lines the average is 0.
void tickLengths(const std::string& log, double* average, long* max, long* count)
{
    std::istringstream in(readFile(log));
    std::string line;
    long sum = 0;
    *max = 0;
    *count = 0;
    while (std::getline(in, line)) {
        const size_t at = line.find("tick ");
        if (line.find("pduTick") == std::string::npos || at == std::string::npos) continue;
        const long us = std::atol(line.c_str() + at + 5);
        sum += us;
        *max = std::max(*max, us);
        ++*count;
    }
    *average = *count ? double(sum) / *count : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // Ignoring SIGPIPE turns a write to a closed socket into an error return instead of ending the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    placeFixtures();

    // Modbus.
    writeFile(
        "/home/system/settings/pdu/modbus_tcp.json",
        R"({"modbusTCPEnabled":true,"modbusRTUEnabled":false,"modbusTCPPort":1502,"modbusRTUSerialBusNum":2,"unitID":1})");
    // modbusd's relay client needs relayd's queue: relayd makes it and is stopped again.
    pid_t pdusim = spawn({"pdusim"}, "/tmp/bench-pdusim.log");
    // Waits up to 10 s for the simulator to answer; the result is not checked.
    run("pdusimctl --wait 10 ping >/dev/null");
    pid_t relayd = spawn({"relayd"});
    // Gives relayd time to start before it is stopped with SIGINT.
    sleep(3);
    stop(relayd);
    // Written again after relayd has run and before modbusd starts, so modbusd starts with the
    // fixture reports in place.
    run(buildDir() + "/bin/reportfixture write /tmp/bench-reports.json");
    pid_t modbusd = spawn({"modbusd"});
    // Up to 100 probes 200 ms apart, about 20 s; if modbusd never answers, the run goes on and
    // modbusRate reports failed reads.
    for (int i = 0; i < 100; ++i) {  // until it serves
        modbus_t* probe = modbus_new_tcp("127.0.0.1", kModbusdPort);
        const bool up = probe && modbus_connect(probe) == 0;
        if (probe) {
            modbus_close(probe);
            modbus_free(probe);
        }
        if (up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double viaModbusd = modbusRate(kModbusdPort, seconds);
    stop(modbusd);
    std::atomic<bool> stopFlag{false};
    std::thread reference(referenceServer, std::ref(stopFlag));
    // The reference thread calls listen itself, so this pause gives it time before the clients
    // connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double viaReference = modbusRate(kReferencePort, seconds);
    stopFlag = true;
    reference.join();

    // SNMP: the module on its path on a private layer of /usr/share/snmp.
    run("mkdir -p /tmp/bench-ov/u /tmp/bench-ov/w && mount -t overlay -o "
        "lowerdir=/usr/share/snmp,upperdir=/tmp/bench-ov/u,workdir=/tmp/bench-ov/w bench-ov /usr/share/snmp "
        "2>/dev/null;"
        "cp " +
        buildDir() + "/lib/libVarnoAutomation.so /usr/share/snmp/libVarnoAutomation.so");
    // dlmod loads the module into snmpd; rocommunity public matches the community walk uses.
    writeFile("/tmp/bench-snmpd.conf",
              "dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so\nrocommunity public\n");
    // -f keeps snmpd in the foreground so the pid is the daemon's own; -Lo logs to stdout, which
    // spawn sends to the log; -DpduTick turns on the debug lines tickLengths reads; -C skips the
    // default config files so only this one is read.
    pid_t snmpd = spawn({"snmpd", "-f", "-Lo", "-DpduTick", "-C", "-c", "/tmp/bench-snmpd.conf", kAgent},
                        "/tmp/bench-snmpd.log", snmpdEnv());
    init_snmp("snmp_modbus_bench");
    // Gives snmpd time to load the module and open its port before the first walk.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const char* subtree = ".1.3.6.1.4.1.32473";
    const char* mib2 = ".1.3.6.1.2.1";
    // The module's walks come before MIB-II's, each with GETNEXT first and GETBULK second.
    const WalkResult moduleNext = walk(subtree, false);
    const WalkResult moduleBulk = walk(subtree, true);
    const WalkResult mib2Next = walk(mib2, false);
    const WalkResult mib2Bulk = walk(mib2, true);
    // The daemon keeps ticking for two more seconds, so the log also holds ticks after the walks.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop(snmpd, SIGTERM);
    stop(pdusim);
    double tickAvg;
    long tickMax, ticks;
    // Read only after snmpd has exited, so the log is complete.
    tickLengths("/tmp/bench-snmpd.log", &tickAvg, &tickMax, &ticks);

    // Microseconds per varbind: 2000 varbinds in 0.5 s give 250 us; a walk with no varbinds prints
    // 0.
    auto perVarbind = [](const WalkResult& r) { return r.varbinds ? r.seconds * 1e6 / r.varbinds : 0.0; };
    std::printf("Modbus TCP, %d clients x %d holding registers, %.0f s each:\n", kClients, kRegisters, seconds);
    std::printf("  modbusd (window 4609-4618)        %10.0f transactions/s\n", viaModbusd);
    std::printf("  libmodbus's own server            %10.0f transactions/s\n", viaReference);
    std::printf("SNMP walks on one snmpd (v2c, loopback):\n");
    std::printf("  module subtree  GETNEXT   %6ld varbinds  %8.1f us/varbind\n", moduleNext.varbinds,
                perVarbind(moduleNext));
    std::printf("  module subtree  GETBULK25 %6ld varbinds  %8.1f us/varbind\n", moduleBulk.varbinds,
                perVarbind(moduleBulk));
    std::printf("  snmpd MIB-II    GETNEXT   %6ld varbinds  %8.1f us/varbind\n", mib2Next.varbinds,
                perVarbind(mib2Next));
    std::printf("  snmpd MIB-II    GETBULK25 %6ld varbinds  %8.1f us/varbind\n", mib2Bulk.varbinds,
                perVarbind(mib2Bulk));
    std::printf("Module tick: %ld ticks, average %.0f us, longest %ld us\n", ticks, tickAvg, tickMax);
    return 0;
}
