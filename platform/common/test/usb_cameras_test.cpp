// What the camera service shares through libcommon: the cameras settings, the
// request channel's client, the USB port texts, Base64, the scripts' folders
// and name rule, and the storage devices.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <thread>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/scriptfolders.h"
#include "pdu/storage.h"
#include "pdu/usbcams.h"
#include "pdu/users.h"
#include "pdu/util.h"
#include "pdusim/testkit.h"
#include "test_support.h"

namespace {

using testsupport::readAll;
using testsupport::writeRaw;

// The parent folders are created first, so each case also works on a fresh system.
void writeCams(const std::string& text)
{
    pdu_make_parents(PDU_USB_CAMERAS_SETTINGS_PATH);
    writeRaw(PDU_USB_CAMERAS_SETTINGS_PATH, text);
}

TEST(UsbCamerasConfig, MissingFileGivesDefaultsAndSaveReadsBack)
{
    // With the file gone, the load must take its defaults path.
    unlink(PDU_USB_CAMERAS_SETTINGS_PATH);
    UsbCamerasConfig c;
    // Filling the record with 0x5a bytes first shows that the load sets every port's fields itself
    // instead of leaving earlier memory.
    std::memset(&c, 0x5a, sizeof c);
    // PDU_FILE_DEFAULTS, not 0, tells the caller that no file was read.
    ASSERT_EQ(usbCamerasConfigLoad(&c), PDU_FILE_DEFAULTS);
    for (const auto& cam : c.cams) {
        EXPECT_EQ(cam.resolution, 0u);
        EXPECT_EQ(cam.fps, 30);
        EXPECT_EQ(cam.brightness, 0);
        EXPECT_TRUE(cam.rtspEnabled);
    }
    EXPECT_FALSE(pdu_file_exist(PDU_USB_CAMERAS_SETTINGS_PATH)) << "a load never writes";

    // Port 0 gets resolution 1, fps 15, brightness -200 and RTSP off; port 2 gets brightness
    // 32767, which is still accepted, while 40000 is refused further down.
    c.cams[0] = {1, 15, 0, -200, false, {}};
    c.cams[2].brightness = 32767;
    ASSERT_EQ(usbCamerasConfigSave(&c), 0);
    // The saved text is compact JSON with one object per port, in port order, and fields in the
    // order resolution, fps, brightness, rtspEnabled.
    EXPECT_EQ(readAll(PDU_USB_CAMERAS_SETTINGS_PATH),
              R"({"cams":[{"resolution":1,"fps":15,"brightness":-200,"rtspEnabled":false},)"
              R"({"resolution":0,"fps":30,"brightness":0,"rtspEnabled":true},)"
              R"({"resolution":0,"fps":30,"brightness":32767,"rtspEnabled":true}]})");
    UsbCamerasConfig back{};
    ASSERT_EQ(usbCamerasConfigLoad(&back), 0);
    // back starts zeroed, so a byte-for-byte match means the load rebuilt exactly the record that
    // was saved, including the member that the JSON does not name.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
}

TEST(UsbCamerasConfig, BadFilesGiveDefaultsAndStayAsTheyAre)
{
    // Each text is refused as a whole: empty, not JSON, not an object, cams not an array,
    // resolution 2, fps 0 or 61, brightness 40000, a fractional fps, rtspEnabled given as a
    // number, or a missing field.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        R"({"cams":{}})",
        R"({"cams":[{"resolution":2,"fps":15,"brightness":0,"rtspEnabled":true}]})",
        R"({"cams":[{"resolution":0,"fps":0,"brightness":0,"rtspEnabled":true}]})",
        R"({"cams":[{"resolution":0,"fps":61,"brightness":0,"rtspEnabled":true}]})",
        R"({"cams":[{"resolution":0,"fps":10,"brightness":40000,"rtspEnabled":true}]})",
        R"({"cams":[{"resolution":0,"fps":10.5,"brightness":0,"rtspEnabled":true}]})",
        R"({"cams":[{"resolution":0,"fps":10,"brightness":0,"rtspEnabled":1}]})",
        R"({"cams":[{"resolution":0,"fps":10,"brightness":0}]})",
    };
    for (const char* text : cases) {
        writeCams(text);
        UsbCamerasConfig c{};
        // A refused file still leaves the defaults in the record (port 1's fps is 30), and the
        // file keeps its text unchanged.
        EXPECT_NE(usbCamerasConfigLoad(&c), 0) << text;
        EXPECT_EQ(c.cams[1].fps, 30) << text;
        EXPECT_EQ(readAll(PDU_USB_CAMERAS_SETTINGS_PATH), text);
    }
    // Fewer entries: the later ports keep their defaults.
    writeCams(R"({"cams":[{"resolution":1,"fps":5,"brightness":-1,"rtspEnabled":false}]})");
    UsbCamerasConfig c{};
    ASSERT_EQ(usbCamerasConfigLoad(&c), 0);
    EXPECT_EQ(c.cams[0].fps, 5);
    EXPECT_EQ(c.cams[1].fps, 30);

