/*
 * Finds and loads the ONNX Runtime shared library at run time, then wraps its C API in owning
 * types and error results. Calls to the runtime go through a function table that is fetched once
 * and kept, so the first caller pays for the search and later ones reuse its outcome, failure
 * included. A session is built from model bytes on top of the shared environment, run with tensors
 * that borrow the caller's buffers, and its outputs are read back as float views. Status objects
 * pass through one function that frees them and turns them into text, where empty text means
 * success.
 */
#include "asr/local/ort_api.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/library_search.hpp"

namespace dovize::asr::ort {

namespace {

constexpr const char* kRuntimeFile = "libonnxruntime.so.1";

struct Runtime {
  const OrtApiBase* base = nullptr;
  std::string file;     // the loaded library's file
  std::string failure;  // why it did not load
};

// The runtime already in the process (preloaded, say), found by its file's
// name among the loaded objects.
void* loaded_runtime() {
  std::string found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // Returning 0 makes the walk go on to the next object and 1 ends it. The whole file name
        // has to match, so /opt/x/libonnxruntime.so.1 is taken while
        // /opt/x/libonnxruntime.so.1.22.0 is passed over.
        if (info->dlpi_name == nullptr || std::filesystem::path(info->dlpi_name).filename() != kRuntimeFile) return 0;
        *static_cast<std::string*>(out) = info->dlpi_name;
        return 1;
      },
      &found);
  // RTLD_NOLOAD yields a handle only for an object that is already resident, so this step cannot
  // bring in a second copy.
  return found.empty() ? nullptr : ::dlopen(found.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

// The runtime is loaded on the first call: the one already in the process,
// else the first found in the absolute folders the loader looks in (the
// loader's own lookup by name would take an empty or relative folder in the
// working folder first), else from the place it was installed to at build
// time.
const Runtime& runtime() {
  // The static initialiser runs once even with concurrent first callers. A failed load is kept as
  // well: later calls see the same failure and do not search again.
  static const Runtime loaded = [] {
    Runtime r;
    void* handle = loaded_runtime();
    for (const auto& folder : library_search_folders()) {
      // Once a handle exists the remaining folders are skipped. If dlopen fails for one folder the
      // handle stays null and the next folder is tried.
      if (handle || !folder.is_absolute()) continue;
      const std::filesystem::path file = folder / kRuntimeFile;
      struct stat st {};
      // stat follows symbolic links, so a link to a regular file passes, while a directory or a
      // dangling link of that name does not.
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!handle) handle = dlopen(DOVIZE_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror describes the latest failed call, so the text kept here is about the build-time
      // location and not about folders tried earlier.
      const char* why = dlerror();
      r.failure = why ? why : "cannot load libonnxruntime.so.1";
      return r;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    // The base pointer is assigned inside the test, so it stays null on this path; the other
    // functions take a null base as "not loaded".
    if (!get || !(r.base = get())) {
      r.failure = "libonnxruntime.so.1 has no OrtGetApiBase";
      return r;
    }
    Dl_info info{};
    // Asking which object holds the function gives the file for all three ways of finding the
    // library, including one that was already in the process.
    if (dladdr(reinterpret_cast<void*>(get), &info) != 0 && info.dli_fname) r.file = info.dli_fname;
    return r;
  }();
  return loaded;
}

}  // namespace

const OrtApi* api_or_null() {
  // GetApi returns null for a version the library does not support. That answer is cached too,
  // which leaves api() to tell this case from a failed load by looking at the base.
  static const OrtApi* table = runtime().base ? runtime().base->GetApi(kApiVersion) : nullptr;
  return table;
}

const OrtApi& api() {
  const OrtApi* table = api_or_null();
  if (table == nullptr) {
    if (!runtime().base)
      std::fprintf(stderr, "[ASR] ONNX Runtime could not be loaded: %s\n", runtime().failure.c_str());
    else
      std::fprintf(stderr, "[ASR] ONNX Runtime does not provide API version %u\n", kApiVersion);
    std::abort();
  }
  return *table;
}

std::string runtime_version() {
  const char* v = runtime().base ? runtime().base->GetVersionString() : nullptr;
  return v ? v : "";
}

std::string runtime_file() { return runtime().file; }

std::string take_status(OrtStatus* status) {
  if (status == nullptr) return {};
  const char* msg = api().GetErrorMessage(status);
  std::string text = msg ? msg : "unknown ONNX Runtime error";
  // Callers test the returned text for emptiness to detect an error, so a status with an empty
  // message must still give some text or the failure would pass as success.
  if (text.empty()) text = "unknown ONNX Runtime error";
  // The message belongs to the status, so it is copied into the string before the status is
  // released.
  api().ReleaseStatus(status);
  return text;
}

Result<OrtEnv*> environment() {
  static std::once_flag once;
  static OrtEnv* env = nullptr;
  static std::string failure;
  // Creation is tried once per process. On failure the message stays in the static string and each
  // later call returns that same error.
  std::call_once(once, [] {
    OrtStatus* st = api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "dovize", &env);
    if (st != nullptr) {
      failure = take_status(st);
      env = nullptr;
    }
  });
  if (env == nullptr) return err(failure);
  return env;
}

void ValueDeleter::operator()(OrtValue* v) const {
  // The null check also keeps an empty handle from loading the runtime just to release nothing.
  if (v) api().ReleaseValue(v);
}

void SessionDeleter::operator()(OrtSession* s) const {
  if (s) api().ReleaseSession(s);
}

namespace {

// Works in two steps, the count and then each name by index, with the flag choosing between the
// input and output functions. The order is the model's own, which Session::run relies on when it
// asks for all outputs.
Result<std::vector<std::string>> names_of(OrtSession* session, bool inputs) {
  OrtAllocator* alloc = nullptr;
  if (auto e = take_status(api().GetAllocatorWithDefaultOptions(&alloc)); !e.empty()) return err(e);
  size_t count = 0;
  OrtStatus* st = inputs ? api().SessionGetInputCount(session, &count) : api().SessionGetOutputCount(session, &count);
  if (auto e = take_status(st); !e.empty()) return err(e);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    st = inputs ? api().SessionGetInputName(session, i, alloc, &name)
                : api().SessionGetOutputName(session, i, alloc, &name);
    if (auto e = take_status(st); !e.empty()) return err(e);
    names.emplace_back(name ? name : "");
    // The name was allocated by the runtime, so it goes back to the same allocator after being
    // copied. The status of the free is consumed but does not fail the call.
    if (name) (void)take_status(api().AllocatorFree(alloc, name));
  }
  return names;
}

const OrtMemoryInfo* cpu_memory_info() {
  // Made once and kept for the life of the process, since each tensor needs the same description.
  // A failure is remembered as null, which tensor_over reports as an error.
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* i = nullptr;
    OrtStatus* st = api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &i);
    if (st != nullptr) {
      (void)take_status(st);
      return static_cast<OrtMemoryInfo*>(nullptr);
    }
    return i;
  }();
  return info;
}

}  // namespace

