// A file system that keeps file times in whole seconds, as ext4 with small
// inodes (and many network homes) does: a small ext4 image made with 128-byte
// inodes, loop-mounted in a temporary folder for the life of the object.
// Mounting needs root and a loop device; where there is none, skip_reason()
// says why.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace dovize::testing {

class WholeSecondFs {
 public:
  // An image of `mib` MiB (sparse).
  explicit WholeSecondFs(std::uintmax_t mib = 64) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      reason_ = "mounting a file system image needs root";
      return;
    }
    const fs::path image = dir_ / "whole-seconds.img";
    fs::create_directories(path());
    std::ofstream(image).close();
    fs::resize_file(image, mib << 20);
    const std::string quiet = " >/dev/null 2>&1";
    if (std::system(
            ("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext4 -q -F -I 128 '" + image.string() + "'" + quiet).c_str()) != 0) {
      reason_ = "mkfs.ext4 (e2fsprogs) could not make an ext4 image with 128-byte inodes";
      return;
    }
    if (std::system(("mount -o loop '" + image.string() + "' '" + path().string() + "'" + quiet).c_str()) != 0) {
      reason_ = "the image could not be loop-mounted here (no loop device or no right to mount)";
      return;
    }
    mounted_ = true;
    // Whole seconds indeed: a new file's times have no fraction.
    const fs::path probe = path() / "probe";
    std::ofstream(probe).close();
    struct stat st {};
    if (::stat(probe.c_str(), &st) != 0 || st.st_mtim.tv_nsec != 0 || st.st_ctim.tv_nsec != 0)
      reason_ = "the mounted image keeps times finer than a second";
    fs::remove(probe);
  }
  ~WholeSecondFs() {
    if (mounted_) (void)::umount2(path().c_str(), MNT_DETACH);
  }
  WholeSecondFs(const WholeSecondFs&) = delete;
  WholeSecondFs& operator=(const WholeSecondFs&) = delete;

  // Empty when the file system is mounted at path().
  const std::string& skip_reason() const { return reason_; }
  std::filesystem::path path() const { return dir_ / "mnt"; }

 private:
  TempDir dir_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace dovize::testing
