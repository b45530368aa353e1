// A host folder that takes no new entries (a sysfs folder) made writable in
// this mount namespace without an overlay: some kernels refuse sysfs as an
// overlay's lower layer ("maximum fs stacking depth exceeded").
#pragma once

#include <string>

namespace sandbox {

// Covers `dir` with a tmpfs (named `fsName`) holding each of the host's
// entries again: folders and files bound back in, links copied. What is
// made in `dir` afterwards lands on the tmpfs; nothing reaches the host. An
// entry that cannot be shown again is named in `warnings` (one line each).
// False with the reason in `error` when the folder cannot be covered at all.
bool coverWithHostEntries(const std::string& dir, const char* fsName, std::string& error, std::string& warnings);

}  // namespace sandbox
