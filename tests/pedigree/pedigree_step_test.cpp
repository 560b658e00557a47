// The pedigree step of a fit: options, header lines, method dispatch against the dense oracle, and
// the "ainverse.bin" snapshot.
#include "../foundation/scratch_dir.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/communication_type.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/json_core.hpp"
#include "foundation/unit_io.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "model_description/directives/gtline_mod.hpp"
#include "pedigree/aipeda.hpp"
#include "pedigree/aipedm.hpp"
#include "pedigree/identifier_coding.hpp"
#include "pedigree/identity_labels.hpp"
#include "pedigree_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace ondrel {
namespace pedigree_step_test {
namespace {

using testing_support::kernel_pedigree;
using testing_support::random_pedigree;
using testing_support::random_pedigree_options;

// A failed inquiry counts as absent, so a true result needs both a successful call and an existing
// file.
bool file_present(const std::string &path) {
  io_inquiry q;
  return io_inquire_file(path, q) == io_ok && q.exists;
}

// Fixture that drives aipeda from JSON text: run() writes the pedigree file and builds the job,
// run_json() parses it and calls the step. The handler, store and output persist between runs
// within one test, so a test with several runs must renew eh to judge a later run by its own
// messages, and must renew the store where the earlier matrix would mislead.
class PedigreeStep : public ::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Components 1 and 2 have to be registered before a run, because nrm() finds the matrix
    // through nainv_ids(2).
    store.amtxs_register_to_ainv(eh, 1);
    store.amtxs_register_to_ainv(eh, 2);
    ASSERT_FALSE(eh.terminate);
  }
  // Runs the step on a "pedigree_file" object (JSON text without the file name) and a file.
  void run(const std::string &options, const std::string &file_name, const std::string &contents) {
    // Empty contents together with a slash in the name mean "use this path as it stands and write
    // nothing", which lets a test point at a missing file. A bare name goes through file(), even
    // when its contents are empty.
    const std::string path =
        contents.empty() && file_name.find('/') != std::string::npos ? file_name : file(file_name, contents);
    // The comma is added only after a non-empty option text, which keeps the JSON valid: "skip":1
    // becomes {"skip":1,"name":"..."}, while no options give {"name":"..."}.
    std::string obj = "{" + options + (options.empty() ? "" : ",") + "\"name\":\"" + path + "\"}";
    run_json("{\"pedigree_file\":" + obj + "}");
  }
  // A parse failure leaves just this function, not the calling test, and aipeda is then not
  // called. The output folder is set back to dir_ on each run, so a test that needs another folder
  // has to call aipeda itself.
  void run_json(const std::string &job) {
    json_value *root = json.parse(job, "job");
    ASSERT_NE(root, nullptr) << job;
    in.outfolder = dir_;
    aipeda(eh, comm, json, root, store, in, names, out);
  }
  // Matches the whole message text, over messages numbered from 1. With etype left at not_given a
  // message of whatever type is accepted; otherwise text and type must agree in the same message.
  bool has(const std::string &text, i8b etype = not_given) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text && (etype == not_given || eh.msg(i).etype == etype))
        return true;
    return false;
  }
  // rfind with start 0 can match at the beginning only, so this tests the opening of a message and
  // leaves the rest, such as a path or counts, unchecked.
  bool has_prefix(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message.rfind(text, 0) == 0)
        return true;
    return false;
  }
  const error_message *find(const std::string &text) const {
    for (i8b i = 1; i <= eh.message_count; ++i)
      if (eh.msg(i).message == text)
        return &eh.msg(i);
    return nullptr;
  }
  // Looked up anew on each call, so it follows a store that has been replaced. A reference kept
  // from before the replacement must not be used afterwards.
  ainv_mtx &nrm() { return store.m(store.nainv_ids(2)); }
  // A new handler and store with components 1 and 2, for the next run.
  void fresh_store() {
    // The count in out.last_component must agree with the two registrations, since a further
    // matrix is numbered after it: the sex-linked inverse then becomes component 3. Options in
    // comm and in, and the remaining fields of out, keep their values.
    eh = error_handler{};
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 1);
    store.amtxs_register_to_ainv(eh, 2);
    out.last_component = 2;
  }
  // The snapshot of the output folder, open for reading (0 when it cannot be opened).
  i4b open_snapshot() {
    // The snapshot is a sequence of unformatted records, so it is opened in that form and read in
    // the order of writing. The caller checks the unit against 0 and closes it.
    io_settings s;
    s.form = io_form::unformatted;
    s.status = io_file_status::old;
    s.action = io_action::read;
    i4b unit = 0;
    if (io_open_new_unit(unit, dir_ + "/ainverse.bin", s) != io_ok)
      return 0;
    return unit;
  }
  // The name of identity `code` as the step's labels give it.
  std::string name_of(i8b code) const {
    // aipstr reports the length of the label in len, and the text is cut to it before the blanks
    // at both ends are removed. A label of blanks alone comes out as an empty string. The result
    // compares directly with the names written to the pedigree file.
    std::vector<i8b> keys(out.labels.begin(), out.labels.end());
    i8b len = 0;
    const std::string l = aipstr(keys, len, code, out.mode, out.n);
    std::string v = l.substr(0, static_cast<std::size_t>(len));
    v.erase(0, v.find_first_not_of(' '));
    v.erase(v.find_last_not_of(' ') + 1);
    return v;
  }

  error_handler eh;
  json_core json;
  // Its output_to_file flag decides whether "ainverse.bin" is written. It has to be set before the
  // run in tests that read the snapshot, because a run with the flag untouched leaves no file.
  communication comm;
  ainv_mtxs store;
  pedigree_step_inputs in;
  std::vector<std::string> names;
  pedigree_step_output out;
};

// ---- the oracle ------------------------------------------------------------------------------

std::string animal(const kernel_pedigree &, i8b k, bool alpha) {
  // Index 0 stands for an unknown parent and is written as "0" in both spellings.
  if (k == 0)
    return "0";
  // Animal 3 is "an3" as a name and 1021 as an integer. The integers are spaced and offset so that
  // an identity differs from its index, and (1021 - 1000) / 7 gives the index back.
  return alpha ? "an" + std::to_string(k) : std::to_string(1000 + 7 * k);
}

