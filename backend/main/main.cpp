#include <unistd.h>

#include <cstdio>

#include "main/webd.h"

int main(int argc, char** argv)
{
    const int status = webd::Main(argc, argv, webd::Hooks{});
    // Streams and WebSocket channels may still run in their own tasks: end
    // without tearing down the objects they use.
    std::fflush(nullptr);
    _exit(status);
}
