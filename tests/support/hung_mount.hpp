#pragma once
// A folder whose files never answer, for an end-to-end test of a read that hangs: a FUSE file system whose server
// answers the kernel's start request and leaves every other request (looking a file up, opening it, reading it)
// waiting for good. It is mounted in a mount namespace of the daemon's own, so nothing else on the machine sees it,
// and its server is a child of the daemon that ends with the daemon's main thread (which aborts the file system and
// frees whatever still waits on it).
//
//   HungMount hung(dir / "hung");                        // the mount point is made
//   if (!hung.usable()) GTEST_SKIP() << hung.why_not();
//   DaemonProcess d(args, DaemonProcess::Output::Collected, [&] { hung.enter_in_child(); });
//   hung.close_device();
//
// Needs /dev/fuse and the right to mount (root); usable() says whether this machine has both.
#include <string>

namespace quellis::testing {

class HungMount {
public:
    // The status the child ends with when it cannot mount.
    static constexpr int CANNOT_MOUNT_STATUS = 125;

    explicit HungMount(std::string mount_point);
    ~HungMount();
    HungMount(const HungMount &) = delete;
    HungMount &operator=(const HungMount &) = delete;

    bool usable() const { return _fd >= 0; }
    const std::string &why_not() const { return _why_not; }
    const std::string &mount_point() const { return _mount_point; }

    // In the child, after fork and before exec (system calls only): a private mount namespace, the file system
    // mounted at the mount point, and its server started as a child of its own. Ends the child with
    // CANNOT_MOUNT_STATUS when any of it fails.
    void enter_in_child() const;
    // Closes this process's copy of the FUSE device once the daemon is started: the file system is aborted when its
    // server's copy closes only if no other is left open.
    void close_device();

private:
    std::string _mount_point;
    std::string _options; // the mount's options, made before the fork
    int _fd = -1;         // /dev/fuse, close-on-exec: only the server keeps it
    std::string _why_not;
};

} // namespace quellis::testing