// Writes one line per animal in index order: the animal, then the parents from rows 2 and 3 of the
// table.
std::string pedigree_text(const kernel_pedigree &p, bool alpha) {
  std::string t;
  for (i8b k = 1; k <= p.n; ++k)
    t += animal(p, k, alpha) + " " + animal(p, p.ped(2, k), alpha) + " " + animal(p, p.ped(3, k), alpha) +
         "\n";
  return t;
}

// Log-determinant of A from its Cholesky factor: with A = LL', log|A| is twice the sum of the logs
// of the diagonal of L. It does not depend on the dense inverse or on the code under test.
wp lapack_logdet(const std::vector<std::vector<wp>> &A, i8b n) {
  // A is indexed from 1 and LAPACK expects a contiguous column-major array from 0, so A[i][j] goes
  // to (j - 1) * n + i - 1. For n = 3, A[2][1] lands at position 1.
  std::vector<double> a(static_cast<std::size_t>(n * n));
  for (i8b i = 1; i <= n; ++i)
    for (i8b j = 1; j <= n; ++j)
      a[static_cast<std::size_t>((j - 1) * n + i - 1)] = A[i][j];
  const blas_int nn = static_cast<blas_int>(n);
  blas_int info = 0;
  // The factor overwrites the lower triangle of a. A nonzero info means that no complete factor
  // was formed, for example because A is not positive definite, and the sum below would be
  // meaningless. The last argument is the hidden length of the character argument "L".
  dpotrf_("L", &nn, a.data(), &nn, &info, 1);
  EXPECT_EQ(info, 0);
  wp ld = 0;
  // Position i * n + i steps along the diagonal, which now holds L and no longer A.
  for (i8b i = 0; i < n; ++i)
    ld += 2 * std::log(a[static_cast<std::size_t>(i * n + i)]);
  return ld;
}

// Every element of the registered "NRM", and the log-determinant, against the dense inverse of the
// tabular A, reader codes mapped back to the file's animals through the returned labels.
TEST_F(PedigreeStep, MethodsMatchTheDenseInverse) {
  struct case_t {
    i8b method;
    bool alpha;
    unsigned seed;
    i8b n;
  };
  // Methods 1, 3 and 4 are run with integer identities and again with names, on a different random
  // pedigree for each case.
  const std::vector<case_t> cases = {{1, false, 11, 250}, {3, false, 12, 300}, {4, false, 13, 400},
                                     {1, true, 14, 200},  {3, true, 15, 260},  {4, true, 16, 320}};
  for (const case_t &c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + (c.alpha ? " names" : " integers"));
    eh = error_handler{};
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 1);
    store.amtxs_register_to_ainv(eh, 2);
    random_pedigree_options ro;
    ro.n = c.n;
    ro.window = 25;
    ro.unknown_dam = 0.15;
    ro.unknown_sire = 0.1;
    const kernel_pedigree p = random_pedigree(c.seed, ro);
    run("\"method\":" + std::to_string(c.method) + (c.alpha ? ",\"alpha\":20" : ""),
        "ped" + std::to_string(c.seed) + ".txt", pedigree_text(p, c.alpha));
    ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
    ASSERT_EQ(out.n, c.n);
    // The step's codes need not follow the order of the file, so the codes are tied to the animals
    // by name. Without this mapping a correct but renumbered inverse would fail the comparison.
    std::map<std::string, i8b> original;
    for (i8b k = 1; k <= p.n; ++k)
      original[animal(p, k, c.alpha)] = k;
    std::vector<i8b> orig(static_cast<std::size_t>(out.n + 1));
    for (i8b code = 1; code <= out.n; ++code) {
      // The name is checked before the lookup, because operator[] on the map would insert an
      // unknown name with index 0 and hide the error.
      ASSERT_TRUE(original.count(name_of(code))) << name_of(code);
      orig[static_cast<std::size_t>(code)] = original[name_of(code)];
    }
    const auto A = testing_support::tabular_A(p);
    wp logdet = 0;
    const auto inv = testing_support::dense_inverse(A, p.n, logdet);
    const ainv_mtx &e = nrm();
    EXPECT_EQ(e.name.value_or(""), "NRM");
    EXPECT_EQ(e.storage_type, 7);
    EXPECT_EQ(e.nrow, c.n);
    // ldet is the log-determinant of A itself, not of its inverse, hence the comparison with the
    // factor of A.
    EXPECT_NEAR(e.ldet, lapack_logdet(A, p.n), 1e-8);
    std::vector<std::vector<wp>> got(static_cast<std::size_t>(c.n + 1), std::vector<wp>(c.n + 1, 0.0));
    for (i8b i = 1; i <= c.n; ++i) {
      // The first n entries of LAINV are offsets: the values of i run from LAINV(i) + 1 to LAINV(i
      // + 1), and the last i ends at nnz as it has no following offset. With n = 3, offsets 0, 1,
      // 3 and nnz 6, i = 3 covers q = 4 to 6, and its second indices are in LAINV(7) to LAINV(9).
      const i8b end = i < c.n ? e.LAINV(i + 1) : e.nnz;
      for (i8b q = e.LAINV(i) + 1; q <= end; ++q) {
        const i8b j = e.LAINV(c.n + q);
        const i8b a = orig[static_cast<std::size_t>(i)], b = orig[static_cast<std::size_t>(j)];
        // A pair is stored once, so an off-diagonal value is mirrored and a diagonal one is not.
        // After the mapping a may be smaller or larger than b, so both halves of got are filled.
        // Adding instead of assigning makes a pair stored twice show up as a wrong sum.
        got[a][b] += e.AINV(q);
        if (a != b)
          got[b][a] += e.AINV(q);
      }
    }
    double worst = 0;
    // The whole matrix is compared, not just the stored elements, so a nonzero element missing
    // from the sparse form is found as well: it stays 0 in got.
    for (i8b i = 1; i <= c.n; ++i)
      for (i8b j = 1; j <= c.n; ++j)
        worst = std::max(worst, std::abs(got[i][j] - inv[i][j]));
    EXPECT_LT(worst, 1e-10);
  }
}

