// Entry points of the A-inverse engine: the JSON keys, and the computation from arrays.
#include "pedigree/ainverse.hpp"

#include "foundation/json_core.hpp"
#include "foundation/large_pages.hpp"
#include "foundation/to_string_utilities.hpp"
#include "json_access/get_value_from_jptr_ib.hpp"
#include "json_access/report_json_error_ib.hpp"
#include "pedigree/k7vaig.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ondrel {

namespace {

// Setting terminate is what ends the call: the steps below test eh.terminate after each part
// instead of passing a status along.
void error(error_handler &eh, const std::string &message) {
  eh.eht_add({.message = message, .etype = ehs_error, .terminate = true});
}

// The key nodes of one call, and the scalar options with their defaults.
struct ainverse_keys {
  // A null pointer means that the key was not given; walk_keys also relies on this to notice a
  // repeated key.
  const json_value *id = nullptr, *male = nullptr, *female = nullptr, *mv = nullptr, *sex = nullptr,
                   *fgen = nullptr, *fgen2 = nullptr, *groups = nullptr, *groupoffset = nullptr,
                   *selfing = nullptr, *inbreed = nullptr, *mgs = nullptr, *psort = nullptr;
  // The number of rows, taken from "id". Keys may come in any order, so the other arrays are
  // compared with it only after the whole walk, in check_counts.
  i8b m = 0;
  // As a double this is about 0.0099999998 and not 0.01, so dropping the suffix or the cast would
  // change results slightly.
  wp fgen2_value = static_cast<wp>(0.01f); // the single-precision default
  i8b groups_value = 0;
  wp groupoffset_value = 0;
  wp selfing_value = 0;
  wp inbreed_value = 0;
  i8b mgs_value = 0;
  bool psort_value = false;

