// SMTP sessions a second through maild's libcurl session (the same one a
// notification takes), against the SMTP sink on loopback: plain text (a
// server that offers no STARTTLS), STARTTLS with AUTH, implicit TLS with
// AUTH. Run it with `bench` beside it (it starts the sink in a sandbox):
//   maild_bench [sessions] [plain-port starttls-port tls-port]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "maild.h"

int main(int argc, char** argv)
{
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
    const int ports[3] = {argc > 4 ? std::atoi(argv[2]) : 2526, argc > 4 ? std::atoi(argv[3]) : 2525,
                          argc > 4 ? std::atoi(argv[4]) : 2465};
    const char* names[3] = {"plain", "STARTTLS+AUTH", "implicit TLS+AUTH"};
    for (int mode = 0; mode < 3; ++mode) {
        maild::SmtpMessage m;
        m.server = "127.0.0.1";
        m.port = static_cast<uint16_t>(ports[mode]);
        m.security = mode == 2 ? maild::SMTP_SECURITY_TLS : maild::SMTP_SECURITY_STARTTLS;
        m.authenticate = mode != 0;
        m.user = "pdu";
        m.password = "pdu-mail1";
        m.fromName = "GEN2:bench:lab:#1";
        m.fromAddress = "pdu";
        m.toName = "User";
        m.toAddress = "ops@example.com";
        m.subject = "Inputs report";
        m.text = "10.0.0.5\nSystem time: 01/02/25 10:00\n\nDIN1 is open";
        int sent = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < sessions; ++i) {
            sent += maild::smtpCurlSend(m).sent ? 1 : 0;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-18s %3d/%d sessions in %.2f s: %.1f sessions/s, %.1f ms each\n", names[mode], sent, sessions, s,
                    sessions / s, 1000.0 * s / sessions);
    }
    return 0;
}
