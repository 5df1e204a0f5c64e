/*
 * Mounts a FUSE file system whose server answers only the opening handshake, so whatever then asks
 * it for something waits. The constructor prepares the descriptor and mount options in the parent;
 * enter_in_child, run after a fork, mounts in a private namespace and leaves a server process
 * behind while the caller carries on. A failed preparation leaves _options empty, which makes
 * enter_in_child exit instead of mounting.
 */
#include "support/hung_mount.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace quellis::testing {

namespace {

// The server: answers the kernel's FUSE_INIT and nothing else, until the file system goes.
[[noreturn]] void serve_hung_mount(int fd) {
    static char request[1 << 17];
    for (;;) {
        const ssize_t got = ::read(fd, request, sizeof request);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            _exit(0); // the file system was aborted or unmounted
        }
        if (static_cast<std::size_t>(got) < sizeof(fuse_in_header))
            continue;
        fuse_in_header in{};
        std::memcpy(&in, request, sizeof in);
        if (in.opcode != FUSE_INIT)
            continue; // left waiting for good
        struct {
            fuse_out_header header;
            fuse_init_out init;
        } reply{};
        // The length covers header and body, and unique ties the reply to its request; the error
        // field stays 0 from the braces.
        reply.header.len = sizeof reply;
        reply.header.unique = in.unique;
        reply.init.major = FUSE_KERNEL_VERSION;
        reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
        reply.init.max_readahead = 4096;
        reply.init.max_write = 4096;
        reply.init.max_background = 1;
        reply.init.congestion_threshold = 1;
        reply.init.time_gran = 1;
        [[maybe_unused]] const ssize_t sent = ::write(fd, &reply, sizeof reply);
    }
}

} // namespace

HungMount::HungMount(std::string mount_point) : _mount_point(std::move(mount_point)) {
    std::error_code ignored;
    std::filesystem::create_directories(_mount_point, ignored);
    if (::geteuid() != 0) {
        _why_not = "mounting a FUSE file system in a namespace of its own needs root";
        return;
    }
    // O_CLOEXEC drops the descriptor from a program the child executes, while the forked server,
    // which never execs, keeps its copy.
    _fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (_fd < 0) {
        _why_not = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return;
    }
    _options = "fd=" + std::to_string(_fd) + ",rootmode=40000,user_id=0,group_id=0";
}

HungMount::~HungMount() {
    close_device();
}

void HungMount::close_device() {
    if (_fd >= 0)
        ::close(_fd);
    // With -1 a second close, as from the destructor, does nothing.
    _fd = -1;
}

void HungMount::enter_in_child() const {
    // The order matters: a namespace of its own first, then private propagation so that the mount
    // stays out of the host's tree, then the mount itself; the first failure ends the child.
    if (_fd < 0 || _options.empty() || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("quellis-hung", _mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV, _options.c_str()) != 0)
        _exit(CANNOT_MOUNT_STATUS);
    const pid_t server = ::fork();
    if (server < 0)
        _exit(CANNOT_MOUNT_STATUS);
    if (server == 0) {
        // Ends with the daemon's main thread; the file system is aborted as its last descriptor closes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve_hung_mount(_fd);
    }
}

} // namespace quellis::testing