  // The slot of a key name, null for any other name.
  const json_value **slot(std::string_view name) {
    // The table holds addresses of this object's own members, so it is built on each call. Handing
    // out the address lets walk_keys both recognise the key, by comparing addresses, and store the
    // node through it.
    const std::array<std::pair<std::string_view, const json_value **>, 13> table{
        {{"id", &id},
         {"male", &male},
         {"female", &female},
         {"mv", &mv},
         {"sex", &sex},
         {"fgen", &fgen},
         {"fgen2", &fgen2},
         {"groups", &groups},
         {"groupoffset", &groupoffset},
         {"selfing", &selfing},
         {"inbreed", &inbreed},
         {"mgs", &mgs},
         {"psort", &psort}}};
    for (const auto &[key, p] : table)
      if (key == name)
        return p;
    return nullptr;
  }
};

// A scalar option: a scalar through the JSON library (a wrong kind stays pending and is reported at
// the end of the call, the default standing meanwhile), an array of one through the typed getter.
void read_scalar(error_handler &eh, json_core &json, const json_value *node, wp &value) {
  if (node->child_count() == 1)
    get_value_from_jptr_real_wp(eh, json, node, value);
  else
    json.get_real(node, value);
}
void read_scalar(error_handler &eh, json_core &json, const json_value *node, i8b &value) {
  if (node->child_count() == 1) {
    get_value_from_jptr_integer_i8b(eh, json, node, value);
  } else {
    // The library writes through a reference to std::int64_t, so the value passes through a local
    // that starts at the default.
    std::int64_t v = value;
    json.get_integer(node, v);
    value = v;
  }
}
void read_scalar(error_handler &eh, json_core &json, const json_value *node, bool &value) {
  if (node->child_count() == 1)
    get_value_from_jptr_logical(eh, json, node, value);
  else
    json.get_logical(node, value);
}

// Step 2: each key once, and the scalar options with their checks. False when the call ends.
bool walk_keys(error_handler &eh, json_core &json, const json_value *jptr, ainverse_keys &k) {
  // A null object gives no iterations and no error here; check_counts then reports that the
  // individuals are missing.
  for (const json_value *c = jptr != nullptr ? jptr->first_child() : nullptr; c != nullptr; c = c->next()) {
    const std::string_view name = c->name();
    const json_value **slot = k.slot(name);
    if (slot == nullptr)
      continue;
    // Only the known keys are checked for repeats; unknown ones were skipped above and may occur
    // more than once.
    if (*slot != nullptr) {
      report_json_error(eh, {.key = name, .kind = json_error_multiple_values});
      return false;
    }
    *slot = c;
    const i8b count = c->child_count();
    // Guards the scalar options: an array of two or more values is an error, while a count of 0 or
    // 1 goes on to read_scalar, which tells the two apart.
    auto one = [&](const char *message) {
      if (count > 1)
        error(eh, message);
      return count <= 1;
    };
    if (slot == &k.id) {
      k.m = count;
      // At least two rows are needed. Later code leans on this too: the minimum and maximum taken
      // in run_keys need a non-empty array.
      if (k.m <= 1)
        error(eh, "Too few individuals in the pedigree.");
    } else if (slot == &k.fgen2) {
      if (one("There should be just one selfing value for parents.")) {
        read_scalar(eh, json, c, k.fgen2_value);
        // The range is tested only if the read did not end the call, so one bad value does not
        // raise two errors.
        if (!eh.terminate && k.fgen2_value < 0)
          error(eh, "The selfing value for parents must not be negative.");
      }
    } else if (slot == &k.groups) {
      if (one("There should be just one number of groups.")) {
        read_scalar(eh, json, c, k.groups_value);
        if (!eh.terminate && k.groups_value < 0)
          error(eh, "The number of groups must not be negative.");
      }
    } else if (slot == &k.groupoffset) {
      if (one("There should be just one group offset value.")) {
        read_scalar(eh, json, c, k.groupoffset_value);
        // Exactly -1 is accepted besides zero and positive values; -0.5, for instance, is refused.
        if (!eh.terminate && k.groupoffset_value < 0 && k.groupoffset_value != -1)
          error(eh, "The groups offset must be -1 or >= 0.");
      }
    } else if (slot == &k.selfing) {
      if (one("There should be just one selfing value."))
        read_scalar(eh, json, c, k.selfing_value);
    } else if (slot == &k.inbreed) {
      if (one("There should be just one inbreeding value for parents."))
        read_scalar(eh, json, c, k.inbreed_value);
    } else if (slot == &k.mgs) {
      if (one("There should be just one msg indicator."))
        read_scalar(eh, json, c, k.mgs_value);
    } else if (slot == &k.psort) {
      if (one("There should be just one sort pedigree indicator."))
        read_scalar(eh, json, c, k.psort_value);
    }
    if (eh.terminate)
      return false;
  }
  return true;
}

// Step 3: the arrays that must be there, with their counts.
bool check_counts(error_handler &eh, const ainverse_keys &k) {
  // The chain reports the first failure only. Its order matters: each array is tested for null
  // before its children are counted, and "id" comes first because the counts are compared with its
  // number of rows. The arrays "fgen" and "sex" are optional, so their absence is no error.
  if (k.id == nullptr)
    error(eh, "Individuals not found in JSON object.");
  else if (k.male == nullptr)
    error(eh, "Male parents not found in JSON object.");
  else if (k.male->child_count() != k.m)
    error(eh, "Number of male parents does not match the number of individuals.");
  else if (k.female == nullptr)
    error(eh, "Female parents not found in JSON object.");
  else if (k.female->child_count() != k.m)
    error(eh, "Number of female parents does not match the number of individuals.");
  else if (k.fgen != nullptr && k.fgen->child_count() != k.m)
    error(eh, "Number of selfing values does not match the number of individuals.");
  else if (k.sex != nullptr && k.sex->child_count() != k.m)
    error(eh, "Number of sex values does not match the number of individuals.");
  return !eh.terminate;
}

// The text in what completes the sentence and brings its own full stop. The continuation line
// gives the smallest and largest value found, not the rows they came from.
void range_error(error_handler &eh, const char *what, const std::string &lo, const std::string &hi) {
  error(eh, std::string("Was expecting the values supplied for ") + what);
  eh.eht_add({.message = "Actual range was [" + lo + "," + hi + "].", .etype = ehs_continuation});
}

// The texts of an identity array, as the string-array getter gives them, without copying them when it
// can: the strings stay in the tree (a pedigree of a million animals is three million of them), the
// texts of numbers and logicals are written once into `numbers_`. Anything the getter would report (an
// element of another kind, a node that is no array, a JSON error still pending) goes through the
// getter, which reports it as it always has.
class identity_texts {
public:
  identity_texts() = default;
  identity_texts(const identity_texts &) = delete; // the column may view strings_
  identity_texts &operator=(const identity_texts &) = delete;