    // Save checks the same ranges as the load: fps 0 on one port, or resolution 2 on another,
    // refuses the whole save with PDU_FILE_BAD_CONTENT.
    UsbCamerasConfig bad;
    usbCamerasConfigDefaultsGet(&bad);
    bad.cams[1].fps = 0;
    EXPECT_EQ(usbCamerasConfigSave(&bad), PDU_FILE_BAD_CONTENT);
    bad.cams[1].fps = 10;
    bad.cams[2].resolution = 2;
    EXPECT_EQ(usbCamerasConfigSave(&bad), PDU_FILE_BAD_CONTENT);
}

TEST(UsbCamerasConfig, ChangeStampSeesOtherWritersOnly)
{
    UsbCamerasConfig c;
    usbCamerasConfigDefaultsGet(&c);
    ASSERT_EQ(usbCamerasConfigSave(&c), 0);
    // The first check records the stamp of the save just made, so the second check reports no
    // change.
    checkUsbCamsSettingsChanged();
    EXPECT_EQ(checkUsbCamsSettingsChanged(), 0);
    c.cams[0].fps = 12;
    ASSERT_EQ(usbCamerasConfigSave(&c), 0);
    // A save on its own counts as a change for the checker.
    EXPECT_NE(checkUsbCamsSettingsChanged(), 0);
    c.cams[0].fps = 13;
    ASSERT_EQ(usbCamerasConfigSave(&c), 0);
    // After its own save, a writer takes the new stamp as already seen, so its next check does not
    // report its own write.
    settingsUsbCamsLastChangeUpdate();
    EXPECT_EQ(checkUsbCamsSettingsChanged(), 0);
}

