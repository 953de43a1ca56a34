// tools/fuzz refuses what it cannot run, before it builds anything, and a
// finding ends it with status 1 and its name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The command's status and its standard output and error together.
struct Ran {
  int status;
  std::string out;
};

Ran run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  return {pclose(p), out};
}

struct Refusal {
  const char* name;
  const char* arguments;
  const char* says;
};

class FuzzTool : public ::testing::TestWithParam<Refusal> {};

// A wrong command line: one line that names the word and points to --help, status 2.
TEST_P(FuzzTool, RefusesBadArgumentsInOneLineWithStatusTwo) {
  const Ran r = run(std::string(VELTO_SOURCE_DIR) + "/tools/fuzz " + GetParam().arguments);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) << r.status;
  EXPECT_EQ(r.out, std::string("tools/fuzz: ") + GetParam().says + " (try 'tools/fuzz --help')\n");
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, FuzzTool,
    ::testing::Values(Refusal{"SecondsNotANumber", "soon", "not a number of seconds: 'soon'"},
                      Refusal{"ZeroSeconds", "0", "not a number of seconds: '0'"},
                      Refusal{"UnknownTarget", "5 endpoint",
                              "no fuzz target 'endpoint': give datagram or dispatch"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A build folder that holds only the planted target, with one seed input.
TEST(FuzzTool, ACrashEndsTheRunWithStatusOneAndSaysSo) {
  const std::filesystem::path build =
      std::filesystem::temp_directory_path() / ("velto-fuzz-tool-" + std::to_string(getpid()));
  std::filesystem::create_directories(build / "tests/fuzz");
  std::filesystem::create_directories(build / "corpus/planted");
  std::filesystem::create_symlink(VELTO_PLANTED_FUZZ, build / "tests/fuzz/planted_fuzz");
  std::ofstream(build / "corpus/planted/seed") << "x";
  const Ran r =
      run("VELTO_FUZZ_BUILD_DIR=" + build.string() + " " VELTO_SOURCE_DIR "/tools/fuzz 5 planted");
  const bool kept = std::filesystem::exists(build / "findings/planted");
  std::filesystem::remove_all(build);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status << "\n" << r.out;
  EXPECT_NE(r.out.find("tools/fuzz: planted: a crash"), std::string::npos) << r.out;
  EXPECT_TRUE(kept);
}

}  // namespace
