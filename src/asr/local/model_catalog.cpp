/*
 * Holds the catalogue of local models and decides from the files on disk whether a model is there,
 * partly downloaded or waiting for files. The lookup functions derive folders and addresses from a
 * catalogue entry; find_local_model_dir checks the folder and may first move a legacy one into
 * place, and model_status combines that answer with the staging folder and the shared download
 * record. Bundled companion files live in a process-wide map behind its own mutex and are written
 * out on demand. Download progress goes through update_download_state, which stores the change and
 * then sends the event.
 */
#include "asr/local/model_catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "asr/local/app_events.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8_lead.hpp"

namespace fs = std::filesystem;

namespace dovize::asr {

namespace {

const std::vector<std::string>& sensevoice_files() {
  static const std::vector<std::string> f{"model.onnx", "tokens.json", "config.yaml"};
  return f;
}
const std::vector<std::string>& parakeet_files() {
  static const std::vector<std::string> f{"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx",
                                          "vocab.txt", "config.json"};
  return f;
}
std::string base_url(const char* repository) { return std::string(kModelHubBase) + "/" + repository + "/resolve/main"; }

constexpr const char* kSenseVoiceLegacy = "dv-voice-s-quant";
constexpr const char* kParakeetLegacy = "dv-voice-p-v3-int8";

// Path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const fs::path& p) {
  // Copies valid sequences unchanged and decodes the longer ones only to check them: an overlong
  // form, a surrogate or a value past 0x10FFFF fails. A failed lead byte is replaced alone, and
  // the scan resumes at the next byte.
  const std::string in = p.string();
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    const size_t len = unicode::utf8_lead_length(c);
    bool valid = len > 0 && i + len <= in.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (valid && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Creates `path` (0600) with `bytes`; the error is the system's text.
Status write_new_private_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::generic_category().message(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal may interrupt the call before anything is written, so the same bytes are tried
    // again. A short write advances done and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is turned into EIO to have an error to report.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(std::generic_category().message(e));
    }
    done += static_cast<size_t>(n);
  }
  // close runs even if fsync failed, so the descriptor is not leaked. errno is saved after each
  // call because the next may overwrite it, and the first failure is the one reported.
  int sync_error = ::fsync(fd) != 0 ? errno : 0;
  int close_error = ::close(fd) != 0 ? errno : 0;
  if (sync_error || close_error) return err(std::generic_category().message(sync_error ? sync_error : close_error));
  return {};
}

std::string strip_prefix(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

std::mutex& bundled_mutex() {
  // Created on first use, so files can be registered from other static initialisers. Touch the map
  // only while holding this mutex.
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& bundled_map() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

const std::vector<LocalModelSpec>& local_model_catalog() {
  // SenseVoice needs three files but downloads one; its companions come from the bundled map or
  // the user. For the Parakeet entries the two lists are equal. The vector is const and static, so
  // the pointers that find_model_spec hands out stay valid.
  static const std::vector<LocalModelSpec> catalog{
      {kSenseVoiceId,
       base_url("sensevoice-small-quant"),
       sensevoice_files(),
       {"model.onnx"},
       "sensevoice",
       "SenseVoice Small"},
      {kParakeetV3Id, base_url("parakeet-tdt-0.6b-v3-int8"), parakeet_files(), parakeet_files(), "parakeet",
       "Parakeet V3"},
      {kParakeetV2Id, base_url("parakeet-tdt-0.6b-v2-int8"), parakeet_files(), parakeet_files(), "parakeet",
       "Parakeet V2"},
  };
  return catalog;
}

const LocalModelSpec* find_model_spec(std::string_view id) {
  for (const auto& spec : local_model_catalog())
    if (spec.id == id) return &spec;
  return nullptr;
}

std::string local_model_not_loading_text(std::string_view id, const fs::path& folder) {
  const auto* spec = find_model_spec(id);
  const std::string name = spec ? spec->display_name : std::string(id);
  return "The local model " + name + " could not be loaded from " + folder.string() +
         ": its files may be damaged. Download it again from the Model page";
}

namespace {
constexpr PresetModel kParakeetModels[] = {{kParakeetV3Id, "Parakeet V3", true}, {kParakeetV2Id, "Parakeet V2"}};
constexpr PresetModel kSenseVoiceModels[] = {{kSenseVoiceId, "SenseVoice Small", true}};
// Neither has a form, a key or a vendor of its own; Parakeet's model card
// is the vendor's.
constexpr RecogniserPage kLocalPages[] = {
    {.id = "local_parakeet",
     .name = "Parakeet",
     .group = CardGroup::main,
     .on_device = true,
     .docs_url = "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3",
     .default_model = kParakeetV3Id,
     .models = kParakeetModels},
    {.id = "local",
     .name = "SenseVoice Small",
     .on_device = true,
     .default_model = kSenseVoiceId,
     .models = kSenseVoiceModels},
};
}  // namespace

std::span<const RecogniserPage> local_recogniser_pages() { return kLocalPages; }

std::shared_ptr<ModelManager> ModelManager::create(DownloadStateHandle state, std::optional<fs::path> root) {
  auto m = std::make_shared<ModelManager>();
  m->models_root = root ? *root : models_root_dir();
  // Without a handle the manager gets a cell of its own, so later code can lock download_state
  // without a null check.
  m->download_state = state ? std::move(state) : make_download_state();
  (void)create_private_dir(m->models_root);
  m->download_control.store(static_cast<uint8_t>(DownloadControl::None));
  return m;
}

void set_bundled_model_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(bundled_mutex());
  bundled_map()[name] = std::move(bytes);
}

void forget_bundled_model_file(const std::string& name) {
  std::lock_guard lock(bundled_mutex());
  bundled_map().erase(name);
}

std::optional<std::string> bundled_model_file(const std::string& name) {
  std::lock_guard lock(bundled_mutex());
  auto it = bundled_map().find(name);
  if (it == bundled_map().end()) return std::nullopt;
  // Returns a copy, which stays usable when another thread replaces or forgets the entry after the
  // lock is released.
  return it->second;
}

fs::path models_root_dir() {
  auto data = config_dir_path();
  if (data) return *data / "models";
  return fs::path(kDataFolderName) / "models";
}

fs::path model_dir(const fs::path& root, std::string_view id) { return root / std::string(id); }

fs::path model_staging_dir(const fs::path& root, std::string_view id) {
  // A sibling of the final folder: unfinished files here cannot make the model look present, and
  // estimate_download_progress adds up their sizes.
  return root / (std::string(id) + ".downloading");
}

std::vector<std::string> required_model_files(std::string_view id) {
  // This is download_files, not files, so SenseVoice's companions are left out. An unknown id gets
  // model.onnx.
  if (const auto* spec = find_model_spec(id)) return spec->download_files;
  return {"model.onnx"};
}

std::vector<std::string> model_file_urls(const std::vector<std::string>& files, std::string_view id) {
  const auto* spec = find_model_spec(id);
  // Unknown ids use the SenseVoice address; that entry is part of the catalogue, so spec is not
  // null below.
  if (spec == nullptr) spec = find_model_spec(kSenseVoiceId);
  std::vector<std::string> urls;
  for (const auto& f : files) urls.push_back(spec->download_base_url + "/" + f);
  return urls;
}

std::vector<std::string> model_file_urls(const std::vector<std::string>& files, std::string_view id,
                                         const std::string& hub_base) {
  auto urls = model_file_urls(files, id);
  if (hub_base.empty()) return urls;
  // Only the leading base is exchanged: base/repo/resolve/main/f becomes
  // hub_base/repo/resolve/main/f. hub_base should have no trailing slash, since the part that is
  // kept begins with one.
  const std::string_view base(kModelHubBase);
  for (auto& u : urls)
    if (u.rfind(base, 0) == 0) u = hub_base + u.substr(base.size());
  return urls;
}

bool is_plain_model_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is needed to include the NUL, at which a plain C string would stop. An id that
  // passes is a single path component, so model_dir stays directly below the root.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool all_model_files_present(const fs::path& folder, const std::vector<std::string>& files) {
  for (const auto& name : files) {
    // Only existence and a size above zero are checked, not the contents. An empty list counts as
    // present.
    std::error_code ec;
    auto size = fs::file_size(folder / name, ec);
    if (ec || size == 0) return false;
  }
  return true;
}

void remove_legacy_model_dir(const fs::path& root, std::string_view legacy_name) {
  fs::path dir = root / std::string(legacy_name);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is found too; remove_all deletes a
  // link itself, not its target.
  if (!fs::exists(fs::symlink_status(dir, ec))) return;
  fs::remove_all(dir, ec);
  if (ec) log::warn("[ModelManager] Failed to remove legacy Dovize model directory {}: {}", legacy_name, ec.message());
}

std::vector<std::string> write_bundled_model_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (const char* name : {"tokens.json", "config.yaml"}) {
    fs::path target = folder / name;
    std::error_code ec;
    // Whatever already has the name is kept, even a dangling link, so a file placed by the user is
    // not overwritten.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    auto bytes = bundled_model_file(name);
    if (!bytes) {
      // Not in this build: the user puts the file there (see
      // missing_companion_text); said once, where the model is asked for.
      missing.emplace_back(name);
      continue;
    }
    if (auto st = write_new_private_file(target, *bytes); !st) {
      log::warn("[ModelManager] Failed to write bundled {}: {}", name, st.error());
      missing.emplace_back(name);
    }
  }
  return missing;
}

