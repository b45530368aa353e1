// Builds the private world of one sandbox (sandbox_setup.h).
//
// Order matters: the trees and the state folder are held open first, since
// the stage and the private folders may cover their paths (a clone under
// /tmp); /proc/self/fd/N reaches them whatever lies on their path.

#include "sandbox_setup.h"

#include "host_entries.h"

#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern char** environ;

namespace sandbox {
namespace {

// Where stand-ins that pass some calls through keep the real program.
constexpr const char* kHostOriginals = "/usr/libexec/pdu-sandbox/host";
// A tmpfs on /tmp (covered again at the end) where the new /dev is built and
// the overlays keep their upper layers for the sandbox's lifetime.
constexpr const char* kStage = "/tmp";
constexpr const char* kBacklight = "/sys/class/backlight/ssd1307fb0";
constexpr const char* kBootEnv = "/run/sandbox/uboot.env";
constexpr const char* kBootEnvRedund = "/run/sandbox/uboot-redund.env";
constexpr size_t kBootEnvSize = 0x4000;

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw SetupError(what); }
void warn(const std::string& what) { std::fprintf(stderr, "sandbox setup: %s\n", what.c_str()); }
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool isDir(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

bool under(const std::string& path, const std::string& dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

void makeDirs(const std::string& p)
{
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) fail("cannot make " + p + ": " + ec.message());
}

void makeDir(const std::string& p, mode_t mode = 0755)
{
    if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) fail(sysError("cannot make " + p));
}

void writeText(const std::string& path, const std::string& text, int flags = O_TRUNC)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) fail(sysError("cannot write " + path));
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok) fail(sysError("cannot write " + path));
}

void makeLink(const std::string& target, const std::string& at)
{
    if (symlink(target.c_str(), at.c_str()) != 0) fail(sysError("cannot link " + at));
}

bool tryMount(const char* source, const std::string& target, const char* type, unsigned long flags,
              const std::string& options = "")
{
    return mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0;
}

void mustMount(const char* source, const std::string& target, const char* type, unsigned long flags,
               const std::string& options = "")
{
    if (!tryMount(source, target, type, flags, options))
        fail(sysError(std::string("cannot mount ") + (type ? type : source) + " on " + target));
}

void tmpfs(const char* name, const std::string& target, const char* options, unsigned long flags)
{
    mustMount(name, target, "tmpfs", flags, options);
}

bool bindTree(const std::string& from, const std::string& to)
{
    return tryMount(from.c_str(), to, nullptr, MS_BIND | MS_REC);
}

// A remount that leaves out a flag the mount has must not clear it: in a user
// namespace the kernel refuses to clear the ones it locked.
bool remountReadOnly(const std::string& path)
{
    struct statvfs sv {};
    if (statvfs(path.c_str(), &sv) != 0) return false;
    unsigned long keep = 0;
    if (sv.f_flag & ST_NOSUID) keep |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV) keep |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
    return tryMount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keep);
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// A mount point as /proc/self/mountinfo writes it: blanks and the like as \ooo.
std::string unescapeMountPoint(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && isOctal(s[i + 1]) && isOctal(s[i + 2]) && isOctal(s[i + 3])) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> mountPoints()
{
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point) points.push_back(unescapeMountPoint(point));
    }
    return points;
}