// The inbreeding output of the dispatch, by identity, against diag(A) - 1.
TEST_F(PedigreeStep, InbreedingByIdentityForEveryMethod) {
  random_pedigree_options ro;
  ro.n = 300;
  ro.window = 20;
  const kernel_pedigree p = random_pedigree(21, ro);
  const auto A = testing_support::tabular_A(p);
  // The file is written once and reopened for each method, so that each reads it from the start.
  const std::string path = file("f.txt", pedigree_text(p, false));
  for (const i8b method : {-1, 1, 3, 4, 7}) {
    SCOPED_TRACE("method " + std::to_string(method));
    eh = error_handler{};
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 2);
    i4b unit = 0;
    ASSERT_EQ(io_open_existing(unit, path), io_ok);
    // aipedm is called directly, without aipeda, on a unit that is already open. The same unit
    // goes into the line reader's input_stream and into the argument list.
    gtline_data gd;
    gd.input_stream = unit;
    pedigree_method_options opt;
    pedigree_method_result res;
    res.method = method;
    aipedm(eh, gd, unit, path, opt, store, names, res);
    io_close(unit);
    ASSERT_FALSE(eh.terminate);
    ASSERT_EQ(res.F.size(), p.n);
    double worst = 0;
    for (i8b code = 1; code <= res.n; ++code) {
      // Turns the label back into the animal's index, the reverse of animal(): label 1021 gives 3.
      // This works because the file holds integer identities.
      const i8b k = (res.labels(code) - 1000) / 7;
      // The diagonal of A is 1 + F, so an animal with A[k][k] = 1.25 must be given F = 0.25.
      worst = std::max(worst, std::abs(res.F(code) - (A[k][k] - 1.0)));
    }
    EXPECT_LT(worst, 1e-12);
    EXPECT_EQ(res.codes.size(), p.n);
    EXPECT_EQ(res.nnz, store.m(store.nainv_ids(2)).nnz);
  }
}

// ---- options ---------------------------------------------------------------------------------

// The identity mode the options give (the file is missing, so the step stops before reading it).
TEST_F(PedigreeStep, IdentityModeFromTheOptions) {
  struct case_t {
    std::string options;
    i8b mode;
  };
  // The plain "alpha" cases fit a whole-number division by 4: 20 and 23 give 5, 24 gives 6 and 100
  // gives 25. An "alpha" without a value acts like 20, and "uppercase" leads to 4 even with a
  // width of 100.
  const std::vector<case_t> cases = {
      {"\"alpha\":20", 5},
      {"\"alpha\":23", 5},
      {"\"alpha\":24", 6},
      {"\"alpha\":100", 25},
      {"\"alpha\":\"NoValueSupplied\"", 5},
      {"\"uppercase\":true,\"alpha\":100", 4},
      {"\"long\":true", 2},
      {"", 1},
  };
  for (const case_t &c : cases) {
    eh = error_handler{};
    // The output is renewed as well, since a mode left from the previous case could otherwise pass
    // for the result of this one.
    out = pedigree_step_output{};
    run(c.options, dir_ + "/missing.txt", "");
    EXPECT_EQ(out.mode, c.mode) << c.options;
    EXPECT_TRUE(has_prefix("unable to open file")) << c.options;
  }
}

// The method actually used, as the snapshot's first group records it.
TEST_F(PedigreeStep, MethodFromTheOptions) {
  struct case_t {
    std::string options;
    i8b method;
  };
  // A request for method 1 or 4 gives way to 3 when another option rules it out: a selfing rate of
  // 0.2 moves method 1 to 3, while a rate of 0 leaves it in place.
  const std::vector<case_t> cases = {
      {"", 3},
      {"\"method\":1", 1},
      {"\"method\":4,\"group\":2", 3},
      {"\"dom\":1,\"bee\":0.3", 3},
      {"\"self\":0", 3},
      {"\"method\":1,\"self\":0", 1},
      {"\"method\":1,\"self\":0.2", 3},
      {"\"method\":4", 4},
      {"\"method\":4,\"inbred\":true", 3},
      {"\"method\":4,\"fgen\":0.5", 3},
      {"\"method\":1,\"make\":true", 1},
  };
  comm.output_to_file = true;
  for (const case_t &c : cases) {
    eh = error_handler{};
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 2);
    run(c.options, "m.txt", "a 0 0\nb 0 0\nc a b\nd a c\n");
    ASSERT_FALSE(eh.terminate) << c.options << ": " << eh.msg(eh.message_count).message;
    const i4b unit = open_snapshot();
    ASSERT_GT(unit, 0);
    std::vector<std::byte> r;
    // A group consists of three records: flag, bounds and values. After the third read r holds the
    // values of the first group, two 8-byte integers with the method second.
    ASSERT_EQ(io_read_record(unit, r), io_ok);
    ASSERT_EQ(io_read_record(unit, r), io_ok);
    ASSERT_EQ(io_read_record(unit, r), io_ok);
    ASSERT_EQ(r.size(), 16u);
    i8b v[2];
    std::memcpy(v, r.data(), 16);
    io_close(unit);
    EXPECT_EQ(v[1], c.method) << c.options;
    // The notice is expected when method 4 comes with a further option other than "group". The
    // comma in the search text tells these cases from the bare "method":4, where nothing changes.
    const bool changed = c.options.find("\"method\":4,") == 0 && c.options.find("group") == std::string::npos;
    EXPECT_EQ(has("method 4 does not work for inbred or fgen pedigrees, changing to method 3", ehs_notice),
              changed)
        << c.options;
  }
}

