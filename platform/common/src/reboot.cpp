/*
 * Records a wanted reboot as a marker file whose existence alone is the flag, and runs the reboot
 * program for a system reboot.
 */
#include "pdu/reboot.h"

#include "pdu/files.h"

int userRebootRequest()
{
    static const char kMark[] = "1";
    return pduPrivateFileWrite(PDU_REBOOT_REQUIRED_PATH, kMark, sizeof kMark - 1) == 0 ? 0 : PDU_FILE_IO_ERROR;
}

bool userRebootRequired() { return pdu_file_exist(PDU_REBOOT_REQUIRED_PATH); }

#include "pdu/process.h"

int systemRebootRequest()
{
    const char* const argv[] = {PDU_REBOOT_PROGRAM, nullptr};
    return pduProgramRun(argv) == 0 ? 0 : -1;
}