  void read(error_handler &eh, json_core &json, const json_value *node) {
    // Deciding before anything is stored means that a column is either wholly views or wholly
    // copies, never a mixture.
    if (json.failed() || !viewable(node)) {
      get_value_from_jptr_string_1d(eh, json, node, strings_);
      views_.clear();
      column_ = ainverse_detail::text_column(strings_);
      return;
    }
    // Appending to numbers_ may move its buffer, so views into it cannot be taken during the loop.
    // Only the end of each text is noted, and the views are filled in afterwards.
    std::vector<std::pair<std::size_t, std::size_t>> written; // (element, end of its text in numbers_)
    views_.clear();
    reserve_large(views_, static_cast<std::size_t>(node->child_count()));
    // Room for the numbers' texts at once (address space only until written), so that a long column
    // is not copied into fresh memory at every doubling.
    std::size_t numbers = 0;
    for (const json_value *e = node->first_child(); e != nullptr; e = e->next())
      numbers += e->kind() != json_kind::string ? 1 : 0;
    // The 24 characters per number are an estimate and no limit: a longer total merely lets the
    // string grow, which is harmless because no view into it exists yet.
    numbers_.reserve(numbers * 24);
    advise_large_pages(numbers_.data(), numbers_.capacity());
    std::string text;
    for (const json_value *e = node->first_child(); e != nullptr; e = e->next()) {
      if (e->kind() == json_kind::string) {
        views_.push_back(e->string_value());
      } else {
        json.get_text(e, text);
        numbers_ += text;
        written.emplace_back(views_.size(), numbers_.size());
        // An empty placeholder keeps views_ in step with the array elements until the real view is
        // set.
        views_.emplace_back();
      }
    }
    // The views of the numbers once numbers_ no longer moves.
    std::size_t begin = 0;
    // Each text begins where the previous one ended. For the array 12, "A", 7 the buffer is "127"
    // and written holds (0, 2) and (2, 3), so element 0 views "12" and element 2 views "7".
    for (const auto &[k, end] : written) {
      views_[k] = std::string_view(numbers_).substr(begin, end - begin);
      begin = end;
    }
    // The column refers to views_, which refers to the JSON tree and to numbers_. The tree must
    // therefore outlive this object, and another read makes an earlier copy of the column
    // unusable.
    column_ = ainverse_detail::text_column(std::span<const std::string_view>(views_));
  }
  const ainverse_detail::text_column &column() const { return column_; }

private:
  static bool viewable(const json_value *node) {
    if (node == nullptr || !node->is_array())
      return false;
    // One null, object or nested array among the elements is enough to send the whole column
    // through the getter. An empty array passes.
    for (const json_value *e = node->first_child(); e != nullptr; e = e->next())
      switch (e->kind()) {
      case json_kind::string:
      case json_kind::integer:
      case json_kind::real:
      case json_kind::logical:
        break;
      default:
        return false;
      }
    return true;
  }

