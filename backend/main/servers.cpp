/*
 * Builds three servers (plain on port 80, TLS and mutual TLS both on 443) that share one set of
 * caps sized to the open files limit, one sign-in standing lookup and one rights lookup. It then
 * runs at most two of them, each on its own thread, as the settings enable. Stop shuts down the
 * ones the stored settings say were run, joins their threads and clears all state, so Start may be
 * called again.
 */
#include "main/servers.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "config/config.h"
#include "global/global.h"
#include "handlers/handlers.h"
#include "logger/logger.h"
#include "pdu/rights.h"
#include "pdu/ssl.h"

namespace servers {
namespace {

// An empty file still gives true, with empty text.
bool readWhole(const char* path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

// The open files limit the process runs under now.
long openFilesLimit()
{
    rlimit limit{};
    // A failing lookup or an unlimited limit counts as the largest possible limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<long>::max();
    }
    // Clamped so that an rlim_t value beyond long's range cannot wrap negative.
    return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<long>::max()));
}

}  // namespace

void RaiseOpenFilesLimit()
{
    rlimit limit{};
    // Only the soft limit moves, up to the hard one; a failure is logged and startup goes on under
    // the old limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            logger::GetInstance().Printf("Cant raise the open files limit: %s", std::strerror(errno));
        }
    }
}

Servers::~Servers() { Stop(); }

void Servers::Start(const HttpHttpsConfig& config)
{
    auto& log = logger::GetInstance();
    // Kept so that Stop shuts down exactly the servers this Start ran.
    flags_ = config;
    global::LogoutTimeoutSet(config.logout_timeout_min);

    // A change of the key and certificate cut short is finished before they are read.
    sslCertificatesSettle();
    std::string caPem;
    if (!readWhole(config::kCaCertPath, &caPem)) {
        log.Print("Cant read CA certificate");
        // The mutual-TLS server then gets an empty CA text.
        caPem.clear();
    }
    const auto standing = handlers::SigninStanding;
    const long openFiles = openFilesLimit();
    const server::Caps caps = server::CapsFor(openFiles);
    // Logged only when the limit forced caps below the configured ones.
    if (caps.connections < config::kMaxConnections) {
        log.Printf("Open files limited to %ld: at most %d connections and %d channels per server", openFiles,
                   caps.connections, caps.channels);
    }
    const auto rights = [](const std::string& user) { return userRights(user.c_str()); };
    plain_ =
        std::make_unique<server::Server>(server::Settings{server::Kind::Plain, 80, {}, {}, {}, standing, caps, rights});
    tls_ = std::make_unique<server::Server>(server::Settings{
        server::Kind::Tls, 443, config::kServerCertPath, config::kServerKeyPath, {}, standing, caps, rights});
    // Both TLS servers use port 443, but the branch below runs only one of them.
    mutualTls_ = std::make_unique<server::Server>(server::Settings{
        server::Kind::MutualTls, 443, config::kServerCertPath, config::kServerKeyPath, caPem, standing, caps, rights});

    // ListenAndServe blocks until Shutdown, so each server needs its own thread; its ending text
    // is logged as the thread ends.
    auto run = [](server::Server* s) {
        const std::string error = s->ListenAndServe();
        logger::GetInstance().Print(error);
    };
    if (config.http_enable) {
        log.Print("HTTP server started");
        group_.emplace_back(run, plain_.get());
    }
    if (config.https_enable) {
        if (config.mTLS_enable) {
            log.Print("HTTPs server with mTLS started");
            group_.emplace_back(run, mutualTls_.get());
        } else {
            log.Print("HTTPs server started");
            group_.emplace_back(run, tls_.get());
        }
    }
}

void Servers::Stop()
{
    auto& log = logger::GetInstance();
    if (plain_ && flags_.http_enable) {
        const std::string error = plain_->Shutdown(config::kServerStopDeadline);
        if (!error.empty()) log.Println({"Error shutting HTTP server down: ", error});
    }
    // Mirrors Start's choice, so the server that was never run is not shut down.
    if (mutualTls_ && flags_.https_enable && flags_.mTLS_enable) {
        const std::string error = mutualTls_->Shutdown(config::kServerStopDeadline);
        if (!error.empty()) log.Println({"Error shutting HTTPs server with mTLS down: ", error});
    } else if (tls_ && flags_.https_enable) {
        const std::string error = tls_->Shutdown(config::kServerStopDeadline);
        if (!error.empty()) log.Println({"Error shutting HTTPs server down: ", error});
    }
    // Joined only after Shutdown, since ListenAndServe returns only then; joining first would
    // hang.
    for (auto& task : group_) {
        task.join();
    }
    group_.clear();
    // Reset only after the joins, because the threads hold raw pointers to these servers.
    plain_.reset();
    tls_.reset();
    mutualTls_.reset();
    // Cleared so that a later Stop, such as the destructor's, finds nothing to shut down.
    flags_ = HttpHttpsConfig{};
}

}  // namespace servers