std::string missing_companion_text(const std::vector<std::string>& names, const fs::path& folder) {
  std::string list;
  // The last name takes "and", the middle ones a comma: two names give "a and b", three give "a, b
  // and c".
  for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return "Missing required file" + std::string(names.size() > 1 ? "s: " : ": ") + list +
         ". This build does not include " + (names.size() > 1 ? "them" : "it") + ": put the file" +
         (names.size() > 1 ? "s" : "") + " published with the SenseVoiceSmall model into " + path_text(folder);
}

void note_missing_companions(const std::vector<std::string>& names, const fs::path& folder) {
  // Checked before the flag, so a call without names does not use up the one message per process.
  if (names.empty()) return;
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log::warn("[ModelManager] {}", missing_companion_text(names, folder));
}

bool migrate_legacy_model_dir(const ModelManager& manager, std::string_view legacy_name, std::string_view id,
                              const std::vector<std::string>& legacy_files, const std::vector<std::string>& files,
                              bool write_companions) {
  // True means that this call made the target complete; false covers an incomplete source, an
  // already complete target and a failed move alike.
  const fs::path source = manager.models_root / std::string(legacy_name);
  const fs::path target = model_dir(manager.models_root, id);
  if (!all_model_files_present(source, legacy_files)) return false;
  if (all_model_files_present(target, files)) {
    // The old copy is redundant now, yet the answer is false because nothing was moved.
    remove_legacy_model_dir(manager.models_root, legacy_name);
    return false;
  }
  std::error_code ec;
  // Renaming is tried only while the target name is free. model_status may already have created an
  // empty folder there, and then the files are copied one by one, as they are when the rename
  // fails.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(source, target, ec);
    if (!ec) {
      if (write_companions) write_bundled_model_files(target);
      log::info("[ModelManager] Migrated legacy Dovize model directory {} -> {}", legacy_name, id);
      // The old folder is gone by now, but the result can still be false: if the build lacks the
      // companions, the target may stay incomplete until the user adds them.
      return all_model_files_present(target, files);
    }
    log::warn("[ModelManager] Failed to rename legacy Dovize model directory {} -> {}: {}", legacy_name, id,
              ec.message());
  }
  if (auto created = create_private_dir(target); !created) {
    log::warn("[ModelManager] Failed to create model directory for legacy migration: {}",
              strip_prefix(created.error(), "Failed to create private directory: "));
    return false;
  }
  for (const auto& f : legacy_files) {
    std::error_code sec;
    const fs::path dst = target / f;
    if (fs::exists(fs::symlink_status(dst, sec))) {
      auto size = fs::file_size(dst, sec);
      // A non-empty file in the target wins over the legacy one; an empty one is removed and
      // copied afresh.
      if (!sec && size != 0) continue;
      if (!sec && size == 0) fs::remove(dst, sec);
    }
    std::error_code cec;
    fs::copy_file(source / f, dst, fs::copy_options::overwrite_existing, cec);
    if (cec) log::warn("[ModelManager] Failed to copy legacy Dovize model file {}: {}", f, cec.message());
  }
  if (write_companions) write_bundled_model_files(target);
  if (all_model_files_present(target, files)) {
    log::info("[ModelManager] Copied legacy Dovize model directory {} -> {}", legacy_name, id);
    // The source is deleted only once the target is complete, so after a partial copy the next
    // lookup can try again.
    remove_legacy_model_dir(manager.models_root, legacy_name);
    return true;
  }
  return false;
}

