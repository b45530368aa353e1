// The reference Modbus TCP server of the benchmark: libmodbus's own server
// (one thread, select over every client, modbus_receive and modbus_reply),
// serving every area of modbusd's register map with the same register counts:
//   modbusd_refserver PORT
#include <modbus/modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Address spaces from 0 to the end of the highest area of each table.
constexpr int kCoils = 80 + 42;
constexpr int kDiscreteInputs = 1024 + 2;
constexpr int kHolding = 5120 + 14;
constexpr int kInput = 2048 + 58;

volatile std::sig_atomic_t gRun = 1;
void stop(int) { gRun = 0; }

}  // namespace

int main(int argc, char** argv)
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 1502;
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* map = modbus_mapping_new(kCoils, kDiscreteInputs, kHolding, kInput);
    if (ctx == nullptr || map == nullptr) return 1;
    for (int i = 0; i < kInput; ++i) map->tab_input_registers[i] = (uint16_t)(i * 7);
    for (int i = 0; i < kHolding; ++i) map->tab_registers[i] = (uint16_t)(i * 3);
    const int listener = modbus_tcp_listen(ctx, 32);
    if (listener < 0) return 1;
    std::printf("listening %d\n", port);
    std::fflush(stdout);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int maxFd = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (gRun) {
        fd_set ready = all;
        timeval tv{0, 100000};
        if (select(maxFd + 1, &ready, nullptr, nullptr, &tv) < 0) continue;
        for (int fd = 0; fd <= maxFd; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                const int client = accept(listener, nullptr, nullptr);
                if (client >= 0 && client < FD_SETSIZE) {
                    FD_SET(client, &all);
                    if (client > maxFd) maxFd = client;
                } else if (client >= 0) {
                    close(client);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, map);
            } else if (n == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
    close(listener);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
