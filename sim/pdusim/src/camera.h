// USB cameras of the simulated board: a camera model with V4L2 semantics
// behind each plugged camera's video node, served to libboard's video calls
// (platform/board/include/video.h) over a SOCK_SEQPACKET socket at the node's
// path, and the sysfs entries and device-manager notices of a plugged camera.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

namespace pdusim {

class Sim;
class CameraRig;

// Reads the scenario's "cameras" list into the simulator (throws
// std::runtime_error with the place of a bad entry).
void loadCameras(const cJSON* list, Sim& sim);
// Makes the nodes and sysfs entries of the plugged cameras under devRoot and
// starts serving them; stop removes them again.
bool startCameras(Sim& sim, const std::string& devRoot, std::string& err);
void stopCameras(Sim& sim);
// The control socket's "cam" commands (README.md).
std::string cameraCommand(Sim& sim, const std::vector<std::string>& args);

}  // namespace pdusim
