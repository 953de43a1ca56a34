/*
 * Gives the process a network namespace whose loopback interface is up, first with the rights it
 * has, then through a user namespace when that is refused. Errors travel back as text.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string bring_lo_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &req) != 0)
      why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  close(fd);
  return why;
}

}  // namespace

std::string enter_private_netns() {
  if (unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of our own grants the right.
    const uid_t uid = geteuid();
    // Both ids are read before unshare(), since an unmapped user namespace shows the overflow id
    // instead.
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("cannot create a network namespace: ") + std::strerror(errno);
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    // For uid 1000 the map is "0 1000 1": one id, 1000 outside and root inside.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into its namespace";
    }
  }
  return bring_lo_up();
}
