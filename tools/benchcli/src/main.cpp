// benchcli: the test bench's console. An operator types commands that read or
// drive single pieces of the controller's hardware, the test rig and the test
// stand (`help` lists them).
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "commands.h"
#include "index.h"

namespace {

constexpr const char* kPrompt = "Введите команду: ";

volatile std::sig_atomic_t gRunning = 1;
benchcli::CommandIndex gIndex;
bool gHandlerRemoved = false;

void onSigint(int) { gRunning = 0; }

// Called by readline with each line typed (nullptr at the end of input).
void onLine(char* line)
{
    if (!line) {
        std::printf("\n");
        gRunning = 0;
    } else {
        if (*line) {
            add_history(line);
            if (benchcli::dispatch(gIndex, line) == benchcli::RESULT_EXIT) gRunning = 0;
        }
        std::free(line);
    }
    if (!gRunning) {
        // No new prompt after the last command.
        rl_callback_handler_remove();
        gHandlerRemoved = true;
    }
}

// Tab completes the command words.
char* commandWord(const char* text, int state)
{
    static size_t next;
    if (state == 0) next = 0;
    const auto& words = gIndex.words();
    while (next < words.size()) {
        const char* w = words[next++];
        if (std::strncmp(w, text, std::strlen(text)) == 0) return strdup(w);
    }
    return nullptr;
}

char** complete(const char* text, int start, int)
{
    rl_attempted_completion_over = 1;
    return start == 0 ? rl_completion_matches(text, commandWord) : nullptr;
}

void banner()
{
    std::puts(" __      __     _____   _   _   ____  \n"
              " \\ \\    / /\\   |  __ \\ | \\ | | / __ \\ \n"
              "  \\ \\  / /  \\  | |__) ||  \\| || |  | |\n"
              "   \\ \\/ / /\\ \\ |  _  / | . ` || |  | |\n"
              "    \\  / ____ \\| | \\ \\ | |\\  || |__| |\n"
              "     \\/_/    \\_\\_|  \\_\\|_| \\_| \\____/ \n"
              "          A U T O M A T I O N\n\n"
              "Консоль тестирования контроллера на стенде (help - список команд)\n");
}

}  // namespace

int main()
{
    // Our own SIGINT: it ends the console between two commands, and the
    // poll below wakes on it.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    struct sigaction sa {};
    sa.sa_handler = onSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    benchcli::commandsRegister(gIndex);
    banner();
    muxInit();
    rl_attempted_completion_function = complete;
    rl_bind_key('\t', rl_complete);
    benchcli::boardLinesOpen();

    rl_callback_handler_install(kPrompt, onLine);
    while (gRunning) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&p, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) rl_callback_read_char();
    }
    if (!gHandlerRemoved) {
        // Interrupted at the prompt: leave the line typed so far.
        rl_callback_handler_remove();
        std::printf("\n");
    }

    muxDeInit();
    benchcli::boardLinesClose();
    std::puts("Ciao!");
    return 0;
}
