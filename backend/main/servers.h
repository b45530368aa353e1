// Starting and stopping the plain, TLS and mutual-TLS servers by the
// HTTP/HTTPS settings. Only the main task and the settings tracker call
// these, never at the same time.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "main/server.h"
#include "pdu/websettings.h"

namespace servers {

// Raises the process's open files limit to its hard limit: the servers'
// caps are made for the limit they find (server::CapsFor).
void RaiseOpenFilesLimit();

class Servers {
public:
    ~Servers();
    void Start(const HttpHttpsConfig& config);
    // Stops the servers that the last Start ran and waits for their tasks.
    void Stop();

private:
    HttpHttpsConfig flags_{};
    std::unique_ptr<server::Server> plain_, tls_, mutualTls_;
    std::vector<std::thread> group_;
};

}  // namespace servers
