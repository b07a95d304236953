// A folder mounted at another place by bindfs, a FUSE file system of its
// own, for the life of the object (root only: tests run as root here).
// Each mount is a file system apart: record locks taken through one do not
// reach the other, as between two machines whose mounts of one network
// home carry none. skip_reason() says why there is no mount.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace dovize::testing {

class BindFsMount {
 public:
  BindFsMount(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(from);
    std::filesystem::create_directories(at);
    const std::string quiet = " >/dev/null 2>&1";
    if (::geteuid() != 0) {
      reason_ = "mounting a FUSE file system here needs root";
    } else if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse here to mount a FUSE file system with";
    } else if (std::system(("command -v bindfs" + quiet).c_str()) != 0) {
      reason_ = "bindfs is not installed";
    } else if (std::system(("bindfs '" + from.string() + "' '" + at.string() + "'" + quiet).c_str()) != 0) {
      reason_ = "bindfs could not mount here (no right to mount)";
    } else {
      mounted_ = true;
    }
  }
  ~BindFsMount() {
    if (mounted_ && std::system(("fusermount -u '" + at_.string() + "' >/dev/null 2>&1").c_str()) != 0)
      (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  BindFsMount(const BindFsMount&) = delete;
  BindFsMount& operator=(const BindFsMount&) = delete;

  const std::string& skip_reason() const { return reason_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace dovize::testing