std::optional<fs::path> find_local_model_dir(const ModelManager& manager, std::string_view id) {
  const auto* spec = find_model_spec(id);
  const auto& files = spec ? spec->files : sensevoice_files();
  const fs::path dir = model_dir(manager.models_root, id);
  // A lookup may change the disk: if files are missing, the legacy folder of Parakeet V3 or
  // SenseVoice is renamed or copied into place first. Other ids end here with no result.
  if (!all_model_files_present(dir, files)) {
    bool moved = false;
    if (id == kParakeetV3Id)
      moved = migrate_legacy_model_dir(manager, kParakeetLegacy, id, parakeet_files(), parakeet_files(), false);
    else if (id == kSenseVoiceId)
      moved = migrate_legacy_model_dir(manager, kSenseVoiceLegacy, id, {"model.onnx"}, sensevoice_files(), true);
    else
      return std::nullopt;
    if (!moved || !all_model_files_present(dir, files)) return std::nullopt;
  }
  // Reached only with a complete folder, so a legacy copy left beside it can go.
  if (id == kParakeetV3Id) remove_legacy_model_dir(manager.models_root, kParakeetLegacy);
  if (id == kSenseVoiceId) remove_legacy_model_dir(manager.models_root, kSenseVoiceLegacy);
  // The answer names model.onnx whichever id was asked for; completeness was judged by the file
  // list above.
  return dir / "model.onnx";
}

