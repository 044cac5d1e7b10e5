#include "utils/env.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "utils-env-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path File(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(IsLocal, Values) {
  const struct {
    const char* value;  // nullptr: unset
    bool local;
  } cases[] = {
      {"1", true},     {"t", true},      {"T", true},    {"TRUE", true},  {"true", true},
      {"True", true},  {"TRUE ", false}, {" 1", false},  {"yes", false},  {"2", false},
      {"on", false},   {"tRUE", false},  {"0", false},   {"", false},     {nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("LOCAL", c.value, 1);
    } else {
      unsetenv("LOCAL");
    }
    EXPECT_EQ(utils::IsLocal(), c.local) << (c.value ? c.value : "(unset)");
  }
  unsetenv("LOCAL");
}

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotEnv, Syntax) {
  const struct {
    std::string text;
    Vars want;
    std::vector<std::size_t> skipped = {};  // the lines that cannot be read
  } cases[] = {
      {"", Vars{}},
      {"A=1\nB=two words\n", Vars{{"A", "1"}, {"B", "two words"}}},
      {"\n  # comment\n\nA=1\r\n", Vars{{"A", "1"}}},
      {"export A=1\nexport\tB=2", Vars{{"A", "1"}, {"B", "2"}}},
      {"export=3", Vars{{"export", "3"}}},
      {"  A  =  spaced value  \n", Vars{{"A", "spaced value"}}},
      {"A=value # comment\nB=x#y\nC= #only comment\nD=#kept", 
       Vars{{"A", "value"}, {"B", "x#y"}, {"C", ""}, {"D", "#kept"}}},
      {"A='single $x \\n # kept'", Vars{{"A", "single $x \\n # kept"}}},
      {R"(A="line1\nline2 \"q\" back\\slash \t tab")", Vars{{"A", "line1\nline2 \"q\" back\\slash \t tab"}}},
      {"A=\"x\" # trailing comment\nB=''", Vars{{"A", "x"}, {"B", ""}}},
      {"A=\"multi\nline\"\nB=2", Vars{{"A", "multi\nline"}, {"B", "2"}}},
      {"A=", Vars{{"A", ""}}},
      {"A=1\nA=2", Vars{{"A", "2"}}},
      {"A.B_c9=ok", Vars{{"A.B_c9", "ok"}}},
      {"\xEF\xBB\xBF" "A=bom", Vars{{"A", "bom"}}},
      // A line that cannot be read is skipped; the lines around it still count.
      {"A=1\nnot an assignment\nLOCAL=1\n", Vars{{"A", "1"}, {"LOCAL", "1"}}, {2}},
      {"=value", Vars{}, {1}},
      {"9A=1\nB=2", Vars{{"B", "2"}}, {1}},
      {"A B=1", Vars{}, {1}},
      // An open quote costs its own line only, not every line after it.
      {"A=\"unterminated\nB=2", Vars{{"B", "2"}}, {1}},
      {"A='x' junk\nB=2", Vars{{"B", "2"}}, {1}},
      {"A=\"two\nlines\" junk\nB=2", Vars{{"B", "2"}}, {1}},
      {"x\ny\nA=1", Vars{{"A", "1"}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    utils::DotEnvText got = utils::ParseDotEnv(c.text);
    EXPECT_EQ(got.vars, c.want);
    std::vector<std::size_t> lines;
    for (const auto& f : got.faults) {
      lines.push_back(f.line);
      EXPECT_FALSE(f.reason.empty());
    }
    EXPECT_EQ(lines, c.skipped);
  }
}

TEST(LoadDotEnvFile, EnvironmentWinsEvenWhenEmpty) {
  TempDir dir;
  setenv("UTILS_T_PRESET", "from-env", 1);
  setenv("UTILS_T_EMPTY", "", 1);
  unsetenv("UTILS_T_NEW");
  const auto file = dir.File(".env", "UTILS_T_PRESET=file\nUTILS_T_EMPTY=file\nUTILS_T_NEW=\"n e w\"\n");
  EXPECT_TRUE(utils::LoadDotEnvFile(file.string()).ok());
  EXPECT_EQ(Env("UTILS_T_PRESET"), "from-env");
  EXPECT_EQ(Env("UTILS_T_EMPTY"), "");
  EXPECT_EQ(Env("UTILS_T_NEW"), "n e w");
}