TEST_F(PedigreeStep, OptionMessages) {
  struct case_t {
    std::string options;
    std::string message;
    // An int and not a bool, so that -1 can switch the check off; true and false in the table
    // become 1 and 0.
    int terminates; // -1: either
  };
  // Values out of range are replaced, and the message shows the value in use: "fgen" 2 becomes
  // 0.9999, "bee" 0.6 becomes 0.367 and "self" 3 becomes 1, whereas "bee" 0.3 is kept. The file
  // has no line marked for retention, so "reduce" would leave nothing; it is reported and the step
  // goes on.
  const std::vector<case_t> cases = {
      {"\"giv\":3", "expected a value of 0, 1, or 2 for giv, supplied value = 3", true},
      {"\"giv\":-1", "expected a value of 0, 1, or 2 for giv, supplied value = -1", true},
      {"\"type\":\"ft_xls\"", "expected either a text or csv file for the pedigree", true},
      {"\"fgen\":2", "inbred base lines: Inbreeding coefficent 0.999900000000000E+00", false},
      {"\"bee\":0.6",
       "Bee breeding path coefficent 0.367000000000000E+00, second parent is mother queen of drone", false},
      {"\"bee\":0.3",
       "Bee breeding path coefficent 0.300000000000000E+00, second parent is mother queen of drone", false},
      {"\"self\":3", "Open pollinated selfing proportion 0.100000000000000E+01", false},
      {"\"xlinkr\":true",
       "for creating the sex linked inverse relationship matrix,the first parent is assumed XY and the "
       "second "
       "assumed XX",
       -1},
      {"\"dom\":1", "method 5 is not available", true},
      {"\"reduce\":true", "reducing the inverse relationship matrix would result in zero", false},
      {"\"sort\":true", "sorted pedigree written to: ", false},
      {"\"trim\":{}", "missing key trim.name", true},
  };
  for (const case_t &c : cases) {
    eh = error_handler{};
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 2);
    run(c.options, "o.txt", "a 0 0\nb 0 0\nc a b\n");
    if (!c.message.empty()) {
      EXPECT_TRUE(has_prefix(c.message)) << c.options;
    }
    if (c.terminates >= 0) {
      EXPECT_EQ(eh.terminate, c.terminates == 1) << c.options;
    }
    if (c.message.empty()) {
      EXPECT_EQ(eh.terminate_code, ehc_not_implemented) << c.options;
    }
  }
  // giv and type are JSON-input errors of code 1003.
  eh = error_handler{};
  run("\"giv\":3", "o.txt", "a 0 0\n");
  EXPECT_EQ(eh.terminate_code, 1003);
}

TEST_F(PedigreeStep, WithoutPedigreeOrNameOrListing) {
  // The two runs without a usable pedigree come first, because out persists: after a successful
  // run out.codes would be allocated and the checks on it would no longer tell anything. A job
  // without "pedigree_file" passes silently, but one without the file name is an error.
  run_json("{\"data\":1}");
  EXPECT_EQ(eh.message_count, 0);
  EXPECT_FALSE(out.codes.allocated());
  run_json("{\"pedigree_file\":{\"skip\":0}}");
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has("missing key pedigree_file.name")) << eh.msg(1).message;
  EXPECT_FALSE(out.codes.allocated());
  // A listing is written beside the step's other output, with no warning.
  eh = error_handler{};
  in.base_name = "lst";
  run("\"giv\":2,\"aif\":true", "l.txt", "a 0 0\nb 0 0\nc a b\n");
  EXPECT_FALSE(eh.terminate);
  EXPECT_TRUE(has_prefix("PEDIGREE ["));
  bool warned = false;
  for (i8b i = 1; i <= eh.message_count; ++i)
    warned |= eh.msg(i).etype == ehs_warning;
  EXPECT_FALSE(warned);
  for (const char *f : {"lst.aif", "lst_Q.giv", "lst_Parent.ped"})
    EXPECT_TRUE(file_present(dir_ + "/" + f)) << f;
}

// ---- file steps ------------------------------------------------------------------------------

TEST_F(PedigreeStep, HeaderLinesAndRoleLabels) {
  // The second and third words of the first header line become the parent labels, cut to four
  // letters: "father" gives "fath" and "mother" gives "moth". The second skipped line has no
  // effect on them. The 6 elements are the three diagonals and the three pairs among a, b and c.
  run("\"skip\":2", "h.txt", "id,father,mother\nanother line\na 0 0\nb 0 0\nc a b\n");
  ASSERT_FALSE(eh.terminate);
  const std::string path = dir_ + "/h.txt";
  EXPECT_TRUE(has("reading pedigree file " + path + ": skipping 2 lines"));
  EXPECT_TRUE(has("pedigree header line: id,father,mother"));
  EXPECT_TRUE(has("generations on fath side range 2 to 2"));
  EXPECT_TRUE(has("moth: 1, fath_of_moth: 0, moth_of_moth: 0"));
  EXPECT_TRUE(has("PEDIGREE [" + path + "] has 3 identities, 6 non zero elements"));
  // digits split words: one-letter labels; one word keeps the defaults
  eh = error_handler{};
  run("\"skip\":1", "h2.txt", "x1 s2 d3\na 0 0\nb 0 0\nc a b\n");
  EXPECT_TRUE(has("generations on s side range 2 to 2"));
  eh = error_handler{};
  run("\"skip\":1", "h3.txt", "animals\na 0 0\nb 0 0\nc a b\n");
  EXPECT_TRUE(has("Sire: 1, Sire_of_Sire: 0, Dam_of_Sire: 0"));
}

TEST_F(PedigreeStep, FileEndingWithinTheHeaderIsAnError) {
  // Five lines are to be skipped but the file has two, so reading ends inside the header. This
  // must stop the step as an input error and not pass as an empty pedigree.
  run("\"skip\":5", "short.txt", "h\na 0 0\n");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_code, ehc_io);
  EXPECT_TRUE(has("end of file within the header lines of " + dir_ + "/short.txt"));
}