// overlayfs takes its folders in a list separated by commas and colons.
std::string overlayPath(const std::string& p)
{
    std::string out;
    for (char c : p) {
        if (c == ',' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

class World {
public:
    explicit World(const WorldSpec& spec) : spec_(spec) {}
    ~World()
    {
        for (int fd : {srcFd_, buildFd_, stateFd_})
            if (fd >= 0) close(fd);
    }

    void build()
    {
        mustMount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
        mustMount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
        if (!spec_.emulator.empty()) registerEmulator();
        srcFd_ = hold(spec_.source);
        buildFd_ = hold(spec_.build);
        stateFd_ = hold(spec_.state);
        tmpfs("sandbox-stage", kStage, "mode=700", 0);
        makeDir(std::string(kStage) + "/ov");
        makeDev();
        makeSysClass();
        makeSysKernel();
        makeTopsPrivate();
        placeStandins();
        linkNetconfirm();
        makeSysPlatform();
        // The private, empty folders of the system.
        for (const char* t : {"/home/system", "/home/scriptuser", "/var/www", "/run"}) {
            ensureDir(t);
            tmpfs((std::string("sandbox-") + fs::path(t).filename().string()).c_str(), t, "mode=755",
                  MS_NOSUID | MS_NODEV);
        }
        addScriptUser();
        tmpfs("sandbox-tmp", "/tmp", "mode=1777", MS_NOSUID | MS_NODEV);
        bringTreesBack();
        makeDir("/run/sandbox");
        mustMount(fdPath(stateFd_).c_str(), "/run/sandbox", nullptr, MS_BIND);
        makeBootEnvironment();
        // Nothing new at the top of the host's tree either.
        if (!remountReadOnly("/")) warn("/ stays writable");
        if (spec_.net) bringLoopbackUp();
    }

private:
    static std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

    static int hold(const std::string& p)
    {
        const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fail(sysError("cannot open " + p));
        return fd;
    }

    // A cross build's programs: 32-bit ARM executables go to the emulator
    // through this sandbox's own binfmt_misc (Linux 6.7 or later), so the
    // programs a test starts run too. Flag F opens the emulator now, whatever
    // covers its path later.
    void registerEmulator()
    {
        std::string emulator = spec_.emulator;
        if (emulator.find('/') == std::string::npos) {
            std::string found;
            std::istringstream dirs("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
            for (std::string dir; found.empty() && std::getline(dirs, dir, ':');)
                if (access((dir + "/" + emulator).c_str(), X_OK) == 0) found = dir + "/" + emulator;
            emulator = found;
        }
        if (emulator.empty() || access(emulator.c_str(), X_OK) != 0) fail("emulator " + spec_.emulator + " not found");
        if (!tryMount("sandbox-binfmt", "/proc/sys/fs/binfmt_misc", "binfmt_misc", 0)) {
            warn("no binfmt_misc of its own (Linux before 6.7?): ARM programs started inside run only if the host "
                 "runs them");
            return;
        }
        const char* magic = R"(\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00)";
        const char* mask = R"(\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff)";
        writeText("/proc/sys/fs/binfmt_misc/register",
                  std::string(":pdu-arm:M::") + magic + ":" + mask + ":" + emulator + ":F\n", 0);
    }

    // /dev: only what the system needs, and writable so the simulated board
    // can add its device links.
    void makeDev()
    {
        const std::string d = std::string(kStage) + "/dev";
        makeDir(d);
        tmpfs("sandbox-dev", d, "mode=755", MS_NOSUID);
        for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) {
            const std::string host = std::string("/dev/") + n;
            if (!exists(host)) continue;
            writeText(d + "/" + n, "");
            mustMount(host.c_str(), d + "/" + n, nullptr, MS_BIND);
        }
        for (const char* n : {"pts", "shm", "mqueue"}) makeDir(d + "/" + n);
        mustMount("sandbox-devpts", d + "/pts", "devpts", 0, "newinstance,ptmxmode=0666");
        makeLink("pts/ptmx", d + "/ptmx");
        // Named POSIX semaphores and shared memory live here.
        tmpfs("sandbox-shm", d + "/shm", "mode=1777", MS_NOSUID | MS_NODEV);
        if (!tryMount("sandbox-mqueue", d + "/mqueue", "mqueue", 0))
            warn("no mqueue view at /dev/mqueue (queues still private)");
        makeLink("/proc/self/fd", d + "/fd");
        makeLink("/proc/self/fd/0", d + "/stdin");
        makeLink("/proc/self/fd/1", d + "/stdout");
        makeLink("/proc/self/fd/2", d + "/stderr");
        mustMount(d.c_str(), "/dev", nullptr, MS_MOVE);
    }

    // The panel's backlight is a file of the simulated board at its sysfs
    // path. sysfs takes no new files: /sys/class becomes a tmpfs with an
    // empty, writable folder for each of the host's classes, where the
    // simulated board adds its entries (the host's own entries stay out of
    // view: its interfaces and backlights are not the board's). The
    // video4linux class appears once the simulated board plugs a camera.
    static void makeSysClass()
    {
        if (!isDir("/sys/class")) return;
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/sys/class", ec)) names.push_back(e.path().filename());
        tmpfs("sandbox-sysclass", "/sys/class", "mode=755", MS_NOSUID | MS_NODEV);
        for (const auto& n : names)
            if (n != "video4linux") makeDir("/sys/class/" + n);
        makeDirs(kBacklight);
        writeText(std::string(kBacklight) + "/brightness", "255\n");
    }

    // The production bench's I/O expander has its folder in /sys/kernel, which
    // the simulated bench makes: /sys/kernel becomes a tmpfs with the host's
    // entries bound back in. (The kernel refuses an overlay over it in a user
    // namespace wherever the host mounts something inside, as tracing, debug
    // or security.)
    static void makeSysKernel()
    {
        if (isDir("/sys/kernel")) cover("/sys/kernel", "sandbox-syskernel");
    }

    // The USB devices of the simulated cameras go below the host's platform
    // devices (their video4linux entries go in the /sys/class made above): a
    // private overlay where the kernel takes sysfs as its lower layer, else
    // a tmpfs with the host's entries bound back in, as /sys/kernel. Newer
    // kernels refuse the overlay ("maximum fs stacking depth exceeded");
    // PDU_SANDBOX_NO_SYSFS_OVERLAY takes their way on any kernel.
    void makeSysPlatform()
    {
        const std::string dir = "/sys/devices/platform";
        if (!isDir(dir)) return;
        if (spec_.sysfsOverlay && overlay(dir, true)) return;
        cover(dir, "sandbox-sysplatform");
    }

    static void cover(const std::string& dir, const char* fsName)
    {
        std::string error, warnings;
        if (!coverWithHostEntries(dir, fsName, error, warnings)) fail(error);
        std::istringstream lines(warnings);
        for (std::string line; std::getline(lines, line);) warn(line);
    }

    // Makes a host folder privately writable: an overlay whose upper layer
    // lives on the stage. The host's content stays visible; nothing reaches
    // the host. A folder inside one already laid is writable already.
    bool overlay(const std::string& dir, bool force = false)
    {
        if (dir == "/") fail("will not lay an overlay over /");
        if (!force)
            for (size_t a = dir.size(); a > 0; --a)
                if ((a == dir.size() || dir[a] == '/') && overlaid_.count(dir.substr(0, a))) return true;
        const std::string o = std::string(kStage) + "/ov/" + std::to_string(++overlays_);
        makeDir(o);
        makeDir(o + "/upper");
        makeDir(o + "/work");
        const std::string options = "lowerdir=" + overlayPath(dir) + ",upperdir=" + overlayPath(o + "/upper") +
            ",workdir=" + overlayPath(o + "/work");
        if (!tryMount("sandbox-overlay", dir, "overlay", 0, options)) return false;
        overlaid_.insert(dir);
        return true;
    }

    static void readOnly(const std::string& dir)
    {
        if (!bindTree(dir, dir) || !remountReadOnly(dir)) warn(dir + " stays the host's");
    }

    // Every host folder a service might write to is private, whatever the
    // host holds: each folder at the top of the tree but the ones the sandbox
    // replaces gets an overlay. Folders mounted inside them (a container's
    // resolv.conf, a separate /var/log) are held on the stage first and come
    // back on top, each a private overlay again if it is a folder. Where the
    // kernel refuses an overlay (mounts inside that this user may not cover),
    // the folder turns read-only instead; / itself turns read-only last.
    void makeTopsPrivate()
    {
        std::vector<std::string> tops;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/", ec)) {
            const std::string t = e.path();
            if (e.path().filename().string()[0] == '.' || e.is_symlink(ec) || !e.is_directory(ec)) continue;
            if (t == "/proc" || t == "/sys" || t == "/dev" || t == "/run" || t == "/tmp") continue;
            tops.push_back(t);
        }
        const std::vector<std::string> mounts = mountPoints();
        for (const auto& t : tops) makeTopPrivate(t, mounts);
    }

    void makeTopPrivate(const std::string& t, const std::vector<std::string>& mounts)
    {
        // Outermost first (mountinfo lists a mount after the one it sits on);
        // a mount below a held one comes along with it.
        std::vector<std::string> held;
        for (const auto& mp : mounts) {
            if (!under(mp, t)) continue;
            bool inside = false;
            for (const auto& h : held) inside = inside || under(mp, h);
            if (!inside) held.push_back(mp);
        }
        const std::string keep = std::string(kStage) + "/keep" + t;
        std::vector<std::string> kept;
        for (size_t i = 0; i < held.size(); ++i) {
            makeDirs(keep);
            kept.push_back(keep + "/" + std::to_string(i));
            if (isDir(held[i]))
                makeDir(kept[i]);
            else
                writeText(kept[i], "");
            if (!bindTree(held[i], kept[i])) fail(sysError("cannot hold " + held[i]));
        }
        if (!overlay(t)) {
            for (const auto& k : kept) umount2(k.c_str(), MNT_DETACH);
            readOnly(t);
            return;
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (!bindTree(kept[i], held[i])) continue;
            if (isDir(held[i]) && !overlay(held[i], true)) readOnly(held[i]);
        }
    }

    // The folder part of a path resolved (not the last part: /sbin/reboot
    // must name the file in /usr/sbin, not what the link reboot points to).
    std::string resolve(const std::string& target)
    {
        const size_t slash = target.rfind('/');
        const std::string dir = slash == 0 || slash == std::string::npos ? "/" : target.substr(0, slash);
        auto it = resolved_.find(dir);
        if (it == resolved_.end()) {
            std::error_code ec;
            it = resolved_.emplace(dir, fs::weakly_canonical(dir, ec).string()).first;
            if (ec) fail("cannot resolve " + dir + ": " + ec.message());
        }
        return (it->second == "/" ? "" : it->second) + target.substr(slash);
    }

    // Makes sure a folder exists, making its nearest existing ancestor
    // writable if not.
    void ensureDir(const std::string& dir)
    {
        if (isDir(dir)) return;
        std::string a = dir.substr(0, dir.rfind('/'));
        while (!a.empty() && !exists(a)) a = a.substr(0, a.rfind('/'));
        if (a.empty()) a = "/";
        if (!isDir(a)) fail(a + " is in the way of " + dir);
        std::error_code ec;
        const std::string real = fs::canonical(a, ec);
        if (ec || !overlay(real)) fail(sysError("cannot make " + a + " writable"));
        makeDirs(dir);
        overlaid_.insert(dir);  // made on a writable layer already
    }

    // Stand-ins for platform programs (sim/standins/map): "target standin
    // [host]". A standin without a slash names a file in sim/standins/, with
    // one a path in the source tree; "host" keeps the real program at
    // kHostOriginals/<name>.
    void placeStandins()
    {
        std::ifstream map(fdPath(srcFd_) + "/sim/standins/map");
        if (!map) fail("cannot read " + spec_.source + "/sim/standins/map");
        for (std::string line; std::getline(map, line);) {
            std::istringstream words(line);
            std::string target, standin, opts;
            words >> target >> standin;
            std::getline(words, opts);
            if (target.empty() || target[0] == '#') continue;
            if (standin.empty()) fail("map line for " + target + " names no stand-in");
            placeStandin(target, standin, opts.find("host") != std::string::npos);
        }
    }

    void placeStandin(const std::string& target, std::string standin, bool keepHost)
    {
        if (standin.find('/') == std::string::npos) standin = "sim/standins/" + standin;
        const std::string path = spec_.source + "/" + standin;
        if (faccessat(srcFd_, standin.c_str(), X_OK, 0) != 0)
            fail("stand-in " + path + " is missing or not executable");
        const std::string real = resolve(target);
        const std::string dir = real.substr(0, real.rfind('/'));
        ensureDir(dir);
        if (!overlay(dir)) fail(sysError("cannot make " + dir + " writable"));
        const std::string name = real.substr(real.rfind('/') + 1);
        const std::string original = std::string(kHostOriginals) + "/" + name;
        if (keepHost && exists(real) && !exists(original)) {
            ensureDir(kHostOriginals);
            std::error_code ec;
            fs::copy_file(real, original, ec);
            if (ec) fail("cannot keep " + real + ": " + ec.message());
        }
        if (unlink(real.c_str()) != 0 && errno != ENOENT) fail(sysError("cannot replace " + real));
        makeLink(path, real);
    }

    // The network change's confirmation program, from the build, where the
    // system has it: every network apply starts it. Seen through the held
    // build tree: a clone under /tmp is covered by the stage here.
    void linkNetconfirm()
    {
        if (faccessat(buildFd_, "bin/netconfirm", X_OK, 0) != 0) return;
        if (!overlay("/usr/bin")) fail(sysError("cannot make /usr/bin writable"));
        if (unlink("/usr/bin/netconfirm") != 0 && errno != ENOENT) fail(sysError("cannot replace /usr/bin/netconfirm"));
        makeLink(spec_.build + "/bin/netconfirm", "/usr/bin/netconfirm");
    }

    // The user scripts' account, where the sandbox maps more ids than its own
    // (as root): scriptd drops to it. With only root mapped (an ordinary
    // user's sandbox) there is no second user, and the tests that need one skip.
    static void addScriptUser()
    {
        std::ifstream map("/proc/self/uid_map");
        unsigned long inside, outside, count, ids = 0;
        while (map >> inside >> outside >> count) ids += count;
        if (ids <= 1) return;
        std::ifstream passwd("/etc/passwd");
        for (std::string line; std::getline(passwd, line);)
            if (line.rfind("scriptuser:", 0) == 0) return;
        writeText("/etc/group", "scriptuser:x:4100:\n", O_APPEND);
        writeText("/etc/passwd", "scriptuser:x:4100:4100:scripts:/home/scriptuser:/bin/false\n", O_APPEND);
    }

    // The trees come back where they were if something above covered them
    // (a CI clone may live under /tmp). Parents before children.
    void bringTreesBack()
    {
        std::map<std::string, int> trees{{spec_.source, srcFd_}, {spec_.build, buildFd_}};
        for (const auto& [path, fd] : trees) {
            struct stat want {
            }, have{};
            if (fstat(fd, &want) != 0) fail(sysError("cannot stat " + path));
            if (lstat(path.c_str(), &have) == 0 && have.st_dev == want.st_dev && have.st_ino == want.st_ino) continue;
            makeDirs(path);
            if (!bindTree(fdPath(fd), path)) fail(sysError("cannot show " + path + " again"));
        }
    }

    // The boot-loader environment: two redundant copies in the state folder,
    // read and written by the real fw_printenv/fw_setenv through
    // /etc/fw_env.config. A fresh state folder gets what a delivered
    // controller boots with (partition a, the software's own version as the
    // other partition's, the default board's MAC addresses); a kept one keeps
    // its environment.
    void makeBootEnvironment()
    {
        char sizes[64];
        std::snprintf(sizes, sizeof sizes, " 0x0 0x%zx\n", kBootEnvSize);
        writeText("/etc/fw_env.config", kBootEnv + std::string(sizes) + kBootEnvRedund + sizes);
        struct stat st {};
        for (const char* f : {kBootEnv, kBootEnvRedund})
            if (stat(f, &st) == 0 && st.st_size > 0) return;
        const std::string setenv = std::string(kHostOriginals) + "/fw_setenv";
        if (access(setenv.c_str(), X_OK) != 0) {
            warn("no fw_setenv on the host (libubootenv-tool); no boot-loader environment");
            return;
        }
        for (const char* f : {kBootEnv, kBootEnvRedund}) writeText(f, std::string(kBootEnvSize, '\0'));
        std::string version = "0.0.0";
        std::ifstream cache(spec_.build + "/CMakeCache.txt");
        const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
        for (std::string line; std::getline(cache, line);)
            if (line.rfind(key, 0) == 0 && line.size() > key.size()) version = line.substr(key.size());
        const std::string script = "partname=a\npartidx=2\nprev_sw_vers=" + version +
            "\nethaddr=02:50:44:55:00:01\neth1addr=02:50:44:55:00:02\n";
        if (!runWithInput({setenv, "-f", "/dev/null", "-s", "/dev/stdin"}, script))
            warn("the boot-loader environment could not be written");
    }

    // Runs a program with `input` on its standard input, its output on our
    // stderr and its complaints dropped; true when it exits 0.
    static bool runWithInput(const std::vector<std::string>& args, const std::string& input)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(in[0]);
        if (rc == 0 && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {}
        close(in[1]);
        if (rc != 0) return false;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static void bringLoopbackUp()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(sysError("cannot bring lo up"));
        ifreq req{};
        std::strncpy(req.ifr_name, "lo", sizeof req.ifr_name - 1);
        bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
        req.ifr_flags |= IFF_UP;
        ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
        const int err = errno;
        close(fd);
        errno = err;
        if (!ok) fail(sysError("cannot bring lo up"));
    }

    const WorldSpec& spec_;
    int srcFd_ = -1, buildFd_ = -1, stateFd_ = -1;
    int overlays_ = 0;
    std::set<std::string> overlaid_;
    std::map<std::string, std::string> resolved_;
};

}  // namespace

bool buildWorld(const WorldSpec& spec)
{
    try {
        World(spec).build();
        return true;
    } catch (const std::exception& e) {
        warn(e.what());
        return false;
    }
}

}  // namespace sandbox
