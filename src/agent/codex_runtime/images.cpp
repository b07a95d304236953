/*
 * Finds image files that the agent program mentions or leaves in its folders, and turns them into
 * private copies and history records. Paths are gathered from JSON texts by their look alone and
 * later narrowed to files that exist; a thread's own folder can be searched directly instead. The
 * search and the copy draw on the same folder list, so a folder added there becomes both searched
 * and accepted as a source. The copy also accepts the temporary folder it writes to, which lets an
 * image already copied pass through again.
 */
#include "agent/codex_runtime/images.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"

namespace dovize::agent::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string sys_text(int e) { return std::error_code(e, std::system_category()).message(); }

// The dot is dropped and case folded, so "a.PNG" gives "png"; a name without an extension gives an
// empty text, which matches no image type.
std::string extension_lower(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return unicode::ascii_lower(ext);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A repeated path keeps its first position, so a second mention does not make it count as later in
// latest_generated_images.
void push_unique(std::vector<fs::path>& list, fs::path p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

void collect_text(std::string_view raw, std::vector<fs::path>& out) {
  std::string text(unicode::trim(raw));
  if (text.rfind("file://", 0) == 0) text.erase(0, 7);
  std::string slashes = text;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  if (slashes.find("/generated_images/") == std::string::npos) return;
  if (!is_generated_image_file(fs::path(slashes))) return;
  if (text.rfind("~/", 0) == 0) {
    auto home = env("HOME");
    if (!home) return;
    // substr(2) drops the slash along with the tilde, because joining an absolute right-hand path
    // would replace the home folder instead of extending it.
    push_unique(out, fs::path(*home) / text.substr(2));
    return;
  }
  push_unique(out, fs::path(text));
}

// lstat looks at the last component itself, so a link to a folder does not count as a folder;
// links in earlier components are still followed.
bool real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool is_generated_image_file(const fs::path& path) {
  const auto ext = extension_lower(path);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
}

// Descends into array elements and object values; object keys are not examined.
void collect_generated_image_paths(const json& value, std::vector<fs::path>& candidates) {
  if (value.is_array() || value.is_object()) {
    for (const auto& v : value) collect_generated_image_paths(v, candidates);
  } else if (value.is_string()) {
    collect_text(value.get_ref<const std::string&>(), candidates);
  }
}

std::vector<fs::path> latest_generated_images(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> out;
  // Walking from the back lets the limit keep the last entries, and the reverse afterwards
  // restores their order. Of seven existing images, the third to the seventh remain. A missing
  // file uses up no place.
  for (auto it = candidates.rbegin(); it != candidates.rend() && out.size() < kMaxKeptImages; ++it) {
    std::error_code ec;
    if (is_generated_image_file(*it) && fs::is_regular_file(*it, ec)) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The order matters to find_latest_generated_image, where the earlier folder wins when times are
// equal.
std::vector<fs::path> generated_image_folders(const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> out;
  if (data_dir) push_unique(out, *data_dir / "codex" / "managed-home" / "generated_images");
  if (auto home = env("CODEX_HOME")) push_unique(out, fs::path(*home) / "generated_images");
  if (auto home = env("HOME")) push_unique(out, fs::path(*home) / ".codex" / "generated_images");
  return out;
}

fs::path generated_image_tmp_dir(const fs::path& data_dir) { return data_dir / "tmp" / "codex-generated-images"; }

std::optional<fs::path> find_latest_generated_image(std::string_view thread_id,
                                                    const std::optional<fs::path>& data_dir) {
  // The id is used as a single folder name below each root, so separators and ".." are refused
  // before the file system is touched.
  if (unicode::is_blank(thread_id) || thread_id.find('/') != std::string_view::npos ||
      thread_id.find('\\') != std::string_view::npos || thread_id == "..")
    return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& folder : generated_image_folders(data_dir)) {
    std::error_code ec;
    fs::directory_iterator it(folder / std::string(thread_id), ec);
    // A root without a folder for this thread is normal; the search goes on with the next root.
    if (ec) continue;
    std::optional<fs::path> candidate;
    fs::file_time_type candidate_time{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code e2;
      // is_regular_file follows links, so the separate link test is what excludes a link to an
      // image.
      if (!entry.is_regular_file(e2) || entry.is_symlink(e2) || !is_generated_image_file(entry.path())) continue;
      auto t = entry.last_write_time(e2);
      if (e2) t = fs::file_time_type{};
      // The first file is taken whatever its time, since the initial time value is no lower bound
      // for real file times.
      if (!candidate || t > candidate_time) {
        candidate = entry.path();
        candidate_time = t;
      }
    }
    if (candidate && (!best || candidate_time > best_time)) {
      best = candidate;
      best_time = candidate_time;
    }
  }
  return best;
}

// Only the roots are made canonical here; the caller must pass a path that already is. Comparison
// goes by whole components, so root "/d/img" does not admit "/d/img2/a.png": "img" and "img2"
// differ although one text begins with the other.
bool path_under_trusted_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (!real_folder(root)) continue;
    std::error_code ec;
    auto canon = fs::canonical(root, ec);
    if (ec) continue;
    auto r = canon.begin();
    auto p = path.begin();
    bool inside = true;
    for (; r != canon.end(); ++r, ++p) {
      if (p == path.end() || *p != *r) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  return false;
}

Result<fs::path> copy_codex_generated_image(const fs::path& path, const fs::path& data_dir,
                                            const std::function<void()>& after_check) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err("生成图片文件不存在");
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return err("生成图片不是安全的普通文件");
  // Everything from here on goes through this one descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // O_NOFOLLOW reports ELOOP when the file was replaced by a link after the lstat above.
    if (errno == ELOOP) return err("生成图片不是安全的普通文件");
    return err("生成图片文件不存在");
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err("生成图片不是安全的普通文件");
  // The limit is inclusive: exactly 26,214,400 bytes pass, one more is refused, and so is an empty
  // file.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxGeneratedImageBytes)
    return err("生成图片大小超出安全限制");
  std::error_code ec;
  // The kernel's link for the descriptor names the file actually opened, with links in parent
  // folders resolved. This needs a mounted /proc.
  fs::path canonical = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return err("解析生成图片失败: " + ec.message());
  auto roots = generated_image_folders(data_dir);
  roots.push_back(generated_image_tmp_dir(data_dir));
  if (!path_under_trusted_roots(canonical, roots)) return err("生成图片不在受信目录中");
  if (after_check) after_check();

  std::string name = canonical.filename().string();
  if (!unicode::is_valid_utf8(name) || unicode::is_blank(name)) name = "generated.png";
  fs::path target_dir = generated_image_tmp_dir(data_dir);
  // The last source folder is kept as a subfolder, so "t1/a.png" and "t2/a.png" do not overwrite
  // each other.
  std::string parent = canonical.parent_path().filename().string();
  if (unicode::is_valid_utf8(parent) && !unicode::is_blank(parent)) target_dir /= parent;
  const fs::path target = target_dir / name;
  // An image already at its target needs no copy; this matches only when data_dir itself is
  // written in canonical form.
  if (target == canonical) return target;
  if (auto made = create_private_dir(target_dir); !made) return err("创建图片临时目录失败: " + made.error());
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // The length was fixed by fstat. A file that has shrunk since gives a read of 0 and is
    // reported as EIO; bytes added since are not copied.
    if (n <= 0) return err("复制生成图片失败: " + sys_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (auto w = write_file_atomic(target, bytes); !w) return err("复制生成图片失败: " + w.error());
  return target;
}

// The extension alone decides the media type; the content is not opened. The fallback name affects
// only the label, while the path still names the real file.
Result<GeneratedImageAttachment> generated_image_attachment(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err("读取生成图片信息失败: " + sys_text(errno));
  if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || st.st_size == 0) return err("生成图片不是有效的普通文件");
  const auto ext = extension_lower(path);
  GeneratedImageAttachment a;
  if (ext == "png")
    a.media_type = "image/png";
  else if (ext == "jpg" || ext == "jpeg")
    a.media_type = "image/jpeg";
  else if (ext == "webp")
    a.media_type = "image/webp";
  else
    return err("生成图片格式不支持写入历史");
  std::string name = path.filename().string();
  a.display_name = unicode::is_valid_utf8(name) && !unicode::is_blank(name) ? name : "generated.png";
  a.size_bytes = static_cast<std::uint64_t>(st.st_size);
  a.path = path;
  return a;
}

}  // namespace dovize::agent::codex