TEST_F(PedigreeStep, RelationshipFilesAndExtensions) {
  run("", "g.GIV", "1 1 1.0\n");
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has("expecting " + dir_ + "/g.GIV to be a pedigree file but found a GRM/GIV file instead"));
  // A missing sorted copy falls back to the file itself; a "CSV" extension reads comma-separated.
  eh = error_handler{};
  // Only "p.csv" is written; the run below asks for "p.csv.srt", and the message shows which file
  // was read. The identity "a x" contains a blank, so the count of 3 also depends on splitting at
  // commas.
  file("p.csv", "a x,0,0\nb,0,0\nc,a x,b\n");
  run("", dir_ + "/p.csv.srt", "");
  EXPECT_FALSE(eh.terminate);
  EXPECT_TRUE(has_prefix("PEDIGREE [" + dir_ + "/p.csv] has 3 identities"));
  eh = error_handler{};
  run("", "q.trm", "a 0 0\nb 0 0\n");
  EXPECT_TRUE(has("delete " + dir_ + "/q.trm if you need the !TRIM/SORT action to be repeated", ehs_notice));
}

// ---- dispatch --------------------------------------------------------------------------------

// Selfing of inbred lines stops the general method at that identity: context lines, then the exit.
TEST_F(PedigreeStep, FailureContextLines) {
  // Places the failing line once within the first six lines and once beyond them, to cover both
  // sides of the limit on context lines.
  for (const i8b at : {3, 9}) {
    eh = error_handler{};
    std::string t;
    for (i8b k = 1; k < at; ++k)
      t += "b" + std::to_string(k) + " 0 0\n";
    // b1 is both parents of x, which is selfing. The at - 1 lines before it are unrelated base
    // lines, so the failure falls exactly on line and identity number at.
    t += "x b1 b1\n";
    run("\"inbred\":true", "c.txt", t);
    EXPECT_TRUE(eh.terminate);
    EXPECT_TRUE(has("Unable to form A-inverse from pedigree, selfing of INBRED lines is not allowed"));
    const std::string n = std::to_string(at);
    EXPECT_TRUE(has("failed processing pedigree at about line " + n + " of " + n));
    EXPECT_TRUE(has("error processing pedigree for individual " + n + " of " + n));
    i8b context = 0;
    for (i8b i = 1; i <= eh.message_count; ++i)
      context += eh.msg(i).etype == ehs_continuation && eh.msg(i).message.rfind("   ", 0) == 0;
    // Two headings plus at most six pedigree lines: 2 + 3 = 5 messages for at = 3, and 2 + 6 = 8
    // for at = 9.
    EXPECT_EQ(context, 2 + std::min<i8b>(at, 6)) << at;
    // After the "x" come the identity's own code and the codes of its parents, each left-aligned
    // in eight columns. b1 is the first identity, so both parents print as 1.
    EXPECT_TRUE(has("   x" + n + std::string(8 - n.size(), ' ') + "1       1       "));
    EXPECT_EQ(store.m(store.nainv_ids(2)).nrow, 0);
  }
}

TEST_F(PedigreeStep, GroupsSexLinkedAndSmallAlphaPedigrees) {
  run("\"group\":1,\"goffset\":2", "g.txt", "G 0 0\na G G\nb G G\nc a b\n");
  ASSERT_FALSE(eh.terminate);
  EXPECT_TRUE(has("use !LAST qualifier to make sure GROUPS absorbed last"));
  EXPECT_TRUE(has_prefix("GRV, the ratio of Groups variance (Vg) to Additive variance (Va) is set at "
                         "0.500000000000000E+00"));
  EXPECT_EQ(nrm().ngroups, 0);
  // the sex-linked inverse is the next component, named in entry 113 - 3
  eh = error_handler{};
  store = ainv_mtxs{};
  store.amtxs_register_to_ainv(eh, 1);
  store.amtxs_register_to_ainv(eh, 2);
  out.last_component = 2;
  // The fourth field gives the sex: the sire s has 1 and the dam d has 2, in line with the first
  // parent being XY and the second XX.
  run("\"xlinkr\":true", "x.txt", "s 0 0 1\nd 0 0 2\nc s d 1\ne s d 2\n");
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  EXPECT_EQ(out.last_component, 3);
  const ainv_mtx &x = store.m(store.nainv_ids(3));
  EXPECT_EQ(x.name.value_or(""), "X-linked R M");
  // Entry 113 - 3 = 110 counted from 1 is names[109], so the vector needs at least 110 elements
  // before it is indexed.
  ASSERT_GE(names.size(), 110u);
  EXPECT_EQ(names[109], "X-linked R M");
  // c and e each keep a within-family variance of 1 - 0.25 - 0.25 = 0.5, and the base animals
  // contribute 1, so the determinant of A is 0.5 * 0.5.
  EXPECT_NEAR(nrm().ldet, 2 * std::log(0.5), 1e-12); // two full sibs of unrelated parents
  // two names only
  eh = error_handler{};
  store = ainv_mtxs{};
  store.amtxs_register_to_ainv(eh, 2);
  // With two identities the name mode is given up: "alpha" 20 would otherwise give mode 5, but the
  // step reports mode 2.
  run("\"alpha\":20", "two.txt", "a 0 0\nb a 0\n");
  EXPECT_TRUE(has("an ALPHA pedigree must contain more than 2 individuals"));
  EXPECT_EQ(out.mode, 2);
}

TEST_F(PedigreeStep, ConflictedPedigreeStopsTheStep) {
  // an identity named as its own ancestor
  run("\"method\":3", "cyc.txt", "c a b\na c 0\n");
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has("pedigree is conflicted or out of order"));
  EXPECT_EQ(nrm().nrow, 0);
}

// ---- the snapshot ----------------------------------------------------------------------------

