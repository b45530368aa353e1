// The 1-Wire bus: the LwOW core calls the services use, with the board's
// bus driver `lwow_ll_drv_linux` and the DS18x20 thermometer module.
//
// The bus hangs off the board's I/O controller, which runs the search and
// the conversions; these calls read its results (keys, see board.h):
//   onewire.roms          ids on the bus: 16 hex digits each (family code
//                         first), separated by blanks
//   onewire.<id>.temp     last temperature of a thermometer, degrees Celsius
//   onewire.<id>.fail     1: its conversions and reads fail
//   onewire.search.fail   1: a search fails (lwowERRTXRX)
// Select the bus first: muxSelectBus(serialGetHandler(0)).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    lwowOK = 0x00,
    lwowERRPRESENCE = -1,  // nothing answered the reset pulse
    lwowERRNODEV = -2,     // the search found no device
    lwowERRTXRX = -3,      // the bus could not be reached
    lwowERRBAUD = -4,
    lwowERRPAR = -5,  // a bad argument
    lwowERR = -6,
} lwowr_t;

typedef struct {
    uint8_t rom[8];
} lwow_rom_t;

typedef struct lwow_ll_drv {
    const char* name;
} lwow_ll_drv_t;

// The board's bus driver.
extern const lwow_ll_drv_t lwow_ll_drv_linux;

typedef struct lwow {
    const lwow_ll_drv_t* ll_drv;
    void* arg;
    uint8_t initialised;
} lwow_t;

// lwowOK, lwowERRPAR without a bus or driver.
lwowr_t lwow_init(lwow_t* ow, const lwow_ll_drv_t* ll_drv, void* arg);
void lwow_deinit(lwow_t* ow);
// Up to rom_len ids into rom_id_arr, their number in *roms_found.
// lwowOK with at least one; lwowERRNODEV with none; lwowERRTXRX when the
// bus cannot be reached; lwowERRPAR on bad arguments.
lwowr_t lwow_search_devices(lwow_t* ow, lwow_rom_t* rom_id_arr, size_t rom_len, size_t* roms_found);

// DS18x20 thermometers: non-zero on success.
uint8_t lwow_ds18x20_start(lwow_t* ow, const lwow_rom_t* rom_id);  // start a conversion
uint8_t lwow_ds18x20_read(lwow_t* ow, const lwow_rom_t* rom_id, float* t);
uint8_t lwow_ds18x20_is_b(lwow_t* ow, const lwow_rom_t* rom_id);  // a DS18B20 (family 0x28)

#ifdef __cplusplus
}  // extern "C"
#endif
