// What the library's own files share, and the seams its unit tests use.
#pragma once

#include <cstdio>
#include <string>

struct SerialBusEntry;
namespace rawframe {
class Link;
}

namespace selfcheck {

constexpr int kRigLine = 1;
constexpr int kOperatorLine = 2;

// Where operator answers are read at stages other than 0 (stdin by default).
void setOperatorInput(FILE* input);
// The folder listing the processes (the "/proc" of the service check).
void setProcRoot(const std::string& root);

// The rig line's settings on an entry, without opening it.
void rigSettings(SerialBusEntry* line);

// The way to the test stand's Modbus units (serial line 1 by default).
rawframe::Link& standLink();
void setStandLink(rawframe::Link* link);  // nullptr: serial line 1

// Folders whose presence tells a chip is there ("/sys/kernel/..." by default
// under root "").
void setSysRoot(const std::string& root);
std::string sysPath(const char* path);

}  // namespace selfcheck
