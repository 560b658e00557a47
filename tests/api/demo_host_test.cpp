// The example host on inputs that fail: it says why, exits with 1 and frees what it allocated. The
// host is the plain C program built beside this test program. The way out that had already fetched
// results runs under valgrind (when installed and this program is not built with AddressSanitizer,
// whose leak check then runs inside the host), where any block lost fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ONDREL_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ONDREL_TEST_UNDER_ASAN)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

struct run_result {
  int exit_code = -1;
  std::string errors; // the host's standard error, valgrind's lines removed
  bool leaked = false;
};

class demo_host : public ::testing::Test {
protected:
  void SetUp() override {
    host_ = fs::read_symlink("/proc/self/exe").parent_path() / "ondrel_demo_host";
    if (!fs::exists(host_))
      GTEST_SKIP() << "the example host is not built beside the tests";
    char tmpl[] = "/tmp/ondrel_host_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  std::string input(const std::string &name, const std::string &contents) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }

  // Runs the host on `argument` with its standard output and error in files of the directory.
  run_result run(const std::string &argument, bool checked = false) {
    const bool valgrind = checked && !under_asan && fs::exists("/usr/bin/valgrind");
    std::vector<std::string> args;
    if (valgrind)
      args = {"/usr/bin/valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
              "--error-exitcode=99"};
    args.push_back(host_);
    args.push_back(argument);
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    run_result r;
    const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("==", 0) == 0)
        r.leaked = true; // valgrind says something only when it found a fault
      else
        r.errors += line + "\n";
    r.leaked = r.leaked || r.exit_code == 99;
    return r;
  }

  fs::path host_, dir_;
};

struct failing_input {
  const char *what;
  std::string json;
  const char *says;     // on standard error
  bool checked = false; // under valgrind
};

TEST_F(demo_host, fails_cleanly_on_every_way_out) {
  const failing_input inputs[] = {
      {"malformed JSON", R"({"id": ["A", "B")", "the A-inverse object failed (status 4)"},
      {"a NUL inside an identity", R"({"id": ["A\u0000B", "B", "C"], "male": ["0", "0", "0"],
                                       "female": ["0", "0", "0"]})",
       "holds a NUL character at position 2"},
      // Sorting only: the inverse the host asks for afterwards is not there.
      {"results missing", R"({"id": ["A", "B", "C"], "male": ["0", "0", "A"], "female": ["0", "0", "B"],
                              "psort": true})",
       "could not read the results", true},
  };
  for (const failing_input &f : inputs) {
    const run_result r = run(input("pedigree.json", f.json), f.checked);
    EXPECT_EQ(r.exit_code, 1) << f.what << "\n" << r.errors;
    EXPECT_NE(r.errors.find(f.says), std::string::npos) << f.what << "\n" << r.errors;
    EXPECT_FALSE(r.leaked) << f.what << "\n" << r.errors;
  }
  const run_result missing = run((dir_ / "none.json").string());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.errors.find("cannot read"), std::string::npos);
}

} // namespace
