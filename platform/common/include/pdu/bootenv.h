// The boot loader's environment, through the platform's fw_printenv and
// fw_setenv, always run with argument vectors (no shell), so a value can never
// change what runs. Names and values are checked before anything is run.
#pragma once

#include <cstddef>

#define PDU_FW_PRINTENV "/usr/sbin/fw_printenv"
#define PDU_FW_SETENV "/usr/sbin/fw_setenv"

enum BootEnvResult : int {
    BOOTENV_OK = 0,
    BOOTENV_NOT_SET = -1,       // the variable does not exist (or is empty)
    BOOTENV_FAILED = -2,        // the program could not be run or failed
    BOOTENV_BAD_ARGUMENT = -3,  // a name empty or holding "=", blanks or control characters; a value holding a line end
};

// Reads one variable ("fw_printenv -n NAME"): BOOTENV_OK with the first line
// of its value (at most capacity - 1 characters, zero-terminated),
// BOOTENV_NOT_SET, BOOTENV_FAILED or BOOTENV_BAD_ARGUMENT. The value is empty
// on every result but BOOTENV_OK. An empty value counts as not set: the boot
// loader keeps no empty variables, and some versions of fw_printenv print an
// empty line for a missing one.
int bootEnvGet(const char* name, char* value, size_t capacity);

// Sets one variable ("fw_setenv NAME VALUE"), or deletes it when value is
// null or empty ("fw_setenv NAME"). BOOTENV_OK, BOOTENV_FAILED or
// BOOTENV_BAD_ARGUMENT.
int bootEnvSet(const char* name, const char* value);

struct BootEnvVar {
    const char* name;
    const char* value;  // null or empty: the variable is deleted
};

// Sets and deletes several variables in one write of the environment
// ("fw_setenv -s SCRIPT"), so they change together or not at all. Every name
// and value is checked before anything is written.
int bootEnvSetMany(const BootEnvVar* vars, size_t count);