  std::vector<std::string_view> views_;
  std::string numbers_;
  string_array strings_;
  // Must stay declared after strings_, since members are initialised in declaration order and this
  // one reads the size of strings_.
  ainverse_detail::text_column column_{strings_};
};

void run_keys(error_handler &eh, json_core &json, const json_value *jptr, tainverse &record, bool convert) {
  ainverse_keys k;
  if (!walk_keys(eh, json, jptr, k) || !check_counts(eh, k))
    return;
  string_array mv;
  // These own or view the texts behind the columns passed on below, so they have to live until
  // calc_ainverse returns.
  identity_texts id, male, female;
  for (auto [texts, node] : {std::pair{&id, k.id}, {&male, k.male}, {&female, k.female}}) {
    texts->read(eh, json, node);
    if (eh.terminate)
      return;
  }
  if (k.mv != nullptr) {
    get_value_from_jptr_string_1d(eh, json, k.mv, mv);
    if (eh.terminate)
      return;
  }
  farray1<i8b> sex;
  if (k.sex != nullptr) {
    // The size is checked against m already, so rows and codes correspond one to one.
    get_value_from_jptr_integer_1d(eh, json, k.sex, sex, {.size = k.m});
    if (eh.terminate)
      return;
    // The values are integers, so a minimum of at least 0 and a maximum of at most 1 leave just 0
    // and 1.
    const auto [lo, hi] = std::minmax_element(sex.begin(), sex.end());
    if (*lo < 0 || *hi > 1)
      return range_error(eh, "sex to be in the range (0, 1).", to_string_integer_i8b(*lo),
                         to_string_integer_i8b(*hi));
  }
  farray1<wp> fgen;
  if (k.fgen != nullptr) {
    get_value_from_jptr_real_wp_1d(eh, json, k.fgen, fgen, {.size = k.m});
    if (eh.terminate)
      return;
    const auto [lo, hi] = std::minmax_element(fgen.begin(), fgen.end());
    if (*lo < 0 || *hi > 100)
      return range_error(eh, "fgen to be in the range (0, 100).", to_string_real_wp(*lo, "F8.3"),
                         to_string_real_wp(*hi, "F8.3"));
  }
  ainverse_detail::calc_ainverse(eh, id.column(), male.column(), female.column(), k.m, fgen, k.fgen2_value,
                                 sex, k.groups_value, k.groupoffset_value, k.selfing_value, k.inbreed_value,
                                 k.mgs_value, mv, k.psort_value, record);
  // Converts only after a run without errors; otherwise the A-inverse stays in its linked-list
  // form.
  if (!eh.terminate && convert)
    record.SMTX.spmt_convert_to(eh, sm_sparse, record.n);
}

// True when the array covers lo..hi entirely. It guards the loops in invert, which index
// level_or_sex by code.
bool in_range(const farray1<wp> &a, i8b lo, i8b hi) {
  return a.allocated() && a.lbound() <= lo && a.ubound() >= hi;
}

// Runs the kernel on the checked record and stores its results. The matrix is built directly in
// record.SMTX, while the inbreeding and the log determinant are kept in locals and reach the
// record only on success.
void invert(error_handler &eh, wp selfing, wp inbreed, i8b mgs, i8b groups, wp groupoffset,
            tainverse &record) {
  const i8b n = record.n;
  const wp alpha = std::max(0.0, selfing);
  const bool inbred = inbreed > 0;
  const wp base = inbred ? inbreed : 0.0;
  // Carries data both ways: selfing levels per code go in, and the same array is taken over as the
  // inbreeding coefficients afterwards. Index 0 belongs to the unknown parent, whose code is 0.
  farray1<wp> F(0, n);
  if (record.selfing_levels && in_range(record.level_or_sex, 1, n))
    for (i8b k = 1; k <= n; ++k)
      F(k) = record.level_or_sex(k);
  farray1<i8b> S(1, 1);
  if (record.gender && in_range(record.level_or_sex, 1, n)) {
    S.allocate(1, n);
    for (i8b k = 1; k <= n; ++k)
      S(k) = static_cast<i8b>(record.level_or_sex(k));
  }
  // The kernel reads the parents' columns of the record's pedigree where they lie.
  k7vaig_detail::pedigree_columns codes;
  // The codes point into record.pedigree itself, so that array must not be resized or released
  // while the kernel runs. The extent is checked first because the kernel is told to handle n
  // rows.
  if (n > 0 && record.pedigree.allocated() && record.pedigree.extent(1) >= n)
    codes = {&record.pedigree(1, 2), &record.pedigree(1, 3), 1};
  wp logdet = -1;
  i8b G = groups;
  i8b failure = 0;
  k7vaig_detail::k7vaig(eh, n, record.SMTX, codes, logdet, alpha, mgs != 0, inbred, base, record.gender,
                        record.selfing_levels, 0.0, G, groupoffset, F, failure, S);
  // The kernel can fail in two ways, through the handler or through a non-zero failure number, and
  // both have to be tested before its results are used.
  if (eh.terminate || failure != 0)
    return error(eh, "Fault for individual " + to_string_integer_i8b(failure) +
                         " when calculating the inverse pedigree.");
  // Set only here, after success. Since SMTX may have been partly filled by a run that failed,
  // this flag tells whether its content counts.
  record.inverted = true;
  // Swapping hands over the array without copying its n + 1 values.
  record.inbreeding.swap(F);
  record.logdet = logdet;
}

} // namespace