TEST_F(PedigreeStep, SnapshotReadsBack) {
  comm.output_to_file = true;
  in.version = 42;
  run("\"self\":0.25", "s.txt", "a 0 0\nb 0 0\nc a b\n");
  ASSERT_FALSE(eh.terminate);
  const i4b unit = open_snapshot();
  ASSERT_GT(unit, 0);
  std::vector<std::byte> r;
  // Views the current record as 8-byte integers. It may be used only on records made of whole
  // 8-byte values, because the vector is sized by division while the copy takes the full record.
  auto ints = [&]() {
    std::vector<i8b> v(r.size() / 8);
    std::memcpy(v.data(), r.data(), r.size());
    return v;
  };
  // Reads one group, returns its bounds and leaves its values in r. The values must therefore be
  // checked before the next call overwrites them. The checks are EXPECT because an ASSERT cannot
  // be used in a function that returns a value.
  auto group = [&]() { // flag, bounds, values
    EXPECT_EQ(io_read_record(unit, r), io_ok);
    EXPECT_EQ(r.size(), 4u);
    EXPECT_EQ(io_read_record(unit, r), io_ok);
    const std::vector<i8b> b = ints();
    EXPECT_EQ(io_read_record(unit, r), io_ok);
    return b;
  };
  EXPECT_EQ(group()[0], 1);
  // The version set above and the method in use: a selfing rate of 0.25 with no method given runs
  // method 3.
  EXPECT_EQ(ints(), (std::vector<i8b>{42, 3}));
  group();
  // Number of identities, number of stored elements and identity mode, followed by a 0.
  EXPECT_EQ(ints(), (std::vector<i8b>{3, 6, out.mode, 0}));
  group();
  wp self = 0;
  std::memcpy(&self, r.data(), 8);
  EXPECT_EQ(self, 0.25);
  group();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()), r.size()), dir_ + "/s.txt");
  group();
  EXPECT_EQ(ints().size(), 3u);
  group();
  group();
  EXPECT_EQ(ints(), (std::vector<i8b>{2, 2}));
  group(); // the entry's name
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data()), r.size()), "NRM");
  io_close(unit);
  // a later step that fails before the write leaves the file as it was
  io_inquiry before, after;
  // The files are compared by size. The final check that the size is above 0 rules out two
  // inquiries that both found nothing.
  io_inquire_file(dir_ + "/ainverse.bin", before);
  eh = error_handler{};
  run("", "bad.txt", "c a b\na c 0\n");
  EXPECT_TRUE(eh.terminate);
  io_inquire_file(dir_ + "/ainverse.bin", after);
  EXPECT_EQ(after.size, before.size);
  EXPECT_GT(after.size, 0);
}

TEST_F(PedigreeStep, SnapshotOnlyInAWritableOutputFolder) {
  run("", "n.txt", "a 0 0\nb a 0\nc a b\n");
  ASSERT_FALSE(eh.terminate);
  EXPECT_FALSE(file_present(dir_ + "/ainverse.bin"));
  // an output folder that cannot be written: a warning, the fit goes on
  eh = error_handler{};
  comm.output_to_file = true;
  json_value *root = json.parse("{\"pedigree_file\":{\"name\":\"" + dir_ + "/n.txt\"}}", "job");
  // aipeda is called directly here, since run_json() would set the folder back to dir_.
  in.outfolder = dir_ + "/no/such/folder";
  aipeda(eh, comm, json, root, store, in, names, out);
  EXPECT_FALSE(eh.terminate);
  EXPECT_TRUE(has_prefix("PEDIGREE ["));
  bool warned = false;
  for (i8b i = 1; i <= eh.message_count; ++i)
    warned |= eh.msg(i).etype == ehs_warning;
  EXPECT_TRUE(warned);
  EXPECT_EQ(nrm().name.value_or(""), "NRM");
}

} // namespace
} // namespace pedigree_step_test
} // namespace ondrel