// One broken line used to cost the whole file, LOCAL=1 included, without a word: now the other
// lines load and the broken one is named with its file and line.
TEST(LoadDotEnvFile, MalformedLinesAreNamedAndSkipped) {
  TempDir dir;
  unsetenv("UTILS_T_BEFORE_ERROR");
  unsetenv("UTILS_T_AFTER_ERROR");
  const auto file = dir.File("bad.env", "UTILS_T_BEFORE_ERROR=1\nthis line is broken\nUTILS_T_AFTER_ERROR=2\n");
  auto loaded = utils::LoadDotEnvFile(file.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], file.string() + ":2: line skipped: expected NAME=VALUE");
  EXPECT_EQ(Env("UTILS_T_BEFORE_ERROR"), "1");
  EXPECT_EQ(Env("UTILS_T_AFTER_ERROR"), "2");

  auto missing = utils::LoadDotEnvFile((dir.path() / "missing.env").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotFound());
}

TEST(LoadDotEnv, ReadsTheWorkingDirectoryQuietly) {
  TempDir dir;
  const fs::path old = fs::current_path();
  unsetenv("UTILS_T_CWD");
  fs::current_path(dir.path());
  testing::internal::CaptureStdout();
  utils::LoadDotEnv();  // no file yet: nothing happens, nothing printed
  dir.File(".env", "UTILS_T_CWD=here\n");
  utils::LoadDotEnv();
  const std::string printed = testing::internal::GetCapturedStdout();
  fs::current_path(old);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(Env("UTILS_T_CWD"), "here");
}

TEST(GetEnvVar, ReturnsValueOrWarns) {
  setenv("UTILS_T_SET", "v", 1);
  std::string target = "old";
  utils::LoadEnvVar(target, "UTILS_T_SET", true);
  EXPECT_EQ(target, "v");

  setenv("UTILS_T_OPTIONAL", "", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(utils::GetEnvVar("UTILS_T_OPTIONAL", false), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UTILS_T_OPTIONAL is not set in current environment.\n");
}

// The service's optional settings have defaults: unset or empty, they print nothing, so that the
// line that means a missing required variable is not seen for them.
TEST(GetEnvVar, OptionalSettingsOfTheServiceAreQuiet) {
  unsetenv("TOLVANE_T_UNSET");
  setenv("TOLVANE_T_EMPTY", "", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(utils::GetEnvVar("TOLVANE_T_UNSET", false), "");
  EXPECT_EQ(utils::GetEnvVar("TOLVANE_T_EMPTY", false), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LocalValueNote, SaysWhichValuesChooseLocalMode) {
  const struct {
    const char* value;  // nullptr: unset
    bool noted;
  } cases[] = {
      {nullptr, false}, {"", false},    {"1", false},    {"True", false},  {"0", false},  {"false", false},
      {"F", false},     {"yes", true},  {"TRUE ", true}, {"on", true},     {"2", true},   {"local", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("LOCAL", c.value, 1);
    } else {
      unsetenv("LOCAL");
    }
    std::string note = utils::LocalValueNote();
    if (!c.noted) {
      EXPECT_EQ(note, "");
      continue;
    }
    EXPECT_EQ(note, std::string("LOCAL is \"") + c.value +
                        "\", which does not choose local mode: starting in cloud mode. Local mode needs LOCAL to "
                        "be one of 1, t, T, TRUE, true, True.");
  }
  unsetenv("LOCAL");
}

// The death test's output check reads standard error, so the child sends its standard output
// there: the line must be exactly the name, one blank and the fixed sentence.
void RequireWithStdoutOnStderr(const char* name) {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  utils::GetEnvVar(name, true);
  std::fputs("returned instead of exiting\n", stderr);
}

TEST(GetEnvVarDeathTest, RequiredMissingOrEmptyExitsWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("UTILS_T_UNSET");
  setenv("UTILS_T_BLANK", "", 1);
  EXPECT_EXIT(RequireWithStdoutOnStderr("UTILS_T_UNSET"), testing::ExitedWithCode(1),
              "^UTILS_T_UNSET is not set in current environment\\.\n$");
  EXPECT_EXIT(RequireWithStdoutOnStderr("UTILS_T_BLANK"), testing::ExitedWithCode(1),
              "^UTILS_T_BLANK is not set in current environment\\.\n$");
}

TEST(GetEnvVarDeathTest, LineReachesAPipeBeforeExit) {
  // Standard output is a pipe here (fully buffered): the line must still be flushed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);  // or the child would pass on the test runner's pending output
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    unsetenv("UTILS_T_PIPE");
    utils::GetEnvVar("UTILS_T_PIPE", true);
    _exit(3);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "UTILS_T_PIPE is not set in current environment.\n");
}

}  // namespace