// Because the flags can stay true while level_or_sex is released, code that uses the array should
// test it as well, as invert does. Assigning a new tainverse, as calc_ainverse does, clears
// everything.
void tainverse::tainv_reset() {
  n = 0;
  inverted = false;
  uid.sat_empty();
  SMTX.spmt_empty();
  pedigree.deallocate();
  level_or_sex.deallocate();
  inbreeding.deallocate();
}

void calc_ainverse(error_handler &eh, const string_array &id, const string_array &male,
                   const string_array &female, i8b m, const farray1<wp> &fgen, wp fgen2,
                   const farray1<i8b> &sex, i8b groups, wp groupoffset, wp selfing, wp inbreed, i8b mgs,
                   const string_array &mv, bool psort, tainverse &record) {
  // The string arrays convert implicitly to columns that view them, without a copy. The namespace
  // qualifier is essential: an unqualified call with these arguments would choose this same
  // function and recurse without end.
  ainverse_detail::calc_ainverse(eh, id, male, female, m, fgen, fgen2, sex, groups, groupoffset, selfing,
                                 inbreed, mgs, mv, psort, record);
}

void ainverse_detail::calc_ainverse(error_handler &eh, const text_column &id, const text_column &male,
                                    const text_column &female, i8b m, const farray1<wp> &fgen, wp fgen2,
                                    const farray1<i8b> &sex, i8b groups, wp groupoffset, wp selfing,
                                    wp inbreed, i8b mgs, const string_array &mv, bool psort,
                                    tainverse &record) {
  // Cleared before any check, so results of an earlier call cannot be mistaken for those of a call
  // that fails.
  record = tainverse{};
  eht_scope scope(eh, "CALC_AINVERSE");
  // Only positive values conflict. A selfing of -0.5 with an inbreeding of 0.1 passes, and invert
  // then uses 0 for the selfing.
  if (inbreed > 0 && selfing > 0)
    return error(eh, "Only one of selfing and inbreeding can be set.");
  ainverse_detail::chkped(eh, id, male, female, fgen, sex, m, mv, fgen2, mgs != 0, groups, record);
  // With psort the record keeps the recoded and ordered pedigree, and inverted stays false.
  if (eh.terminate || psort)
    return;
  try {
    invert(eh, selfing, inbreed, mgs, groups, groupoffset, record);
  } catch (const std::bad_alloc &) {
    // Running out of memory becomes an ordinary handler error that carries n, so callers need to
    // look only at the handler. A length_error, which standard containers throw for a size beyond
    // their limit, is treated the same way.
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = record.n});
  } catch (const std::length_error &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = record.n});
  }
}

void call_ainverse_with_jptr(error_handler &eh, json_core &json, const json_value *jptr, tainverse &record,
                             std::optional<bool> convert) {
  record = tainverse{};
  eht_scope scope(eh, "CALL_AINVERSE_WITH_JPTR");
  run_keys(eh, json, jptr, record, convert.value_or(false));
  // Outside run_keys on purpose: it runs after each of that function's early returns too, so a
  // JSON error still pending reaches the handler in those cases as well.
  parse_any_json_errors(eh, json);
}

void call_ainverse_with_json(error_handler &eh, std::string_view json_text, tainverse &record,
                             std::optional<bool> convert) {
  // Needed here although the call below clears the record again, because a text that fails to
  // parse never gets that far.
  record = tainverse{};
  eht_scope scope(eh, "CALL_AINVERSE_WITH_JSON");
  json_core json;
  json_value *root = json.parse(json_text);
  parse_any_json_errors(eh, json);
  if (!eh.terminate)
    call_ainverse_with_jptr(eh, json, root, record, convert);
  // Reached after a failure as well. It must come last, since the identity columns view strings
  // inside the tree while the call above runs.
  json.destroy(root); // the tree serves this call only
}

} // namespace ondrel
