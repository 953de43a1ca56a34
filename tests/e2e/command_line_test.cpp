// The programs' command line: the help, and every way to get it wrong.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/net_test.h"
#include "support/peer.h"
#include "velto.h"

using namespace std::chrono_literals;

namespace {

// Starts the built server and client as child processes with chosen arguments and checks their
// exit status and the text they leave on both output streams. The usual path is run(), which fills
// an Outcome with the raw wait status and both texts; exit_status() then turns that status into a
// plain exit code. The test of unwritable output starts its children itself, because run() offers
// no choice of standard output. Parameterised suites feed one test body from tables of cases, and
// BadCommandLine has three such tables, since the queue option means something different to each
// program. The arguments are ones that make a program stop by itself, so no peer is needed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Waits up to 10 s for the child before collecting its text, so a program that ends in time is
// judged on its complete output. The status is kept as waitpid gives it: pass it through
// exit_status() before comparing it with an exit code.
Outcome run(const char* program, const std::vector<std::string>& args) {
  ProgramRun how;
  how.args = args;
  // Standard error is captured only on request, unlike standard output, and the tests compare it
  // even when they expect it to be empty.
  how.capture_stderr = true;
  ChildProcess child = ChildProcess::program(program, how);
  Outcome o;
  o.status = child.wait_exit(10s);
  o.out = child.output();
  o.err = child.error_output();
  return o;
}

// A child that a signal ended gives -1, which no real exit code (0 to 255) can equal, so a crash
// never passes for an expected failure. On Linux an exit with 2 arrives as the raw status 512, and
// comes out as 2 here.
int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct HelpCase {
  const char* program;
  // Serves twice: as the word expected after "Usage: " and as the first half of the test's name.
  const char* name;
  const char* option;
};

class Help : public NetTest, public ::testing::WithParamInterface<HelpCase> {};

// The first usage line is compared up to its newline, so nothing may be printed ahead of it and
// the program must name itself there without its path.
TEST_P(Help, PrintsTheUsageOnStandardOutputOpensNothingAndExitsZero) {
  const Outcome o = run(GetParam().program, {GetParam().option});
  EXPECT_EQ(exit_status(o.status), 0) << o.status;
  EXPECT_TRUE(o.out.starts_with(std::string("Usage: ") + GetParam().name + " [OPTION]...\n"))
      << o.out;
  // The parts are looked for one by one, so their order and the wording around them are free to
  // change; a failure prints the part that is missing.
  for (const char* part : {"13487", "13488", "--help", "--quiet", "--loss PERCENT", "--seed N",
                           "Exit status:", "CTRL+C", "  2  the command line is wrong\n"})
    EXPECT_NE(o.out.find(part), std::string::npos) << part;
  // The first socket call prints its trace line before it binds anything.
  EXPECT_EQ(o.out.find("[VELTO"), std::string::npos);
  // This tag starts lines such as the client's prompt for messages, so finding it would mean that
  // the program went on past the help.
  EXPECT_EQ(o.out.find("[KESTO]"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Help,
                         ::testing::Values(HelpCase{VELTO_SERVER, "server", "--help"},
                                           HelpCase{VELTO_SERVER, "server", "-h"},
                                           HelpCase{VELTO_CLIENT, "client", "--help"},
                                           HelpCase{VELTO_CLIENT, "client", "-h"}),
                         [](const auto& param_info) {
                           // The option itself cannot be part of a test name, where dashes are not
                           // allowed. Its second character tells the two forms apart: "--help" has
                           // '-' there and gives serverLong, "-h" has 'h' and gives serverShort.
                           return std::string(param_info.param.name) +
                                  (param_info.param.option[1] == '-' ? "Long" : "Short");
                         });

// --version: the name and version first (as help2man reads it), nothing opened.
TEST(Version, NamesTheProgramAndVersionOnStandardOutputAndExitsZero) {
  for (const char* program : {VELTO_SERVER, VELTO_CLIENT}) {
    // Keeps what follows the last slash: in "build/server" the slash is at 5, so the name starts
    // at 6. Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
    // string.
    const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
    // The -q in front checks that --version is still acted on when another option comes before it.
    const Outcome o = run(program, {"-q", "--version"});
    EXPECT_EQ(exit_status(o.status), 0) << o.status;
    // VELTO_VERSION has to be a string literal macro, because it is joined to its neighbours at
    // compile time.
    EXPECT_TRUE(o.out.starts_with(name + " (VELTO) " VELTO_VERSION "\n")) << o.out;
    EXPECT_NE(o.out.find("MIT"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("[VELTO"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
}

// Standard output that takes nothing: the help and the version say so once,
// in words, and exit 1; a default SIGPIPE still ends them by itself.
struct UnwritableCase {
  const char* name;
  bool full_device;  // /dev/full, else a pipe without a reader
  // Decides how a pipe without a reader shows itself: with SIGPIPE ignored the write fails with
  // EPIPE and the program can report it, otherwise the signal ends the program at that write.
  bool sigpipe_ignored;
  const char* reason;  // nullptr: killed by SIGPIPE
};

class UnwritableOutput : public ::testing::TestWithParam<UnwritableCase> {};

// Both options of both programs get a new child and, where the case needs one, a new pipe, so no
// run depends on what an earlier one did to its output.
TEST_P(UnwritableOutput, HelpAndVersionSayItOnceAndExitOne) {
  const UnwritableCase c = GetParam();
  if (c.sigpipe_ignored) std::signal(SIGPIPE, SIG_IGN);  // inherited across exec
  for (const char* program : {VELTO_SERVER, VELTO_CLIENT}) {
    for (const char* option : {"--help", "--version"}) {
      const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
      // -1 marks that no pipe was made, which the close after the wait relies on in the /dev/full
      // case.
      int fds[2] = {-1, -1};
      ProgramRun how;
      how.args = {option};
      how.capture_stderr = true;
      if (c.full_device) {
        // Opening this device works, but writing to it fails with ENOSPC, so the program finds out
        // only when its text is really written.
        how.stdout_path = "/dev/full";
      } else {
        ASSERT_EQ(pipe(fds), 0);
        // The read end must be gone before the child starts. With a reader left open the short
        // text would fit into the pipe's buffer, and the program would succeed.
        close(fds[0]);
        how.stdout_fd = fds[1];
      }
      ChildProcess child = ChildProcess::program(program, how);
      const int status = child.wait_exit(10s);
      if (fds[1] >= 0) close(fds[1]);
      if (c.reason == nullptr) {
        // The raw status is needed here, since exit_status() would give the same -1 for any
        // signal.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << name << " " << status;
        EXPECT_EQ(child.error_output(), "") << name << " " << option;
      } else {
        EXPECT_EQ(exit_status(status), 1) << name << " " << option << " " << status;
        // The whole stream is compared, so a second report of the same failure, say from a later
        // flush, fails the test too.
        EXPECT_EQ(child.error_output(), name + ": cannot write standard output: " + c.reason + "\n")
            << option;
      }
    }
  }
  // The next case of the table expects its child to die of SIGPIPE, and a child started while the
  // signal is ignored here would inherit that and survive.
  std::signal(SIGPIPE, SIG_DFL);
}

// The reasons are the system's texts for ENOSPC and EPIPE. The last two cases use the same pipe
// and differ only in how SIGPIPE is set.
INSTANTIATE_TEST_SUITE_P(
    Programs, UnwritableOutput,
    ::testing::Values(UnwritableCase{"FullDevice", true, false, "No space left on device"},
                      UnwritableCase{"PipeWithoutReader", false, true, "Broken pipe"},
                      UnwritableCase{"PipeWithoutReaderSigpipe", false, false, nullptr}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* complaint;  // the first line on standard error, after "<program>: "
};

class BadCommandLine : public NetTest,
                       public ::testing::WithParamInterface<std::tuple<const char*, BadCase>> {};

// One line, the word named and the help pointed to, so that it stays on the
// screen: the usage only on request.
TEST_P(BadCommandLine, NamesTheOffendingWordInOneLineOnStandardErrorAndExitsTwo) {
  const std::string program = std::get<0>(GetParam());
  const BadCase& c = std::get<1>(GetParam());
  const std::string name = program.substr(program.rfind('/') + 1);
  const Outcome o = run(program.c_str(), c.args);
  EXPECT_EQ(exit_status(o.status), 2) << o.status;
  EXPECT_EQ(o.out, "");
  // For the server and -x the whole stream must read: server: unknown option '-x' (try 'server
  // --help'), then one newline. A usage text after it would fail the test.
  EXPECT_EQ(o.err, name + ": " + c.complaint + " (try '" + name + " --help')\n");
}

// Each case runs against both programs, so a case belongs here only if both give the same
// complaint. Values are given both as a separate word and after '='. The group -qv must name -v
// alone, as -q is valid, and 4294967296 is one more than the largest seed allowed.
INSTANTIATE_TEST_SUITE_P(
    Programs, BadCommandLine,
    ::testing::Combine(
        ::testing::Values(VELTO_SERVER, VELTO_CLIENT),
        ::testing::Values(
            BadCase{"UnknownLong", {"--port", "1"}, "unknown option '--port'"},
            BadCase{"UnknownShort", {"-x"}, "unknown option '-x'"},
            BadCase{"UnknownInAGroup", {"-qv"}, "unknown option '-v'"},
            BadCase{"LossTooHigh",
                    {"--loss", "150"},
                    "bad value '150' for --loss: give a whole number from 0 to 100"},
            BadCase{"LossNotANumber",
                    {"--loss", "x"},
                    "bad value 'x' for --loss: give a whole number from 0 to 100"},
            BadCase{"LossNegative",
                    {"--loss=-5"},
                    "bad value '-5' for --loss: give a whole number from 0 to 100"},
            BadCase{"LossMissing", {"--loss"}, "option '--loss' needs a value"},
            BadCase{"SeedNotANumber",
                    {"--seed", "7up"},
                    "bad value '7up' for --seed: give a whole number from 0 to 4294967295"},
            BadCase{"SeedTooBig",
                    {"--seed", "4294967296"},
                    "bad value '4294967296' for --seed: give a whole number from 0 to 4294967295"},
            BadCase{"SeedMissing", {"-q", "--seed"}, "option '--seed' needs a value"},
            BadCase{"ValueForAFlag", {"--quiet=yes"}, "option '--quiet' takes no value"},
            BadCase{"ValueForVersion", {"--version=2"}, "option '--version' takes no value"},
            BadCase{"StrayOperand", {"-q", "extra"}, "unexpected argument 'extra'"},
            BadCase{"NetUnknownWord",
                    {"--net", "delay 8ms lag 2ms"},
                    "bad word 'lag' in --net: unknown word: give delay, loss, duplicate, reorder "
                    "or corrupt"},
            BadCase{"NetPercentOver100",
                    {"--net=duplicate 120%"},
                    "bad word '120%' in --net: a percentage goes from 0 to 100"},
            BadCase{"NetNegativeTime",
                    {"--net", "delay -1ms"},
                    "bad word '-1ms' in --net: a time cannot be negative"},
            BadCase{"NetReorderWithoutDelay",
                    {"--net", "reorder 25%"},
                    "bad word 'reorder' in --net: reordering needs a delay (as in delay 8ms "
                    "reorder 25%)"},
            BadCase{"NetUnknownUnit",
                    {"--net", "delay 1m"},
                    "bad word '1m' in --net: give a time in s, ms or us (as in 1s, 8ms or "
                    "500us)"},
            BadCase{"NetMissing", {"--net"}, "option '--net' needs a value"})),
    [](const auto& param_info) {
      // The parameter is a plain character pointer, so one side is made a std::string to compare
      // the text and not the addresses. The program's name in front keeps the names unique, as in
      // ServerLossMissing and ClientLossMissing.
      return std::string(std::get<0>(param_info.param) == std::string(VELTO_SERVER) ? "Server"
                                                                                    : "Client") +
             std::get<1>(param_info.param).name;
    });

std::string case_name(const testing::TestParamInfo<BadCommandLine::ParamType>& param_info) {
  return std::string(std::get<0>(param_info.param) == std::string(VELTO_SERVER) ? "Server"
                                                                                : "Client") +
         std::get<1>(param_info.param).name;
}

// A macro and not a constant, because adjacent literals are joined at compile time and BadCase
// holds only a pointer to its complaint. The upper limit is 2 to the power of 40; the table below
// tries one byte more.
#define QUEUE_BYTES_RANGE "give a whole number of bytes from 1 to 1099511627776"

// The server's bound on the messages queued for it, which the client has none of.
INSTANTIATE_TEST_SUITE_P(
    QueueBytes, BadCommandLine,
    ::testing::Combine(
        ::testing::Values(VELTO_SERVER),
        ::testing::Values(BadCase{"QueueBytesZero",
                                  {"--queue-bytes", "0"},
                                  "bad value '0' for --queue-bytes: " QUEUE_BYTES_RANGE},
                          BadCase{"QueueBytesNegative",
                                  {"--queue-bytes", "-4096"},
                                  "bad value '-4096' for --queue-bytes: " QUEUE_BYTES_RANGE},
                          BadCase{"QueueBytesWithAUnit",
                                  {"--queue-bytes=1M"},
                                  "bad value '1M' for --queue-bytes: " QUEUE_BYTES_RANGE},
                          BadCase{"QueueBytesEmpty",
                                  {"--queue-bytes="},
                                  "bad value '' for --queue-bytes: " QUEUE_BYTES_RANGE},
                          BadCase{
                              "QueueBytesPastATebibyte",
                              {"--queue-bytes", "1099511627777"},
                              "bad value '1099511627777' for --queue-bytes: " QUEUE_BYTES_RANGE},
                          BadCase{"QueueBytesMissing",
                                  {"-q", "--queue-bytes"},
                                  "option '--queue-bytes' needs a value"})),
    case_name);
// 4096 is within the server's range, so the complaint must be about the option and not its value.
// It has a table of its own because the server would not refuse these arguments.
INSTANTIATE_TEST_SUITE_P(
    ClientQueueBytes, BadCommandLine,
    ::testing::Combine(::testing::Values(VELTO_CLIENT),
                       ::testing::Values(BadCase{
                           "QueueBytes",
                           {"--queue-bytes", "4096"},
                           "option '--queue-bytes' is the server's: the client queues nothing"})),
    case_name);

TEST(QueueBytes, IsInTheServersHelpAloneAndTakenWithTheOtherOptions) {
  EXPECT_NE(run(VELTO_SERVER, {"--help"}).out.find("--queue-bytes BYTES"), std::string::npos);
  EXPECT_EQ(run(VELTO_CLIENT, {"--help"}).out.find("--queue-bytes"), std::string::npos);
  // 1 is the smallest size allowed. Ending with --version makes the server exit once its options
  // are read, so status 0 shows that they were accepted without a server left running.
  const Outcome o = run(VELTO_SERVER, {"--queue-bytes", "1", "-q", "--version"});
  EXPECT_EQ(exit_status(o.status), 0) << o.err;
}

// netem's unit s is taken, as tc takes it: the command line goes on to --version.
TEST(NetOnTheCommandLine, TakesSeconds) {
  for (const char* program : {VELTO_SERVER, VELTO_CLIENT}) {
    const Outcome o = run(program, {"--net", "delay 1s 0.5s", "--version"});
    EXPECT_EQ(exit_status(o.status), 0) << o.err;
    EXPECT_EQ(o.err, "");
  }
}

struct NameCase {
  const char* name;
  const char* program;
  bool installed;  // run as velto-NAME, the installed name
};

class Names : public NetTest, public ::testing::WithParamInterface<NameCase> {};

// The program speaks of itself and of the tools by the names it was run
// by: velto-server and velto-ladder once installed, server and tools/ladder in
// the build tree. An installed program is the same file under another name.
TEST_P(Names, HelpVersionAndComplaintsUseTheNameItWasRunBy) {
  const std::string built = GetParam().program;
  const std::string own = built.substr(built.rfind('/') + 1);
  std::string program = built;
  std::string name = own;
  // An array and not a pointer to a literal, since mkdtemp writes the name it picked over the X's;
  // from then on dir holds the real path.
  char dir[] = "/tmp/velto-names-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  if (GetParam().installed) {
    name = "velto-" + own;
    program = std::string(dir) + "/" + name;
    // The link resolves to the built file, so the expected name can only come from the path used
    // to start the program. A link's relative target is looked up from the link's own directory,
    // so the built path has to be absolute.
    ASSERT_EQ(symlink(built.c_str(), program.c_str()), 0);
  }
  // The mark of the naming that must not show up: an installed program may not mention tools/, and
  // one in the build tree may not mention velto-.
  const std::string other = GetParam().installed ? "tools/" : "velto-";
  const std::string ladder = GetParam().installed ? "velto-ladder" : "tools/ladder";

  const Outcome help = run(program.c_str(), {"--help"});
  EXPECT_TRUE(help.out.starts_with("Usage: " + name + " [OPTION]...\n")) << help.out;
  // The line break and the indentation are part of the search, so wrapping this sentence of the
  // help differently means changing the test as well.
  EXPECT_NE(help.out.find("for\n                      " + ladder + ":"), std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find(other), std::string::npos) << help.out;
  const Outcome version = run(program.c_str(), {"--version"});
  EXPECT_TRUE(version.out.starts_with(name + " (VELTO) " VELTO_VERSION "\n")) << version.out;
  const Outcome bad = run(program.c_str(), {"--lost"});
  EXPECT_EQ(bad.err, name + ": unknown option '--lost' (try '" + name + " --help')\n");
  // The new directory holds no "absent", so the log cannot be created, whatever rights the user
  // running the test has. The command line itself is well formed, hence status 1 below and not 2.
  const Outcome log = run(program.c_str(), {"--events", std::string(dir) + "/absent/log"});
  EXPECT_TRUE(log.err.starts_with(name + ": cannot write the event log")) << log.err;
  EXPECT_EQ(exit_status(log.status), 1) << log.status;

  // The link has to go first, as rmdir removes only an empty directory; unlink takes away the link
  // and leaves the built program.
  if (GetParam().installed) unlink(program.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Programs, Names,
                         ::testing::Values(NameCase{"Server", VELTO_SERVER, false},
                                           NameCase{"InstalledServer", VELTO_SERVER, true},
                                           NameCase{"Client", VELTO_CLIENT, false},
                                           NameCase{"InstalledClient", VELTO_CLIENT, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The README's "Command line" section shows what --help prints.
TEST(Readme, HoldsBothUsageTexts) {
  const std::string readme = file_text(std::string(VELTO_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  for (const char* program : {VELTO_SERVER, VELTO_CLIENT}) {
    const Outcome o = run(program, {"--help"});
    ASSERT_FALSE(o.out.empty());
    // The fences on both sides make the block match from its first line to its last, so a line
    // added to or dropped from the help alone fails until the README follows.
    EXPECT_NE(readme.find("```\n" + o.out + "```\n"), std::string::npos) << o.out;
  }
}

}  // namespace
