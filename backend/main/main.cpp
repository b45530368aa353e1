#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "config/config.h"
#include "main/webd.h"

int main(int argc, char** argv)
{
    mallopt(M_ARENA_MAX, config::kMallocArenas);
    const int status = webd::Main(argc, argv, webd::Hooks{});
    // Streams and WebSocket channels may still run in their own tasks: end
    // without tearing down the objects they use.
    std::fflush(nullptr);
    _exit(status);
}
