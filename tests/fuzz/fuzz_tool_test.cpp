// tools/fuzz refuses what it cannot run, before it builds anything.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Refusal {
  const char* name;
  const char* arguments;
  const char* says;
};

class FuzzTool : public ::testing::TestWithParam<Refusal> {};

TEST_P(FuzzTool, RefusesBadArgumentsWithStatusOne) {
  const std::string command =
      std::string(VELTO_SOURCE_DIR) + "/tools/fuzz " + GetParam().arguments + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(out.find(GetParam().says), std::string::npos) << out;
  EXPECT_NE(out.find("usage: tools/fuzz"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, FuzzTool,
    ::testing::Values(Refusal{"SecondsNotANumber", "soon", "not a number of seconds: soon"},
                      Refusal{"ZeroSeconds", "0", "not a number of seconds: 0"},
                      Refusal{"UnknownTarget", "5 endpoint", "no fuzz target endpoint"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
