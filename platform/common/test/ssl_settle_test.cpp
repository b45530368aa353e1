// A key and certificate swap cut short at each of its steps is settled at
// the next start to a pair that belongs together.

#include "pdu/ssl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

namespace {

// Both paths come from build-time macros; the test writes the live key and certificate there and
// the aside files next to them, named by suffix.
const std::string kKey = PDU_SSL_KEY_PATH;
const std::string kCert = PDU_SSL_CERT_PATH;

// Returns the whole text, or an empty string when the file cannot be opened, so a missing file
// compares as empty.
std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

struct Pair {
    std::string key, cert;
};

// Makes a fresh self-signed P-256 key and certificate with openssl under a folder named after
// `name`, so the before and after pairs differ; a failing command is only reported, and the test
// goes on with whatever files were read.
Pair makePair(const std::string& name)
{
    const std::string dir = "/tmp/ssl-settle-" + name;
    const std::string cmd = "mkdir -p " + dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
        "-nodes -days 30 -subj /CN=" +
        name + " -keyout " + dir + "/k -out " + dir + "/c >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Pair{slurp(dir + "/k"), slurp(dir + "/c")};
}

// What the swap had done when it was cut: the files at the key's and the
// certificate's paths and beside them (empty: none).
struct Cut {
    const char* what;
    // keyIsNew picks which key sits at the live key path (the certificate path always holds the
    // old one); the other four flags say which of key.new, key.old, cert.new and cert.old exist.
    bool keyIsNew, keyNew, keyOld, certNew, certOld;
    bool newPairExpected;
};

}  // namespace

TEST(SslSettle, ASwapCutAtEachStepLeavesAPairThatBelongsTogether)
{
    const Pair before = makePair("before");
    const Pair after = makePair("after");
    ASSERT_FALSE(before.key.empty());
    ASSERT_FALSE(after.cert.empty());
    // In "the key renamed", for instance, the live key is already the new one, key.new is gone and
    // the other three aside files remain, so settling must finish forward to the after pair; only
    // the row where the key was put back expects the before pair.
    const Cut cuts[] = {
        {"marked, nothing renamed", false, true, true, true, true, true},
        {"the key renamed", true, false, true, true, true, true},
        {"the certificate's rename failed, the key put back", false, false, false, true, true, false},
        {"the certificate's rename failed, the key not yet put back", true, false, true, true, true, true},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        std::system("mkdir -p /home/system/settings/ssl/private /home/system/settings/ssl/certs");
        put(kKey, c.keyIsNew ? after.key : before.key);
        put(kCert, before.cert);
        // Each aside file is removed first and written only when the row says it existed, so no
        // file left by the previous row leaks into this one.
        for (const auto& [path, there, text] :
             {std::tuple{kKey + ".new", c.keyNew, after.key}, std::tuple{kKey + ".old", c.keyOld, before.key},
              std::tuple{kCert + ".new", c.certNew, after.cert}, std::tuple{kCert + ".old", c.certOld, before.cert}}) {
            unlink(path.c_str());
            if (there) {
                put(path, text);
            }
        }
        // Every row carries the empty .swap marker beside the key.
        put(kKey + ".swap", "");
        sslCertificatesSettle();
        const Pair& expected = c.newPairExpected ? after : before;
        EXPECT_EQ(slurp(kKey), expected.key);
        EXPECT_EQ(slurp(kCert), expected.cert);
        // Once settled, neither path may keep a .new, .old or .swap file beside it.
        for (const char* aside : {".new", ".old", ".swap"}) {
            struct stat st {};
            EXPECT_NE(stat((kKey + aside).c_str(), &st), 0) << aside;
            EXPECT_NE(stat((kCert + aside).c_str(), &st), 0) << aside;
        }
    }
}
