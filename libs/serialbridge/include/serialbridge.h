/* libserialbridge: the transparent serial port server.
 *
 * A service that hands a serial line to TCP registers the line's bus entry
 * (transparent_port_init, with the TCP port already in the entry's tcpPort),
 * starts the server thread, reads its alive counter now and then, and stops
 * the server when the line's settings change. One server thread per process
 * serves every registered line, one TCP listener per line, one client per
 * line at a time: the bytes a client sends are written to the line, and the
 * line's answer is sent back.
 *
 * Modes: 0 half transparent (the line is taken per request and only answers
 * are forwarded), 1 full transparent (the line is held from registration to
 * stop, and what the line sends on its own is forwarded to the client too).
 *
 * Register lines only while the server is stopped.
 */
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "board.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TRANSPARENT_PORTS_MAX = 4,
    TRANSPARENT_MODE_HALF = 0,
    TRANSPARENT_MODE_FULL = 1,
};

typedef struct SerialBridgePort {
    SerialBusEntry* bus;        /* the line; bus->tcpPort is the TCP port */
    int client;                 /* -1: no client */
    struct sockaddr_in address; /* AF_INET, INADDR_ANY, the port */
    int listener;               /* -1 until the server opens it */
    int mode;                   /* TRANSPARENT_MODE_HALF or _FULL */
} SerialBridgePort;
#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(SerialBridgePort) == 32, "the port table entry is 32 bytes on the target");
#else
_Static_assert(sizeof(SerialBridgePort) == 32, "the port table entry is 32 bytes on the target");
#endif
#endif

extern SerialBridgePort transparent_ports[TRANSPARENT_PORTS_MAX];
extern uint8_t transparent_ports_num;
extern uint8_t serverIsRunning;
extern uint8_t transparent_server_started; /* for callers; the library does not use it */

/* Registers a line in the next slot; the pointer to the server's alive
 * counter, or NULL when the four slots are taken (nothing registered). */
int* transparent_port_init(SerialBusEntry* bus, int mode);
/* Starts the server thread: 1 started, 0 failed. */
int transparent_server_start(void);
void* transparentServer_thread_function(void* arg);
/* Stops and joins the server thread, closes every socket, releases the lines
 * of full-transparent ports and forgets every port. Harmless when stopped. */
void transparent_server_stop(void);
void set_transp_srv_th_counter(int value);
int get_transp_srv_th_counter(void);

#ifdef __cplusplus
}
#endif
