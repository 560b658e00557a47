// The example hosts on inputs that fail: they say why, exit with 1 and free what they allocated; and
// the fit host on the shipped example. The hosts are the plain C programs built beside this test
// program. The way out that had already fetched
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

namespace demo_host_test {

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
  std::string output; // the host's standard output
};

class demo_host : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
    host_ = here / "ondrel_demo_host";
    fit_host_ = here / "ondrel_fit_host";
    if (!fs::exists(host_) || !fs::exists(fit_host_))
      GTEST_SKIP() << "the example hosts are not built beside the tests";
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
    return run(host_, {argument}, checked);
  }
  run_result run(const fs::path &host, const std::vector<std::string> &arguments, bool checked = false) {
    const bool valgrind = checked && !under_asan && fs::exists("/usr/bin/valgrind");
    std::vector<std::string> args;
    if (valgrind)
      args = {"/usr/bin/valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
              "--error-exitcode=99"};
    args.push_back(host);
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // In the scratch directory: a fit writes its report files into the working directory.
    posix_spawn_file_actions_addchdir_np(&files, dir_.c_str());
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
    std::ifstream printed(out);
    r.output.assign(std::istreambuf_iterator<char>(printed), std::istreambuf_iterator<char>());
    return r;
  }

  fs::path host_, fit_host_, dir_;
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

// The fit host: the shipped field trial, fitted through codr.h alone, and inputs it must refuse.
TEST_F(demo_host, fit_host_fits_the_field_trial_and_fails_cleanly) {
  // From $ONDREL_TEST_DATA (tests/data) where set: a compiler cache may have made __FILE__ relative.
  const char *data_dir = std::getenv("ONDREL_TEST_DATA");
  const fs::path tests_dir = data_dir != nullptr && *data_dir != '\0'
                                 ? fs::path(data_dir).parent_path()
                                 : fs::path(__FILE__).parent_path().parent_path();
  const fs::path example = tests_dir.parent_path() / "examples" / "fit";
  const run_result fit = run(fit_host_, {example / "job.json", example / "data.txt"}, true);
  EXPECT_EQ(fit.exit_code, 0) << fit.errors;
  EXPECT_FALSE(fit.leaked) << fit.errors;
  for (const char *printed :
       {"3 observations were dropped due to missing values in response variables", "  iteration  1   LogL",
        "REML log-likelihood ", "residual DF 17", "iterations, the last with LogL", "Variance components",
        "Wald F statistics", "Solutions"})
    EXPECT_NE(fit.output.find(printed), std::string::npos) << printed << "\n" << fit.output;

  const std::string data = input("data.txt", "1.5 1\n2.5 2\n3.5 1\n4.5 2\n");
  const std::string job = input("job.json", R"({"dataset": {"name": "d", "number_of_observations": 4,
      "variables": [{"name": "y"}, {"name": "g", "field_type": "vt_integer_factor", "number_of_levels": 2}]},
      "model": {"response": "yield", "fixed": "mu", "random": "g"}})");
  const run_result unknown = run(fit_host_, {job, data}, true);
  EXPECT_EQ(unknown.exit_code, 1) << unknown.errors;
  EXPECT_NE(unknown.errors.find("the response variable, yield, is unknown"), std::string::npos)
      << unknown.errors;
  EXPECT_FALSE(unknown.leaked) << unknown.errors;

  const run_result ragged = run(fit_host_, {job, input("ragged.txt", "1.5 1\n2.5\n")});
  EXPECT_EQ(ragged.exit_code, 2);
  EXPECT_NE(ragged.errors.find("record 2: 1 values, the first record has 2"), std::string::npos)
      << ragged.errors;
}

} // namespace

} // namespace demo_host_test