void migrate_legacy_model_dirs(const ModelManager& manager) {
  migrate_legacy_model_dir(manager, kSenseVoiceLegacy, kSenseVoiceId, {"model.onnx"}, sensevoice_files(), true);
  migrate_legacy_model_dir(manager, kParakeetLegacy, kParakeetV3Id, parakeet_files(), parakeet_files(), false);
}

LocalModelPresence local_model_present(const ModelManager& manager) {
  // Unlike find_local_model_dir this migrates nothing, so a model still under its legacy name
  // counts as absent.
  return {all_model_files_present(model_dir(manager.models_root, kSenseVoiceId), sensevoice_files()),
          all_model_files_present(model_dir(manager.models_root, kParakeetV3Id), parakeet_files())};
}

std::pair<bool, float> estimate_download_progress(const ModelManager& manager, std::string_view id) {
  std::error_code ec;
  fs::directory_iterator it(model_staging_dir(manager.models_root, id), ec);
  if (ec) return {false, 0.0f};
  uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto size = it->file_size(sec);
    if (sec) continue;
    // Saturates at the largest value instead of wrapping round to a small sum.
    sum = size > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max() : sum + size;
  }
  if (sum == 0) return {false, 0.0f};
  // Rough sizes chosen by file name stand in for the real ones. Parakeet adds up to 652 + 20 + 3 ×
  // 0.5 = 673.5 MiB, so 336.75 MiB on disk give 50 percent; SenseVoice counts model.onnx alone
  // with 230 MiB.
  uint64_t estimate = 0;
  for (const auto& name : required_model_files(id)) {
    if (name.find("encoder") != std::string::npos)
      estimate += 683'671'552ull;
    else if (name.find("decoder") != std::string::npos || name.find("joint") != std::string::npos)
      estimate += 20'971'520ull;
    else if (name == "model.onnx")
      estimate += 241'172'480ull;
    else
      estimate += 524'288ull;
  }
  float percent = static_cast<float>(sum) / static_cast<float>(std::max<uint64_t>(estimate, 1)) * 100.0f;
  // Kept within 1 to 99 because the total is an estimate: 100 would claim a finished download, and
  // 0 would hide bytes already there.
  percent = std::min(std::max(percent, 1.0f), 99.0f);
  return {true, percent};
}

