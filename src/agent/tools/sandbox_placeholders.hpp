// The empty files that stand in for missing places directly in a writable
// root (/tmp) while the shell's calls run, so that nothing else comes to be
// in their place meanwhile (sandbox_mounts.cpp binds each read-only).
//
// Every call that needs one holds it by a read lock of its own on it (an
// open file description lock, which goes with the last descriptor of the
// open, so with a killed process too), in this process or another: the
// first makes it, marked as the app's and locked before it appears under
// its name (made unnamed and then linked there), and a later one takes its
// own lock on the one it finds. A call that lets go removes it only when its
// write lock is granted, that is when no other call holds it, and when it
// is still the same empty file; one that no call holds any more (its
// process was killed) is removed the same way by the next call that meets
// it. The removal takes away the read-only binds of the name in every
// sandbox, which is why a call still running must hold it.
#pragma once

#include <filesystem>
#include <vector>

namespace dovize::agent {

class Placeholders {
 public:
  Placeholders() = default;
  Placeholders(const Placeholders&) = delete;
  Placeholders& operator=(const Placeholders&) = delete;
  // Lets go of each, removing those no other call holds.
  ~Placeholders();

  // Makes or joins the empty file at `path`, a missing name in an existing
  // folder; false when something else is there now.
  bool hold(const std::filesystem::path& path);

  // Whether the file at `path` is a placeholder: an empty file with the
  // app's mark, or one that a call holds.
  static bool is_placeholder(const std::filesystem::path& path);

  // Removes the placeholder at `path` when no call holds it: an empty file
  // with the app's mark that no one has locked.
  static void clear_stale(const std::filesystem::path& path);

 private:
  struct Held {
    std::filesystem::path path;
    int fd = -1;
  };
  std::vector<Held> held_;
};

}  // namespace dovize::agent
