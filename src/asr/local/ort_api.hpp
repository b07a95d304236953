// Thin RAII layer over the ONNX Runtime C API. The API table is requested at
// version 22 and only functions of that version are used, so the newer header
// works against the 1.22 runtime.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace dovize::asr::ort {

inline constexpr uint32_t kApiVersion = 22;

// The runtime is loaded on the first of these calls, not at program start.
// The API table of version 22, or nullptr when the runtime does not load or
// lacks it.
const OrtApi* api_or_null();
// The API table; aborts the process when the runtime does not load or lacks
// version 22 (it is installed with the program, so this is a packaging
// fault).
const OrtApi& api();
// The version text of the loaded runtime, e.g. "1.22.0"; empty when it does
// not load.
std::string runtime_version();
// The file the runtime was loaded from; empty when it does not load.
std::string runtime_file();

// The process-wide runtime environment, created once on first use.
Result<OrtEnv*> environment();

// Takes ownership of a status: empty for success, else the runtime's message.
std::string take_status(OrtStatus* status);

struct ValueDeleter {
  void operator()(OrtValue* v) const;
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

struct SessionDeleter {
  void operator()(OrtSession* s) const;
};

// One inference session with its input and output names.
class Session {
 public:
  Session(OrtSession* session, std::vector<std::string> inputs, std::vector<std::string> outputs)
      : session_(session), input_names_(std::move(inputs)), output_names_(std::move(outputs)) {}
  OrtSession* get() const { return session_.get(); }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs with the named inputs and asks for the named outputs (all outputs
  // when `outputs` is empty). The error is the runtime's message.
  Result<std::vector<Value>> run(const std::vector<std::string>& input_names,
                                 const std::vector<const OrtValue*>& inputs,
                                 std::vector<std::string> outputs = {}) const;

 private:
  std::unique_ptr<OrtSession, SessionDeleter> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Creates a session from model bytes with the given options.
Result<std::shared_ptr<Session>> create_session(std::span<const char> model, const OrtSessionOptions* options);

// A tensor over caller-owned memory (the memory must outlive the value).
// The error is the runtime's message.
Result<Value> tensor_over(void* data, size_t bytes, const std::vector<int64_t>& shape, ONNXTensorElementDataType type);
template <class T>
Result<Value> tensor_over(std::span<T> data, const std::vector<int64_t>& shape);

// Float data of a tensor value, with its shape. Fails with the runtime's
// message when the value is not a float tensor.
struct FloatView {
  const float* data = nullptr;
  size_t count = 0;
  std::vector<int64_t> shape;
};
Result<FloatView> read_floats(const OrtValue* value);

// Shape as "[a, b, c]".
std::string format_shape(const std::vector<int64_t>& shape);

}  // namespace dovize::asr::ort
