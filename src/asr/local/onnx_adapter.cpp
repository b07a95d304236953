/*
 * Turns model files into ONNX Runtime sessions and opens local streaming sessions on top of the
 * model loaders. A session request is resolved to a model folder, and the files in that folder
 * decide which loader runs. The session builder configures the options first, then reads the model
 * into memory and creates the session from those bytes. The CUDA probe result and the count of
 * built sessions are shared by the whole process.
 */
#include "asr/local/onnx_adapter.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "asr/local/model_catalog.hpp"
#include "asr/local/parakeet_onnx.hpp"
#include "asr/local/sensevoice_onnx.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;

namespace dovize::asr {

namespace {
std::atomic<uint64_t> g_sessions_built{0};

// Frees the options on every return path of the builder; the pointer stays null if creating them
// failed, and then nothing is released.
struct OptionsGuard {
  OrtSessionOptions* p = nullptr;
  ~OptionsGuard() {
    if (p) ort::api().ReleaseSessionOptions(p);
  }
};

// The probe runs once, on the first call, and its answer is kept, so provider libraries added
// later go unnoticed until the process restarts.
bool cuda_available() {
  static const bool available = [] {
    const OrtApi& api = ort::api();
    char** names = nullptr;
    int count = 0;
    if (OrtStatus* st = api.GetAvailableProviders(&names, &count)) {
      api.ReleaseStatus(st);
      return false;
    }
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || std::strcmp(names[i], "CUDAExecutionProvider") == 0;
    // The name list belongs to the runtime and goes back with its count before the early return
    // below, so neither outcome leaks it.
    if (OrtStatus* st = api.ReleaseAvailableProviders(names, count)) api.ReleaseStatus(st);
    if (!found) return false;
    // The runtime lists CUDA when it was built with it, but the provider
    // itself is a separate library beside the runtime; without it the
    // request could only fail (noisily).
    const std::string file = ort::runtime_file();
    if (file.empty()) return false;
    const fs::path dir = fs::path(file).parent_path();
    std::error_code ec;
    // With the error code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    return fs::exists(dir / "libonnxruntime_providers_shared.so", ec) &&
           fs::exists(dir / "libonnxruntime_providers_cuda.so", ec);
  }();
  return available;
}

// Asks for the CUDA provider when the runtime has it; any failure leaves the
// CPU provider alone, without a message.
void try_append_cuda(OrtSessionOptions* options) {
  const OrtApi& api = ort::api();
  if (!cuda_available()) return;
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  if (OrtStatus* st = api.CreateCUDAProviderOptions(&cuda)) {
    api.ReleaseStatus(st);
    return;
  }
  if (OrtStatus* st = api.SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda)) api.ReleaseStatus(st);
  api.ReleaseCUDAProviderOptions(cuda);
}

Result<std::vector<char>> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(std::generic_category().message(errno ? errno : ENOENT));
  std::vector<char> bytes;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  // A failed tellg gives -1, which the cast to size_t below would turn into a huge allocation.
  if (end < 0) return err("cannot determine the file length");
  bytes.resize(static_cast<size_t>(end));
  in.seekg(0, std::ios::beg);
  // An empty file skips the read and comes back as an empty vector, not as an error.
  if (!bytes.empty() && !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    return err(std::generic_category().message(errno ? errno : EIO));
  return bytes;
}

}  // namespace

uint64_t onnx_sessions_built() { return g_sessions_built.load(); }

// Failures in the required settings, the file read or the session creation end the build with a
// prefixed message; the arena and CUDA steps may fail without stopping it.
Result<std::shared_ptr<ort::Session>> build_onnx_session(const fs::path& model_path, const LocalModelOptions& options) {
  const OrtApi& api = ort::api();
  OptionsGuard so;
  if (auto e = ort::take_status(api.CreateSessionOptions(&so.p)); !e.empty())
    return err("Failed to create session builder: " + e);
  if (auto e = ort::take_status(api.SetSessionGraphOptimizationLevel(so.p, ORT_ENABLE_ALL)); !e.empty())
    return err("Failed to set optimization level: " + e);
  if (auto e = ort::take_status(api.SetInterOpNumThreads(so.p, 1)); !e.empty())
    return err("Failed to set inter_threads: " + e);
  const int intra = static_cast<int>(options.intra_op_threads.value_or(4));
  if (auto e = ort::take_status(api.SetIntraOpNumThreads(so.p, intra)); !e.empty())
    return err("Failed to set intra_threads: " + e);
  // CPU provider without its memory arena; optional.
  if (OrtStatus* st = api.DisableCpuMemArena(so.p)) api.ReleaseStatus(st);
  if (options.use_gpu.value_or(true)) try_append_cuda(so.p);

  auto bytes = read_whole_file(model_path);
  if (!bytes) return err("Failed to read model file: " + bytes.error());
  auto session = ort::create_session(std::span<const char>(bytes->data(), bytes->size()), so.p);
  if (!session) return err("Failed to create session: " + session.error());
  // Reached only after a successful creation, so failed attempts are not counted.
  g_sessions_built.fetch_add(1);
  return std::move(session).value();
}

Result<std::unique_ptr<StreamingAsrSession>> create_local_session(LocalAsrEngine& engine,
                                                                  const LocalModelOptions& options) {
  std::string id = options.model_id && !options.model_id->empty() ? *options.model_id : kSenseVoiceId;
  auto found = find_local_model_dir(*engine.manager, id);
  if (!found) return err("Local speech model is not downloaded. Download it from the Model page before use.");
  // A bare name such as "model.onnx" has an empty parent path and is rejected here, because the
  // loaders need the folder.
  if (!found->has_parent_path()) return err("Invalid model path");
  fs::path folder = found->parent_path();
  std::error_code ec;
  // The encoder file, not the model id, selects the loader; if the check itself fails, the
  // SenseVoice loader is tried.
  auto loaded = fs::exists(folder / "encoder-model.int8.onnx", ec)
                    ? load_parakeet_model(engine, options, id, folder)
                    : load_sensevoice_model(engine, options, id, folder, *found);
  if (loaded) return loaded;
  // The loader's detailed error goes only to the log; the caller gets a text built from the id and
  // folder.
  log::error("[ASR] Local model {} in {} does not load: {}", id, folder.string(), loaded.error());
  return err(local_model_not_loading_text(id, folder));
}

}  // namespace dovize::asr