ModelStatus model_status(const ModelManager& manager, std::optional<std::string> id_arg) {
  const std::string id = id_arg ? *id_arg : kSenseVoiceId;
  ModelStatus status;
  auto found = find_local_model_dir(manager, id);
  if (found) {
    std::error_code ec;
    auto size = fs::file_size(*found, ec);
    status.size_bytes = ec ? 0 : size;
  } else {
    // Creates the folder, so the user has a place for the companion files even before the
    // download.
    const fs::path dir = model_dir(manager.models_root, id);
    (void)create_private_dir(dir);
    if (id == kSenseVoiceId) {
      status.missing_files = write_bundled_model_files(dir);
      if (!status.missing_files.empty()) {
        status.files_dir = path_text(dir);
        note_missing_companions(status.missing_files, dir);
      }
    }
    auto [has, percent] = estimate_download_progress(manager, id);
    if (has) status.partial_progress = percent;
  }
  {
    std::lock_guard lock(manager.download_state->mutex);
    const auto& s = manager.download_state->state;
    // The record describes one download at a time, so its progress counts only for the model it
    // names.
    if (s.in_progress && s.model_type && *s.model_type == id) status.download_progress = s.progress;
  }
  status.downloaded = found.has_value();
  if (found) status.path = path_text(*found);
  return status;
}

std::vector<RecognitionLanguage> recognition_languages() {
  return {{"zh", "Mandarin", kSenseVoiceId, "sensevoice", ""}};
}

nlohmann::ordered_json recognition_languages_json() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& l : recognition_languages()) {
    nlohmann::ordered_json j;
    j["code"] = l.code;
    j["name"] = l.name;
    j["model_dir"] = l.model_dir;
    j["model_type"] = l.model_type;
    j["flag"] = l.flag;
    list.push_back(std::move(j));
  }
  return list;
}

nlohmann::ordered_json model_for_language(std::optional<std::string>) {
  // The language is ignored. The lookup below cannot return null because the catalogue holds this
  // id.
  nlohmann::ordered_json j;
  j["dir_name"] = kSenseVoiceId;
  j["model_type"] = "sensevoice";
  j["download_base_url"] = find_model_spec(kSenseVoiceId)->download_base_url;
  return j;
}

std::string model_directory_for(const ModelManager& manager, std::optional<std::string> model_type) {
  return path_text(manager.models_root / (model_type ? *model_type : std::string(kSenseVoiceId)));
}

DownloadControl exchange_download_control(ModelManager& manager, DownloadControl request) {
  // Swaps in one step and returns the previous request, so a reader that puts None takes a pending
  // request exactly once.
  return static_cast<DownloadControl>(
      manager.download_control.exchange(static_cast<uint8_t>(request), std::memory_order_seq_cst));
}

DownloadControl current_download_control(const ModelManager& manager) {
  return static_cast<DownloadControl>(manager.download_control.load());
}

void announce_download_completed(const std::string& model_type) {
  emit_global_event(kDownloadCompletedEvent, download_completed_event(model_type));
}

void update_download_state(const ModelManager& manager, const std::string& model_type, const std::string& stage,
                           float progress, std::optional<std::string> message, std::optional<std::string> error,
                           bool in_progress) {
  {
    std::lock_guard lock(manager.download_state->mutex);
    auto& s = manager.download_state->state;
    // Each update overwrites the whole record, so a call without a message or error clears the
    // earlier one. The stored progress is limited: 120 is kept as 100.
    s.in_progress = in_progress;
    s.stage = stage;
    s.message = message;
    s.model_type = model_type;
    // NaN stays NaN (written as null); everything else is clamped.
    s.progress = std::isnan(progress) ? progress : std::min(std::max(progress, 0.0f), 100.0f);
    s.last_error = error;
  }
  // Announced after the lock is released: the mutex is not recursive, and a listener calling
  // snapshot on this thread would deadlock. Two threads updating at once can therefore announce in
  // another order than they stored.
  emit_global_event(kDownloadStatusEvent,
                    download_status_event(model_type, stage, progress, message, in_progress, error));
}

}  // namespace dovize::asr