Result<std::shared_ptr<Session>> create_session(std::span<const char> model, const OrtSessionOptions* options) {
  DOVIZE_TRY_ASSIGN(OrtEnv * env, environment());
  OrtSession* raw = nullptr;
  if (auto e = take_status(api().CreateSessionFromArray(env, model.data(), model.size(), options, &raw)); !e.empty())
    return err(e);
  // Ownership is taken before the names are read, so that an early return from either lookup
  // releases the session. It moves on to the Session object only at the end.
  std::unique_ptr<OrtSession, SessionDeleter> owned(raw);
  DOVIZE_TRY_ASSIGN(auto inputs, names_of(raw, true));
  DOVIZE_TRY_ASSIGN(auto outputs, names_of(raw, false));
  return std::make_shared<Session>(owned.release(), std::move(inputs), std::move(outputs));
}

// Names and values are matched by position, and the count comes from the values, so there must be
// at least as many input names as inputs. The results follow the order of the requested outputs.
Result<std::vector<Value>> Session::run(const std::vector<std::string>& input_names,
                                        const std::vector<const OrtValue*>& inputs,
                                        std::vector<std::string> outputs) const {
  if (outputs.empty()) outputs = output_names_;
  std::vector<const char*> in_names;
  for (const auto& n : input_names) in_names.push_back(n.c_str());
  std::vector<const char*> out_names;
  for (const auto& n : outputs) out_names.push_back(n.c_str());
  // Null entries ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> raw(out_names.size(), nullptr);
  OrtStatus* st = api().Run(session_.get(), nullptr, in_names.data(), inputs.data(), inputs.size(), out_names.data(),
                            out_names.size(), raw.data());
  // The raw outputs are wrapped before the status is looked at, so anything already produced is
  // released when the run failed.
  std::vector<Value> values;
  for (auto* v : raw) values.emplace_back(v);
  if (auto e = take_status(st); !e.empty()) return err(e);
  return values;
}

