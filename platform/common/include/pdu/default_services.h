// The service list a delivered controller starts with ("pdu.json" of the
// settings folder, read by the service supervisor) and the boot console.
#pragma once

// Writes the default list, byte for byte the layout below, whole and
// atomically; then sets the boot loader's `console` and `console_off` to
// "tty0,115200" (one write of the boot environment). 0; -125 when the list
// could not be written (logged; the old file stays) or the boot environment
// could not be set (logged). File systems are flushed in every case.
//
//   {"config":{"dispatcher":{"proc_rst_s":5},"modules":[
//   {module},            one line per module, in start order
//   {module}
//   ]}}                  no line end
int setDefaultServices();

// The text setDefaultServices writes.
const char* defaultServicesText();

// Sets "enabled" of every module of the service list whose program's base
// name is one of names (exact match) to enable (0 stops, 1 starts them; the
// supervisor takes the change up within a second). Other modules and keys
// stay as they are. 0 when the list was written; -1 bad arguments; -125 the
// list could not be read or is not a list of modules; -126 it could not be
// written (the old list stays).
int pduServicesEnableStateSetByNames(int enable, const char* const* names, int count);