// A stand-in service on "/tmp/usbd.sock": answers each request with its
// type * 10 + port, so the test sees what reached it.
TEST(UsbServiceClient, RequestsCarryTheRecordAndWaitForTheStatus)
{
    const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, PDU_USB_SERVICE_SOCKET);
    unlink(PDU_USB_SERVICE_SOCKET);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<UsbServiceRequest> seen;
    std::thread service([&] {
        for (int i = 0; i < 6; ++i) {
            UsbServiceRequest r{};
            // Each request must arrive as one datagram of exactly 372 bytes.
            ASSERT_EQ(recv(server, &r, sizeof r, 0), 372);
            seen.push_back(r);
            // A device notification carries an empty reply path, as seen[0] shows, so the service
            // sends nothing back and the client does not wait; every other request names the
            // socket that the status is sent to.
            if (r.replyPath[0]) {
                sockaddr_un to{};
                to.sun_family = AF_UNIX;
                std::strcpy(to.sun_path, r.replyPath);
                const uint32_t status = r.type * 10 + r.cam.port;
                sendto(server, &status, sizeof status, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
        }
    });
    ASSERT_EQ(usbApiBegin(), 0);
    EXPECT_EQ(usbServiceDeviceNotify("video3", true), 0);
    EXPECT_EQ(usbServiceDeviceNotify("video3", false), 0);
    // 31 comes from request type 3 and port 1; the snapshot calls give 22, 20 and 21, so each
    // snapshot has type 2, carries its port, and differs only in the target (0 TFTP, 1 storage, 3
    // script).
    EXPECT_EQ(usbServiceWebStreamControl(1, 1), 31);
    EXPECT_EQ(usbServiceSnapshotTftp(2, "shot.jpg"), 22);
    EXPECT_EQ(usbServiceSnapshotStorageIdx(0, 3, "a.jpg"), 20);
    EXPECT_EQ(usbServiceSnapshotScript(1, "s.py", "b.jpg"), 21);
    // Joining before reading seen keeps the vector from being read while the thread still appends
    // to it.
    service.join();
    usbApiEnd();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_STREQ(seen[0].deviceName, "video3");
    EXPECT_EQ(seen[0].replyPath[0], 0);
    EXPECT_EQ(seen[1].type, 1u);
    EXPECT_EQ(seen[2].cam.on, 1);
    EXPECT_STREQ(seen[3].cam.fileName, "shot.jpg");
    EXPECT_EQ(seen[3].cam.target, 0u);
    EXPECT_EQ(seen[4].cam.storageIdx, 3);
    EXPECT_EQ(seen[4].cam.target, 1u);
    EXPECT_STREQ(seen[5].cam.scriptName, "s.py");
    EXPECT_EQ(seen[5].cam.target, 3u);
    // The client removes each reply socket it made once the status has come back.
    for (const auto& r : seen) {
        if (r.replyPath[0]) {
            EXPECT_FALSE(pdu_file_exist(r.replyPath)) << "reply socket removed";
        }
    }
    close(server);
    unlink(PDU_USB_SERVICE_SOCKET);
    // With the service socket closed and unlinked, even a notification that needs no answer
    // returns -1.
    EXPECT_EQ(usbServiceDeviceNotify("video0", true), -1) << "no service";
    EXPECT_STREQ(usbGetErrorString(4), "Camera is not connected");
}

TEST(UsbPorts, IdentifiersAndRtspUrl)
{
    // Ports 1, 2 and 4 map to "1.1", "1.2" and "1.3"; port 3 has no identifier and gives null.
    EXPECT_STREQ(getGenericPortIdentifier(1), "1.1");
    EXPECT_STREQ(getGenericPortIdentifier(2), "1.2");
    EXPECT_STREQ(getGenericPortIdentifier(4), "1.3");
    EXPECT_EQ(getGenericPortIdentifier(3), nullptr);
    char url[256];
    pdu_make_parents(PDU_LAN_CONFIG_PATH);
    writeRaw(PDU_LAN_CONFIG_PATH,
             R"({"activeIfaceNum":2,"iface":[{"ip":"10.1.2.3","mask":"255.0.0.0","gate":"10.0.0.1","dhcp":false},)"
             R"({"ip":"10.9.9.9","mask":"255.0.0.0","gate":"10.0.0.1","dhcp":false}],"bridged":false,"dns":[]})");
    // The fourth argument picks the interface entry and the third the camera, numbered from 1 in
    // the path: (1, 0) gives the first entry's address and cam2, (0, 1) the second entry's and
    // cam1.
    ASSERT_EQ(usbServiceGetRTSPUrl(url, sizeof url, 1, 0), 0);
    EXPECT_STREQ(url, "rtsp://10.1.2.3:8554/cam2");
    ASSERT_EQ(usbServiceGetRTSPUrl(url, sizeof url, 0, 1), 0);
    EXPECT_STREQ(url, "rtsp://10.9.9.9:8554/cam1");
    // Camera 3 is out of range, and a 10-byte buffer cannot hold the URL; both give -1.
    EXPECT_EQ(usbServiceGetRTSPUrl(url, sizeof url, 3, 0), -1);
    EXPECT_EQ(usbServiceGetRTSPUrl(url, 10, 0, 0), -1);
}

TEST(Base64, RoundTripsAndRefusesBadText)
{
    struct {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"user:pw", "dXNlcjpwdw=="},
                 {"\xff\xfe\x00", "//4A"}};
    for (const auto& c : cases) {
        // The last case has a NUL byte inside, so its length is set to 3 instead of taken from
        // strlen.
        const size_t n = c.plain[0] == '\xff' ? 3 : std::strlen(c.plain);
        // len starts at 99 so that the check below shows the encoder set it.
        size_t len = 99;
        char* coded = base64_encode(reinterpret_cast<const unsigned char*>(c.plain), n, &len);
        ASSERT_NE(coded, nullptr);
        EXPECT_STREQ(coded, c.coded);
        EXPECT_EQ(len, std::strlen(c.coded));
        std::free(coded);
        unsigned char* plain = base64_decode(c.coded, std::strlen(c.coded), &len);
        ASSERT_NE(plain, nullptr);
        // The decoded text is built with an explicit length, which keeps the embedded NUL in the
        // comparison.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), len), std::string(c.plain, n));
        std::free(plain);
    }
    // Refused: a group too short, three padding signs, data after padding, a sign outside the
    // alphabet, padding at the start, and a padded group followed by another.
    for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=AAA", "Zg==Zg=="}) {
        size_t len = 0;
        EXPECT_EQ(base64_decode(bad, std::strlen(bad), &len), nullptr) << bad;
    }
}

