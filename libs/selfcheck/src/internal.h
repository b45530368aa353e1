// What the library's own files share, and the seams its unit tests use.
#pragma once

#include <cstdio>
#include <string>

struct SerialBusEntry;

namespace selfcheck {

constexpr int kRigLine = 1;
constexpr int kOperatorLine = 2;

// Where operator answers are read at stages other than 0 (stdin by default).
void setOperatorInput(FILE* input);
// The folder listing the processes (the "/proc" of the service check).
void setProcRoot(const std::string& root);

// The rig line's settings on an entry, without opening it.
void rigSettings(SerialBusEntry* line);

}  // namespace selfcheck
