// clid: the operators' console, one process per SSH or telnet login.
#include "session.h"

int main()
{
    return shellRun();
}