// The size is in bytes, not elements: a float tensor of shape {1, 3} needs 12. Nothing is copied,
// so later writes to the buffer show through the tensor.
Result<Value> tensor_over(void* data, size_t bytes, const std::vector<int64_t>& shape, ONNXTensorElementDataType type) {
  const OrtMemoryInfo* info = cpu_memory_info();
  if (info == nullptr) return err("failed to create CPU memory info");
  OrtValue* v = nullptr;
  // An empty buffer still needs a valid address.
  static char empty_byte = 0;
  if (data == nullptr) data = &empty_byte;
  if (auto e =
          take_status(api().CreateTensorWithDataAsOrtValue(info, data, bytes, shape.data(), shape.size(), type, &v));
      !e.empty())
    return err(e);
  return Value(v);
}

// These specialisations pair the element type with the runtime's type tag. The general template is
// only declared, so another element type fails at link time.
template <>
Result<Value> tensor_over<float>(std::span<float> data, const std::vector<int64_t>& shape) {
  return tensor_over(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}
template <>
Result<Value> tensor_over<int32_t>(std::span<int32_t> data, const std::vector<int64_t>& shape) {
  return tensor_over(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
}
template <>
Result<Value> tensor_over<int64_t>(std::span<int64_t> data, const std::vector<int64_t>& shape) {
  return tensor_over(data.data(), data.size_bytes(), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// The view's shape is a copy, but its data pointer refers to memory inside the value, so the value
// must stay alive while the data is read.
Result<FloatView> read_floats(const OrtValue* value) {
  if (value == nullptr) return err("output value is missing");
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = take_status(api().GetTensorTypeAndShape(value, &info)); !e.empty()) return err(e);
  // Releases the shape info on each of the returns below, the early error returns included.
  struct InfoGuard {
    OrtTensorTypeAndShapeInfo* p;
    ~InfoGuard() { api().ReleaseTensorTypeAndShapeInfo(p); }
  } guard{info};
  ONNXTensorElementDataType type{};
  if (auto e = take_status(api().GetTensorElementType(info, &type)); !e.empty()) return err(e);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return err("tensor element type is not float");
  size_t dims = 0;
  if (auto e = take_status(api().GetDimensionsCount(info, &dims)); !e.empty()) return err(e);
  FloatView view;
  view.shape.resize(dims);
  if (auto e = take_status(api().GetDimensions(info, view.shape.data(), dims)); !e.empty()) return err(e);
  if (auto e = take_status(api().GetTensorShapeElementCount(info, &view.count)); !e.empty()) return err(e);
  void* data = nullptr;
  // The C function takes a mutable value; the cast only serves that signature, as the data is
  // handed out as const.
  if (auto e = take_status(api().GetTensorMutableData(const_cast<OrtValue*>(value), &data)); !e.empty()) return err(e);
  view.data = static_cast<const float*>(data);
  return view;
}

// An empty shape gives "[]" and {1, 128} gives "[1, 128]".
std::string format_shape(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

}  // namespace dovize::asr::ort
