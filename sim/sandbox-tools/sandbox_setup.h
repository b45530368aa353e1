// The private world of one sandbox (see sim/README.md), built by its init in
// the new mount, IPC (and network) namespaces before the command starts.
#pragma once

#include <string>

namespace sandbox {

struct WorldSpec {
    std::string source;    // source tree, canonical; stays visible at its own path
    std::string build;     // build tree, likewise
    std::string state;     // host folder shown at /run/sandbox
    std::string emulator;  // a cross build's: runs the 32-bit ARM programs; empty for none
    bool net = false;      // bring lo up
    // Lay an overlay over sysfs folders where the kernel allows it; false
    // takes the way of kernels that refuse it (PDU_SANDBOX_NO_SYSFS_OVERLAY).
    bool sysfsOverlay = true;
};

// Mounts, links, files and accounts, all done in this process: the only
// program it starts is the host's fw_setenv, once, for a fresh state folder
// (every program started costs each test a little). False after saying why
// on stderr.
bool buildWorld(const WorldSpec& spec);

}  // namespace sandbox
