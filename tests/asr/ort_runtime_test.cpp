/*
 * Checks which ONNX Runtime library the program loads and how sessions are built with it. One test
 * starts this same program again as a child process, to control the loader's environment from the
 * first moment. The others build sessions from fixture files and from broken input, and watch the
 * error texts and the count of built sessions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "asr/local/onnx_adapter.hpp"
#include "asr/local/ort_api.hpp"
#include "fixtures.hpp"
#include "support/shell_line.hpp"
#include "support/temp_dir.hpp"

namespace dovize::asr {
namespace {

using testing::fixtures;

TEST(OrtRuntime, LoadedRuntimeIs122AndProvidesApi22) {
  EXPECT_EQ(ort::runtime_version(), "1.22.0");
  EXPECT_NE(ort::api_or_null(), nullptr);
  EXPECT_TRUE(ort::environment().ok());
}

// An empty element of the loader's folders (LD_LIBRARY_PATH=":...", as an
// export that appends to an unset variable leaves it) is the working
// folder: a runtime found there is never opened, the build's is. The
// check runs in a program started with that variable in a folder that
// holds a copy of the runtime.
TEST(OrtRuntime, NotOpenedFromTheWorkingFolder) {
  namespace fs = std::filesystem;
  // The same test body serves both processes. With the variable set it is the child, which checks
  // its own runtime and returns before it could start another child.
  if (std::getenv("DOVIZE_ORT_TEST_CHILD")) {
    EXPECT_EQ(ort::runtime_version(), "1.22.0");
    const fs::path file = ort::runtime_file();
    EXPECT_TRUE(file.is_absolute()) << file;
    // canonical() resolves links, so the comparison is between real folders.
    EXPECT_NE(fs::canonical(file).parent_path(), fs::current_path()) << file;
    return;
  }
  ASSERT_FALSE(ort::runtime_file().empty());
  dovize::testing::TempDir dir;
  fs::copy_file(ort::runtime_file(), dir / "libonnxruntime.so.1");
  // The full path is needed because the child is started after a cd, where a relative program path
  // would no longer lead here.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto run = dovize::testing::run_shell_line("cd '" + dir.path().string() +
                                                   "' && DOVIZE_ORT_TEST_CHILD=1 LD_LIBRARY_PATH=: '" + self +
                                                   "' --gtest_filter=OrtRuntime.NotOpenedFromTheWorkingFolder 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  // A filter that matches no test also exits with 0. This line proves that the child ran the test,
  // for instance after a rename that missed the filter text above.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Three GPU settings times two thread settings give six builds, and each must add exactly one to
// the count.
TEST(OrtRuntime, SessionBuildsOnCpuWhateverTheGpuRequest) {
  const auto model = fixtures() / "ctc" / "model.onnx";
  for (std::optional<bool> gpu : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    for (std::optional<uint32_t> threads : {std::optional<uint32_t>{}, std::optional<uint32_t>{2}}) {
      LocalModelOptions options;
      options.use_gpu = gpu;
      options.intra_op_threads = threads;
      const auto before = onnx_sessions_built();
      auto session = build_onnx_session(model, options);
      ASSERT_TRUE(session.ok()) << session.error();
      EXPECT_EQ(onnx_sessions_built(), before + 1);
      EXPECT_EQ((*session)->input_names(),
                (std::vector<std::string>{"speech", "speech_lengths", "language", "textnorm"}));
      EXPECT_EQ((*session)->output_names(), std::vector<std::string>{"ctc_logits"});
    }
  }
}

TEST(OrtRuntime, SessionBuildFailuresNameTheirStep) {
  dovize::testing::TempDir dir;
  auto missing = build_onnx_session(dir / "absent.onnx", {});
  ASSERT_FALSE(missing.ok());
  // Only the prefix is fixed; the reason after it may vary, so the next check merely asks that
  // there is one.
  EXPECT_EQ(missing.error().rfind("Failed to read model file: ", 0), 0u) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("Failed to read model file: ").size());

  testing::write_file_text(dir / "garbage.onnx", "this is not a model");
  const auto before = onnx_sessions_built();
  auto garbage = build_onnx_session(dir / "garbage.onnx", {});
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().rfind("Failed to create session: ", 0), 0u) << garbage.error();
  // A failed build is not counted. Tests that compare the count before and after rely on this.
  EXPECT_EQ(onnx_sessions_built(), before);
}

}  // namespace
}  // namespace dovize::asr
