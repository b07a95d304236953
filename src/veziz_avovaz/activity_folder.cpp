#include "veziz_avovaz/activity_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

bool has_parent_component(const fs::path& p) {
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

}  // namespace

fs::path veziz_avovaz_dir(const fs::path& data_dir) { return data_dir / "memory" / ".veziz-avovaz"; }

Status create_activity_dir(const fs::path& dir) {
  auto made = create_private_dir(dir);
  if (made) return {};
  constexpr std::string_view kPrefix = "Failed to create private directory: ";
  std::string text = made.error();
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return err(std::move(text));
}

void warn_skipped_line(const fs::path& file, std::string_view why) {
  const std::string name = (file.parent_path().filename() / file.filename()).string();
  log::warn("[VezizAvovaz] Skipped a line of {} that holds no record: {}", name, unicode::take_code_points(why, 200));
}

Result<fs::path> ensure_veziz_avovaz_dirs(const fs::path& data_dir) {
  const fs::path root = veziz_avovaz_dir(data_dir);
  for (const char* sub : {"assets", "thumbs", "events"})
    if (auto made = create_activity_dir(root / sub); !made)
      return err("Failed to create Veziz Avovaz directory: " + made.error());
  return root;
}

Result<std::vector<fs::path>> list_day_logs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_error_text(ec));
    if (it->path().extension() == ".jsonl") out.push_back(it->path());
  }
  if (ec) return err(os_error_text(ec));
  return out;
}

Result<fs::path> resolve_veziz_avovaz_path(const fs::path& data_dir, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  const fs::path rel(relative);
  const fs::path joined = data_dir / rel;
  const fs::path root = veziz_avovaz_dir(data_dir);
  if (relative.empty() || has_parent_component(rel) || !path_lies_within(joined, root) || joined == root)
    return err("Invalid Veziz Avovaz path");
  // No link on the way from the activity folder to the file, and the real
  // path stays inside the real activity folder.
  fs::path walk = root;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(walk, ec))) return err("Invalid Veziz Avovaz path");
  for (auto it = std::next(joined.begin(), std::distance(root.begin(), root.end())); it != joined.end(); ++it) {
    walk /= *it;
    auto st = fs::symlink_status(walk, ec);
    if (ec) break;  // the rest does not exist
    if (fs::is_symlink(st)) return err("Invalid Veziz Avovaz path");
  }
  const fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return joined;
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (!ec && !path_lies_within(real, real_root)) return err("Invalid Veziz Avovaz path");
  return joined;
}

bool veziz_avovaz_file_exists(const fs::path& data_dir, std::string_view relative) {
  auto path = resolve_veziz_avovaz_path(data_dir, relative);
  if (!path) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(*path, ec));
}

Status remove_veziz_avovaz_file(const fs::path& data_dir, std::string_view relative) {
  DOVIZE_TRY_ASSIGN(auto path, resolve_veziz_avovaz_path(data_dir, relative));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(os_error_text(ec));
  return {};
}

Result<std::string> read_veziz_avovaz_file(const fs::path& data_dir, std::string_view relative, uint64_t max_bytes) {
  DOVIZE_TRY_ASSIGN(auto path, resolve_veziz_avovaz_path(data_dir, relative));
  // Never waits on a FIFO or a device put in a picture's place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err(last_os_error_text());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::string e = last_os_error_text();
    ::close(fd);
    return err(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("Veziz Avovaz file is not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return err("Veziz Avovaz file is too large");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = last_os_error_text();
      ::close(fd);
      return err(e);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > max_bytes) {
      ::close(fd);
      return err("Veziz Avovaz file is too large");
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace dovize::veziz_avovaz