namespace ondrel {
namespace pedigree_step_test {
namespace {

// ---- reduction ---------------------------------------------------------------------------------

// "reduce" keeps the lines marked " !RETAIN": the codes are the retained identities' new codes in the
// order of the identities, the labels theirs in the order of their old codes, in integer and name
// modes; the entry, the step's output and the snapshot describe the three retained identities.
TEST_F(PedigreeStep, ReductionKeepsTheRetainedIdentities) {
  struct case_t {
    const char *what;
    std::string options, contents;
    std::vector<std::string> names; // by new code
    // New codes of the retained identities, listed in sorted order of the identities. The new
    // codes follow the file, so 50, 31, 99 get 1, 2, 3; sorted as 31, 50, 99 they read 2, 1, 3.
    // For the names, MOLONGNAME12345, YE, ZED read 2, 3, 1.
    std::vector<i8b> codes;
  };
  // Both cases hold the same family, once as integers and once as names. 99 comes from a mating of
  // the full sibs 31 and 7. Absorbing 12 and then 7 takes the diagonal of 50 from 2 to 1.5 and
  // then to 1.375, and that of 99 from 2 to 1.5, which are the values the listing test expects.
  const std::vector<case_t> cases = {
      {"integer identities",
       "\"reduce\":true",
       "50 0 0 !RETAIN\n12 0 0 !REMOVE\n31 50 12 !RETAIN\n7 50 12\n99 31 7 !RETAIN\n",
       {"50", "31", "99"},
       {2, 1, 3}},
      {"names",
       "\"reduce\":true",
       "ZED 0 0 !RETAIN\nAL 0 0 !REMOVE\nMOLONGNAME12345 ZED AL !RETAIN\nB ZED AL\nYE MOLONGNAME12345 B "
       "!RETAIN\n",
       {"ZED", "MOLONGNAME12345", "YE"},
       {2, 3, 1}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    eh = error_handler{};
    store = ainv_mtxs{};
    store.amtxs_register_to_ainv(eh, 1);
    store.amtxs_register_to_ainv(eh, 2);
    comm.output_to_file = true;
    run(c.options, "r.txt", c.contents);
    ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
    EXPECT_EQ(out.n, 3);
    EXPECT_EQ(nrm().nrow, 3);
    EXPECT_EQ(*nrm().name, "NRM");
    ASSERT_TRUE(out.codes.allocated());
    EXPECT_EQ(std::vector<i8b>(out.codes.begin(), out.codes.end()), c.codes);
    for (i8b k = 1; k <= 3; ++k)
      EXPECT_EQ(name_of(k), c.names[static_cast<std::size_t>(k - 1)]) << k;
    EXPECT_TRUE(has("PEDIGREE [" + dir_ + "/r.txt] has 3 identities, " + std::to_string(nrm().nnz) +
                    " non zero elements"));
    // 50 x 12 -> 31 and 7, 31 x 7 -> 99: absorbing 12 and 7 joins 50, 31 and 99 pairwise.
    EXPECT_EQ(nrm().nnz, 6);
    const i4b unit = open_snapshot();
    ASSERT_GT(unit, 0);
    std::vector<std::byte> r;
    // Six records are two groups, so r ends on the values of the second group: the counts and the
    // mode after the reduction.
    for (int k = 0; k < 6; ++k)
      ASSERT_EQ(io_read_record(unit, r), io_ok);
    std::vector<i8b> v(r.size() / 8);
    std::memcpy(v.data(), r.data(), r.size());
    EXPECT_EQ(v, (std::vector<i8b>{3, 6, out.mode, 0}));
    io_close(unit);
    // Data naming the identities are coded against the retained ones; an absorbed identity is unknown.
    identity_table ids = closed_identity_table(out.codes, out.labels, out.n, out.mode);
    // Lookups are by number. The names case therefore tries just one number that is not an
    // identity and must fail. In the integer case 12 and 7 were in the file, but they were
    // absorbed and must be unknown too.
    const std::vector<std::pair<wp, i8b>> lookups =
        c.names[0] == "50" ? std::vector<std::pair<wp, i8b>>{{50, 1}, {31, 2}, {99, 3}, {12, 0}, {7, 0}}
                           : std::vector<std::pair<wp, i8b>>{{50, 0}};
    for (const auto &[value, code] : lookups) {
      bool not_found = false;
      i8b failures = 0;
      // An unknown identity is coded 0 and raises the failure count; a retained one gives its new
      // code and leaves the count at 0. Both variables are fresh for each lookup.
      EXPECT_EQ(pdcode(eh, value, ids, not_found, failures), code) << value;
      EXPECT_EQ(failures > 0, code == 0) << value;
    }
  }
  // The sex-linked inverse would be formed from the renumbered parent table: refused before reading.
  eh = error_handler{};
  run("\"reduce\":true,\"xlinkr\":true", "x.txt", "a 0 0 !RETAIN\n");
  EXPECT_TRUE(eh.terminate);
  EXPECT_TRUE(has("\"reduce\" cannot be combined with \"xlinkr\"", ehs_error));
  EXPECT_FALSE(has_prefix("reading pedigree file"));
}

// ---- listing files ---------------------------------------------------------------------------

// The listing files of "aif" and "giv" as golden texts worked out by hand: form 1 with the sex-linked
// inverse, form 2 with a genetic group and names, form 2 after a reduction (parents as read, in the
// new codes, an absorbed parent unknown), "giv" 0 with "aif" alone.
TEST_F(PedigreeStep, ListingFiles) {
  struct case_t {
    const char *what;
    std::string options, contents;
    // Full text expected for each file, compared character by character, so column widths,
    // trailing blanks and line ends matter.
    std::map<std::string, std::string> golden;
    std::vector<std::string> absent;
  };
  // 40 comes from parent and offspring 10 and 30, so F = 0.25; 50 has one known parent. The
  // within-family variances are 0.5, 0.5 and 0.75, and the log of their product 0.1875 is the
  // !LDET of -1.67397643. The diagonal for 30 is 2 for itself, 0.5 from 40 and 0.3333 from 50, in
  // total 2.83333.
  const std::string five = "10 0 0\n20 0 0\n30 10 20\n40 10 30\n50 30 0\n";
  const std::string aif_head = "Identity          Inbreeding   Diag_of_Ainverse Parent/NonParent\n";
  // In the group case a and b each add 1 to G, which has no term of its own, hence 2. In the
  // sex-linked case the son c has no element with s, as he takes his X from d. The daughter e has
  // -4 with s and -2 with d; s totals 2 + 4 = 6 and d totals 1 + 1 + 1 = 3.
  const std::vector<case_t> cases = {
      {"form 1, integer identities",
       "\"giv\":1,\"aif\":true",
       five,
       {{"job.aif", aif_head + "          10      0.00000      2.00000 Parent      \n"
                               "          20      0.00000      1.50000 Parent      \n"
                               "          30      0.00000      2.83333 Parent      \n"
                               "          40      0.25000      2.00000 NonParent   \n"
                               "          50      0.00000      1.33333 NonParent   \n"},
        {"job_A.giv", "  !LDET     -1.67397643 !GROUPSDF    0\n"
                      "     1     1      2.0000000000\n"
                      "     2     1      0.5000000000\n"
                      "     2     2      1.5000000000\n"
                      "     3     1     -0.5000000000\n"
                      "     3     2     -1.0000000000\n"
                      "     3     3      2.8333333333\n"
                      "     4     1     -1.0000000000\n"
                      "     4     3     -1.0000000000\n"
                      "     4     4      2.0000000000\n"
                      "     5     3     -0.6666666667\n"
                      "     5     5      1.3333333333\n"}},
       {"job_B.giv", "job_Q.giv", "job_Parent.ped"}},
      {"form 2, integer identities",
       "\"giv\":2",
       five,
       {{"job_Q.giv", "       4       4      2.00000000               40\n"
                      "       5       5      1.33333333               50\n"},
        {"job_Parent.ped", "            10             0             0\n"
                           "            20             0             0\n"
                           "            30            10            20\n"}},
       {"job.aif", "job_A.giv"}},
      {"aif alone", "\"giv\":0,\"aif\":true", five, {}, {"job_A.giv", "job_Q.giv", "job_Parent.ped"}},
      {"form 2 with a group and names",
       "\"giv\":2,\"aif\":true,\"group\":1",
       "G 0 0\na G G\nb G G\nc a b\n",
       {{"job.aif", aif_head + "G         0.00000      2.00000 Parent      \n"
                               "a         0.00000      1.50000 Parent      \n"
                               "b         0.00000      1.50000 Parent      \n"
                               "c         0.00000      2.00000 NonParent   \n"},
        {"job_Q.giv", "       4       4      2.00000000 c   \n"},
        {"job_Parent.ped", "G   ,0   ,0   \na   ,G   ,G   \nb   ,G   ,G   \n"}},
       {"job_A.giv"}},
      {"form 1 with the sex-linked inverse",
       "\"giv\":1,\"xlinkr\":true,\"aif\":true",
       "s 0 0 1\nd 0 0 2\nc s d 1\ne s d 2\n",
       {{"job.aif", "Identity          Inbreeding   XlinkInBreeding Diag_of_Ainverse  Parent/NonParent\n"
                    "s         0.00000      0.00000      2.00000 Parent      \n"
                    "d         0.00000      0.00000      2.00000 Parent      \n"
                    "c         0.00000      0.00000      2.00000 NonParent   \n"
                    "e         0.00000      0.00000      2.00000 NonParent   \n"},
        {"job_B.giv", "     1     1      6.0000000000\n"
                      "     2     1      2.0000000000\n"
                      "     2     2      3.0000000000\n"
                      "     3     2     -2.0000000000\n"
                      "     3     3      4.0000000000\n"
                      "     4     1     -4.0000000000\n"
                      "     4     2     -2.0000000000\n"
                      "     4     4      4.0000000000\n"}},
       {"job_Q.giv"}},
      {"form 2 after a reduction",
       "\"giv\":2,\"aif\":true,\"reduce\":true",
       "50 0 0 !RETAIN\n12 0 0 !REMOVE\n31 50 12 !RETAIN\n7 50 12\n99 31 7 !RETAIN\n",
       {{"job.aif", aif_head + "          50      0.00000      1.37500 Parent      \n"
                               "          31      0.00000      2.00000 Parent      \n"
                               "          99      0.25000      1.50000 NonParent   \n"},
        {"job_Q.giv", "       3       3      1.50000000               99\n"},
        {"job_Parent.ped", "            50             0             0\n"
                           "            31            50             0\n"}},
       {}},
  };
  in.base_name = "job";
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_store();
    // The cases share one base name, so files from the previous case are removed; otherwise a
    // leftover would break the checks for absent files or stand in for one that was not written.
    for (const char *f : {"job.aif", "job_A.giv", "job_B.giv", "job_Q.giv", "job_Parent.ped"})
      io_delete_file(dir_ + "/" + f);
    run(c.options, "p.txt", c.contents);
    ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
    for (const auto &[name, text] : c.golden)
      EXPECT_EQ(scratch_read(dir_ + "/" + name), text) << name;
    for (const std::string &name : c.absent)
      EXPECT_FALSE(file_present(dir_ + "/" + name)) << name;
  }
  // The A-inverse of the listing is that of the store: unchanged by the listing.
  EXPECT_EQ(nrm().nrow, 3);
}

// A listing that cannot be written is an input/output error that names the file; the A-inverse stays.
TEST_F(PedigreeStep, ListingIntoAMissingFolder) {
  // The folder "sub" is not created, so opening the listing fails. The matrix is already in the
  // store by then and remains complete.
  in.base_name = "sub/job";
  run("\"giv\":1", "p.txt", "a 0 0\nb 0 0\nc a b\n");
  EXPECT_TRUE(eh.terminate);
  EXPECT_EQ(eh.terminate_code, ehc_io);
  EXPECT_TRUE(has("unable to open file " + dir_ + "/sub/job_A.giv", ehs_error));
  EXPECT_EQ(nrm().nrow, 3);
  EXPECT_EQ(*nrm().name, "NRM");
}

// Method 5 through the step: its matrices follow the caller's count, "reduce" is given up with a
// notice, and "giv" 1 writes the dominance method's files beside the A-inverse listing.
TEST_F(PedigreeStep, DominanceMethodThroughTheStep) {
  // Without this flag the option test gets "method 5 is not available" for "dom"; here the flag is
  // set and the run goes through.
  in.testmode = true;
  in.base_name = "dom";
  run("\"dom\":2,\"reduce\":true,\"giv\":1", "d.txt", "10 0 0 !RETAIN\n20 0 0\n30 10 20\n40 10 20\n");
  ASSERT_FALSE(eh.terminate) << eh.msg(eh.message_count).message;
  EXPECT_TRUE(has("reducing the inverse relationship matrix not implemented for", ehs_notice));
  EXPECT_TRUE(has("the Quorran method. No reduction will therefore be done", ehs_continuation));
  // All four identities remain although one line is marked !RETAIN, because the reduction is not
  // carried out.
  EXPECT_EQ(out.n, 4);
  EXPECT_EQ(nrm().nrow, 4);
  EXPECT_EQ(out.last_component, 4);
  // Trailing blanks are part of the stored names and of the comparison: "BetFamInv " has 10
  // characters in the store, while the entries in names are filled to 12.
  EXPECT_EQ(store.m(store.nainv_ids(3)).name.value_or(""), "BetFamInv ");
  EXPECT_EQ(store.m(store.nainv_ids(4)).name.value_or(""), "DomWIfam");
  // Components 3 and 4 are named in entries 113 - 3 = 110 and 113 - 4 = 109, which are names[109]
  // and names[108].
  EXPECT_EQ(names[109], "BetFamInv   ");
  EXPECT_EQ(names[108], "DomWIfam    ");
  for (const char *f : {"dom_A.giv", "dom_2.giv", "dom_B.giv", "dom_W.div"})
    EXPECT_TRUE(file_present(dir_ + "/" + f)) << f;
  // Full sibs of unrelated parents: the A-inverse diagonal of each is 2.
  EXPECT_EQ(scratch_lines(scratch_read(dir_ + "/dom_A.giv")).back(), "     4     4      2.0000000000");
  // Group rows and inbred lines would be formed as base individuals: refused as not built.
  for (const char *options : {"\"dom\":1,\"group\":1", "\"dom\":1,\"inbred\":true"}) {
    // The handler alone is renewed; testmode stays on from the run above.
    eh = error_handler{};
    run(options, "g.txt", "G 0 0\na G G\nb G G\nc a b\n");
    EXPECT_TRUE(eh.terminate) << options;
    EXPECT_EQ(eh.terminate_code, ehc_not_implemented) << options;
  }
}

} // namespace
} // namespace pedigree_step_test
} // namespace ondrel
