// clid: the operators' console, one process per SSH or telnet login.
#include <cstdio>

#include "session.h"

int main()
{
    // readline reads the descriptor itself; the self-test library's operator
    // answers come through stdio, which then must not read ahead of them.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    return shellRun();
}