TEST(ScriptFolders, NameRuleAndFolder)
{
    struct {
        const char* name;
        bool ok;
    } cases[] = {{"a.py", true},    {"Cam_Shot-1.PY", true}, {"", false},       {".py", false},
                 {"a.txt", false},  {"../a.py", false},      {"a/b.py", false}, {"a..b.py", false},
                 {"a\n.py", false}, {".a.py", false},        {nullptr, false}};
    // Letters, digits, underscore and hyphen pass with .py in either case; empty, a bare ".py",
    // another extension, path parts, "..", a newline, a leading dot and null are refused.
    for (const auto& c : cases) {
        EXPECT_EQ(scriptNameIsValid(c.name), c.ok) << (c.name ? c.name : "null");
    }
    // 47 characters plus ".py" (50 in all) is accepted; one more character is refused.
    EXPECT_TRUE(scriptNameIsValid((std::string(47, 'x') + ".py").c_str()));
    EXPECT_FALSE(scriptNameIsValid((std::string(48, 'x') + ".py").c_str()));
    char dir[256];
    // The folder is the script's name under /home/scriptuser/data; a name that fails the rule, or
    // a 10-byte buffer, gives -1.
    ASSERT_EQ(scriptGetBaseDirPath(dir, sizeof dir, "cam.py"), 0);
    EXPECT_STREQ(dir, "/home/scriptuser/data/cam.py");
    EXPECT_EQ(scriptGetBaseDirPath(dir, sizeof dir, "../../etc"), -1);
    EXPECT_EQ(scriptGetBaseDirPath(dir, 10, "cam.py"), -1);
}

TEST(Storage, DevicesAreMountFoldersAndNamesArePlain)
{
    // Before anything is mounted, no device counts and any access gives STORAGE_NO_DEVICE.
    EXPECT_EQ(storageGetNumber(), 0);
    char data[] = "picture";
    EXPECT_EQ(storageFileRW(0, "a.jpg", data, 7, 0), STORAGE_NO_DEVICE);
    // Devices are what is mounted on the slot folders; storage3 is a stale
    // mount point, no device.
    ASSERT_EQ(system("mkdir -p /run/media/storage0 /run/media/storage1 /run/media/storage3 && "
                     "mount -t tmpfs -o size=1m tmpfs /run/media/storage0 && "
                     "mount -t tmpfs -o size=1m tmpfs /run/media/storage1"),
              0);
    // Only the two tmpfs mounts count, and index 1 writes into storage1.
    EXPECT_EQ(storageGetNumber(), 2);
    EXPECT_EQ(storageFileRW(1, "a.jpg", data, 7, 0), 0);
    EXPECT_EQ(readAll("/run/media/storage1/a.jpg"), "picture");
    char back[16] = {};
    // The last argument 1 reads; the 16-byte buffer holds the 7 bytes, and its remaining zeros end
    // the string.
    EXPECT_EQ(storageFileRW(1, "a.jpg", back, sizeof back, 1), 0);
    EXPECT_STREQ(back, "picture");
    EXPECT_EQ(storageFileRW(1, "a.jpg", back, 3, 1), STORAGE_IO_ERROR) << "too long for the buffer";
    // Empty names, names with a folder part and absolute paths are refused even on a device that
    // exists.
    for (const char* bad : {"", "../a.jpg", "x/a.jpg", "/etc/a.jpg"}) {
        EXPECT_EQ(storageFileRW(0, bad, data, 7, 0), STORAGE_BAD_NAME) << bad;
    }
    EXPECT_EQ(storageFileRW(2, "a.jpg", data, 7, 0), STORAGE_NO_DEVICE);
    // A link planted on the device leads no write elsewhere.
    writeRaw("/tmp/victim", "safe");
    ASSERT_EQ(symlink("/tmp/victim", "/run/media/storage0/link.jpg"), 0);
    // Writing through the name replaces the link with a regular file, so the link's target keeps
    // its old text.
    EXPECT_EQ(storageFileRW(0, "link.jpg", data, 7, 0), 0);
    EXPECT_EQ(readAll("/tmp/victim"), "safe");
    EXPECT_EQ(readAll("/run/media/storage0/link.jpg"), "picture");
    writeRaw("/tmp/src.txt", "log");
    // With the last argument 0, an existing name gives STORAGE_EXISTS; with 1 it is overwritten.
    EXPECT_EQ(storageFileCopy(0, "/tmp/src.txt", "log.txt", 0), 0);
    EXPECT_EQ(storageFileCopy(0, "/tmp/src.txt", "log.txt", 0), STORAGE_EXISTS);
    EXPECT_EQ(storageFileCopy(0, "/tmp/src.txt", "log.txt", 1), 0);
    EXPECT_EQ(readAll("/run/media/storage0/log.txt"), "log");

    // A fetch writes into the caller's descriptor; a link on the device is
    // not followed; a file over the limit is too big, with nothing written.
    const int out = open("/tmp/fetched", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    // The last argument is a size limit: the 3-byte file fits 3, while a limit of 2 gives
    // STORAGE_TOO_BIG.
    EXPECT_EQ(storageFileFetch(0, "log.txt", out, 3), STORAGE_OK);
    EXPECT_EQ(readAll("/tmp/fetched"), "log");
    // The file is emptied here, so the final read shows that none of the failing fetches wrote to
    // it.
    ASSERT_EQ(ftruncate(out, 0), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/run/media/storage0/link2.txt"), 0);
    EXPECT_EQ(storageFileFetch(0, "link2.txt", out, 100), STORAGE_IO_ERROR);
    EXPECT_EQ(storageFileFetch(0, "log.txt", out, 2), STORAGE_TOO_BIG);
    EXPECT_EQ(storageFileFetch(0, "../log.txt", out, 100), STORAGE_BAD_NAME);
    EXPECT_EQ(storageFileFetch(2, "log.txt", out, 100), STORAGE_NO_DEVICE);
    EXPECT_EQ(readAll("/tmp/fetched"), "");

    // A FIFO on the device (a stick of any file system may carry one) is
    // refused at once, never waited on for a writer.
    ASSERT_EQ(mkfifo("/run/media/storage0/pipe.set", 0644), 0);
    // Runs the call in a forked child and returns its exit status, or -1 once the time bound
    // passes and the child is killed, so a call that blocks on the FIFO fails the check instead of
    // hanging the test.
    const auto answers = [](const std::function<int()>& call) {
        const pid_t pid = fork();
        if (pid == 0) _exit(call());
        int status = 0;
        const auto giveUp = std::chrono::steady_clock::now() + pdusim::testkit::bound(std::chrono::seconds(10));
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > giveUp) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            // The child is polled every 5 ms until it exits or the time runs out.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(answers([out] { return storageFileFetch(0, "pipe.set", out, 100); }), STORAGE_IO_ERROR);
    EXPECT_EQ(answers([] {
                  char buffer[16];
                  return storageFileRW(0, "pipe.set", buffer, sizeof buffer, 1);
              }),
              STORAGE_IO_ERROR);
    close(out);
}

TEST(Users, ExistsInConfigMeansListedAndEnabled)
{
    UsersConfig c{};
    c.userNum = 2;
    std::strcpy(c.users[0].name, "viewer");
    c.users[0].enabled = true;
    std::strcpy(c.users[1].name, "off");
    // A user counts only when it is listed and enabled: "off" is listed but not enabled, "nobody"
    // is not listed, and a null config finds no one.
    EXPECT_TRUE(userExistsInConfig(&c, "viewer"));
    EXPECT_FALSE(userExistsInConfig(&c, "off"));
    EXPECT_FALSE(userExistsInConfig(&c, "nobody"));
    EXPECT_FALSE(userExistsInConfig(nullptr, "viewer"));
}

}  // namespace
