/*
 * Settles the number of levels of every factor from the data and the model tables, and prints a
 * summary line for each as it goes. After the supports of the special terms are set up, one pass
 * takes the factors in ascending order, corrects sizes in place and hands each factor to a handler
 * chosen by its kind and by whether it reads data. Later factors use the sizes left by earlier
 * turns, so the order matters. The tables are changed whether or not an output unit is open; only
 * the printing depends on it. A terminating message ends the pass, but the closing step still
 * leaves its tables allocated.
 */
#include "job/summary/aidsum.hpp"

#include "foundation/communication_type.hpp"
#include "foundation/debug_dump.hpp"
#include "foundation/debug_utilities.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/is_missing_value.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "job/summary/qtl_weights.hpp"
#include "job/summary/special_term_supports.hpp"
#include "matrices/ainv_mtxs_type.hpp"
#include "matrices/data_store_type.hpp"
#include "model_description/directives/level_lookup.hpp"
#include "model_description/reader/model_tables.hpp"
#include "model_description/term_node_predicates.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace ondrel {

namespace {

// Kinds (INTER(1)) the pass treats apart.
constexpr i8b kind_pedigree = -1;
constexpr i8b kind_known_matrix = -2;
constexpr i8b kind_spl = -3;
constexpr i8b kind_fac = -5;
constexpr i8b kind_count = -6;
constexpr i8b kind_pol = -7;
constexpr i8b kind_constant = -8;
constexpr i8b kind_units = -9;
constexpr i8b kind_ten = -10;
constexpr i8b kind_twelve = -12;
constexpr i8b kind_leg = -13;
constexpr i8b kind_trait_condition = -15;
constexpr i8b kind_sin = -16;
constexpr i8b kind_cos = -17;
constexpr i8b kind_condition_a = -22;
constexpr i8b kind_condition_b = -23;
constexpr i8b kind_mbf = -24;
constexpr i8b kind_contrast = -25;
constexpr i8b kind_qtl = -26;
constexpr i8b kind_subset = -27;
constexpr i8b kind_offset = -30;
constexpr i8b kind_bisquare = -31;
constexpr i8b kind_family = -33;
constexpr i8b kind_mbf_nearest = -34;
constexpr i8b kind_mbf_map = -35;
constexpr i8b kind_group = -37;
constexpr i8b kind_marker = -38;
constexpr i8b kind_reference = -40;
constexpr i8b kind_hs_condition = -42;
constexpr i8b kind_reference_factor = -44;

// A count of 100000 fills an I6 column completely and would touch its neighbour, so from here the
// layouts with wider columns are used.
constexpr i8b wide_from_records = 100000;
constexpr std::size_t shown_width = 48;
constexpr i8b qualifier_marker_group = 68;
constexpr i8b qualifier_qtl = 70;

std::string trim(std::string_view s) {
  return std::string(rtrim_view(s));
}

// Rounds to nearest, halves away from 0: 2.5 gives 3. The clamp keeps the value inside the 64-bit
// range, where the conversion is defined.
i8b nint(wp x) {
  return static_cast<i8b>(std::llround(std::clamp(x, -9.0e18, 9.0e18)));
}
i8b trunc_int(wp x) {
  return static_cast<i8b>(std::clamp(x, -9.0e18, 9.0e18));
}

// Where the summary lines go: unit 7, the debug channel, or nowhere (unit < 0).
class summary_output {
public:
  summary_output(i4b unit, bool wide) : unit_(unit), wide_(wide) {}
  bool on() const { return unit_ >= 0; }
  bool wide() const { return wide_; }
  void line(std::string_view fmt, fmt_items items) const {
    // Handlers call this without asking whether a report is wanted; with no unit the line is
    // dropped and their table updates still take place.
    if (!on())
      return;
    std::string out;
    write_formatted(fmt, items, out);
    io_write(unit_, out);
  }
  // A layout also serves shorter lists, since output ends at the first edit that has no item left.
  // A caller with only a size uses the same layout as one with all the statistics.
  std::string_view integer_range() const {
    return wide_ ? "(i4,1x,a15,3i8,I7,F11.4,I11,4x,2I8,I6)" : "(i4,1x,a15,3i6,I7,F11.4,I11,4x,I6,I6)";
  }
  std::string_view real_range() const {
    return wide_ ? "(i4,1x,a15,3i8,g12.4,g10.4,2g11.4,2I8)" : "(i4,1x,a15,3i6,g12.4,g10.4,2g11.4,I6,I6)";
  }
  std::string_view text_layout() const { return wide_ ? "(I4,1x,A15,I8,1x,A)" : "(I4,1x,A15,I6,1x,A)"; }
  void heading() const {
    if (wide_)
      line("(/,'  Model term',10X,'  Size   #miss   #zero   MinNon0    Mean      MaxNon0  StndDevn')", {});
    else
      line("(/,'  Model term',10X,'Size #miss #zero   MinNon0    Mean      MaxNon0  StndDevn')", {});
  }

private:
  i4b unit_;
  bool wide_;
};

// One pass over the factor table.
class summary_pass {
public:
  summary_pass(error_handler &eh, const communication &ct, aidsum_args &a, const summary_output &out)
      : eh_(eh), ct_(ct), a_(a), mt_(*a.model), out_(out) {}

  void run();

private:
  error_handler &eh_;
  const communication &ct_;
  aidsum_args &a_;
  model_tables &mt_;
  const summary_output &out_;
  // The factor on turn, with its first field (from 1) in f_. Both are set before a handler runs,
  // and the handlers and accessors read them instead of taking arguments.
  i8b t_ = 0;
  i8b f_ = 0;
  bool in_neword_ = false;
  std::vector<char> listed_; // listed_[f]: factor f is a term of the model

  // Field statistics, 0 outside the summary.
  bool field_ok(i8b f) const { return a_.FSTAT != nullptr && f >= 1 && f <= a_.FSTAT->extent(2); }
  wp stat(i8b row, i8b f) const { return field_ok(f) ? (*a_.FSTAT)(row, f) : 0.0; }
  wp fmin(i8b f) const { return stat(1, f); }
  wp fmean(i8b f) const { return stat(2, f); }
  wp fmax(i8b f) const { return stat(3, f); }
  wp fsd(i8b f) const { return stat(4, f); }
  i8b nmiss(i8b f) const {
    return a_.missing_counts && f >= 1 && f <= a_.missing_counts->size() ? (*a_.missing_counts)(f) : 0;
  }
  i8b nzero(i8b f) const {
    return a_.zero_counts && f >= 1 && f <= a_.zero_counts->size() ? (*a_.zero_counts)(f) : 0;
  }
  i8b code(i8b f) const { return a_.trcode && f >= 1 && f <= a_.trcode->size() ? (*a_.trcode)(f) : 0; }
  bool factor_ok(i8b k) const { return k >= 1 && k <= mt_.NFACT; }
  // A factor number outside the table has size 0, so a product of sizes with such a component
  // becomes 0 instead of reading past the table.
  i8b flevel(i8b k) const { return factor_ok(k) ? mt_.FLEVEL(k) : 0; }
  i8b &FLEVEL() { return mt_.FLEVEL(t_); }
  i8b &INTER(i8b i) { return mt_.INTER(i, t_); }
  std::string name() const { return trim(mt_.FACTOR(t_)); }
  const std::string &full_name() const { return mt_.FACTOR(t_); }
  // Names fill their columns from the left, as fixed-length names do, and are cut to the column.
  static std::string shown(std::string s) {
    // An A edit wider than its text puts the blanks in front, so an unpadded short name would sit
    // at the right of its column. The padded width exceeds the name columns of the layouts, A25 at
    // the widest.
    if (s.size() < shown_width)
      s.resize(shown_width, ' ');
    return s;
  }
  std::string shown() const { return shown(mt_.FACTOR(t_)); }
  // A negative limit means that every factor is held to its declared level count.
  bool below_limit() const { return a_.level_test_limit < 0 || t_ < a_.level_test_limit; }
  bool calls(std::string_view fun) const { return is_model_fun(ct_, mt_.FACTOR(t_), fun); }

  // With stop false the terminate field stays unset instead of being false, which leaves the
  // choice to the message handler.
  void add(std::string message, i8b severity, bool stop = false) {
    eh_.eht_add({.message = message,
                 .etype = severity,
                 .terminate = stop ? std::optional<bool>(true) : std::nullopt});
  }

  void factor_turn();
  void no_data_kinds(i8b kind);
  void data_kinds(i8b kind);
  void interaction();
  void ordinary_factor();
  void fixed_level_factor();
  void con_hel_factor();
  void covariate();
  void qtl();
  void family();
  void known_matrix_with_data();
  void level_condition();
  void xfa_labels();
  void statistics_line(bool four);
  void factor_line();
  void short_factor_line(bool with_missing);
  void size_line() { out_.line(out_.real_range(), {t_, shown(), FLEVEL()}); }
  // I4 would print asterisks from 10000 on, so the name column gives way to an I7.
  void large_size_line(i8b s) {
    if (s >= 10000)
      out_.line("(I4,1X,A14,I7,A14)", {t_, shown(), s});
    else
      out_.line("(I4,1X,A25,I4,A14,I5)", {t_, shown(), s});
  }
  void two_field_line();
  bool marker_group_fails(i8b f) const;
  std::string covariate_label(i8b f, i8b o, i8b nlev);
};

// Takes the factors in ascending order and stops at the first terminating message. A size settled
// on one turn is what flevel returns on later ones, as when an interaction multiplies its
// components.
void summary_pass::run() {
  // Which factors are model terms, found once: a model of many thousand terms would otherwise cost
  // terms times factors here.
  listed_.assign(static_cast<std::size_t>(std::max<i8b>(mt_.NFACT, 0)) + 1, 0);
  for (i8b k = 1; k <= mt_.NFACTP && k <= mt_.NEWORD.size(); ++k)
    if (const i8b f = mt_.NEWORD(k); f >= 1 && f <= mt_.NFACT)
      listed_[static_cast<std::size_t>(f)] = 1;
  for (t_ = 1; t_ <= mt_.NFACT && !eh_.terminate; ++t_)
    factor_turn();
}

// Prepares one factor and passes it on. The corrections to the level count come first, because the
// handlers take FLEVEL as the declared size and compare the data with it.
void summary_pass::factor_turn() {
  // Names are kept whole: blanking a character of a long name would change the name users see.
  f_ = INTER(3) + 1;
  in_neword_ = listed_[static_cast<std::size_t>(t_)] != 0;
  const i8b kind = INTER(1);
  const i8b nlev = mt_.NLEV(t_);

  // A factor that reads data but has no level count yet starts as a single column.
  if (nlev != 0 && FLEVEL() == 0 && kind >= 0)
    FLEVEL() = 1;
  if (nlev != 0 && in_neword_ && f_ != a_.weight_field_1 && f_ != a_.weight_field_2 &&
      f_ != a_.excluded_field && field_ok(f_)) {
    // A response coded 1..n from the data counts as n levels. Only a response: a covariate whose
    // values happen to be 1..n stays one column, or the fit would silently estimate a factor in its
    // place. A factor whose levels were declared keeps its count here, so that codes above it meet
    // the level check below and its warning. A model function reading the field (at(trt, 2) is one
    // indicator column, lin(x) one covariate) keeps the size the model gave it.
    const wp hi = fmax(f_);
    const bool response =
        std::find(a_.trait_fields.begin(), a_.trait_fields.end(), f_) != a_.trait_fields.end();
    if (response && kind >= 0 && full_name().find('(') == std::string::npos && FLEVEL() <= 1 && hi > 1.0 &&
        hi < 1.0e6 && std::abs(fmin(f_) - 1.0) <= 1.0e-6 && std::abs(hi - std::round(hi)) <= 1.0e-6)
      FLEVEL() = nint(hi);
  }
  // A one-column lin( term takes the level count of its field's label set when that set has at
  // least two levels and -1 in row 3; otherwise it stays at one. The code is range-checked first
  // because it indexes the columns of FLLKEY.
  if (kind == 1 && FLEVEL() == 1 && nlev == 1 && full_name().starts_with("lin(")) {
    const i8b c = code(f_);
    if (c >= 1 && a_.FLLKEY != nullptr && c <= a_.FLLKEY->extent(2) && (*a_.FLLKEY)(2, c) >= 2 &&
        (*a_.FLLKEY)(3, c) == -1)
      FLEVEL() = (*a_.FLLKEY)(2, c);
  }
  // The link function is recognised by its configured name, or by "link" when none is set.
  // Returning here keeps every kind handler from altering its size.
  if (is_model_fun(ct_, full_name(),
                   ct_.link_fun_name.empty() ? std::string_view("link") : ct_.link_fun_name)) {
    size_line();
    return;
  }
  // A negative kind without data and a factor with data part here. A positive kind without data is
  // an interaction and goes with the second group; what is left, kind 0 without data, is shown by
  // size alone.
  if (nlev == 0 && kind < 0)
    no_data_kinds(kind);
  else if (nlev != 0 || kind > 0)
    data_kinds(kind);
  else
    size_line();
}

// Factors of a negative kind that read no data.
void summary_pass::no_data_kinds(i8b kind) {
  switch (kind) {
  case kind_known_matrix: {
    i8b s = a_.pedigree_size;
    // INTER(4) above 1 selects a matrix of the store one place further on: 3 means matrix 4.
    // Otherwise the pedigree size applies.
    if (INTER(4) > 1) {
      const i8b p = INTER(4) + 1;
      // The index must be tested before m(p) is read; a matrix the store does not have stops the
      // job.
      if (p > a_.known_matrices->MUSED) {
        add("the known matrix of " + name() + " is not in the store", ehs_error, true);
        return;
      }
      s = a_.known_matrices->m(p).nrow;
    }
    // A larger size that is already set stays; the matrix can only raise it.
    FLEVEL() = std::max(FLEVEL(), s);
    large_size_line(s);
    return;
  }
  case kind_units:
    if (FLEVEL() <= 1)
      FLEVEL() = a_.records;
    large_size_line(a_.records);
    return;
  case kind_count:
    FLEVEL() = a_.records + 1;
    large_size_line(FLEVEL());
    return;
  case kind_constant: {
    // The overall mean has one level; any other constant of this kind has one per trait.
    const i8b s = equal_trimmed(full_name(), ct_.variable_name_mu) ? 1 : a_.traits;
    // A level count equal to the kind code itself is treated as not yet settled and replaced. Any
    // other value stands, although the line shows s.
    if (FLEVEL() == kind_constant)
      FLEVEL() = s;
    large_size_line(s);
    return;
  }
  case kind_twelve:
    FLEVEL() = flevel(INTER(2));
    size_line();
    return;
  case kind_reference:
    // With INTER(2) equal to 31 at least one level is added: a base of 10 levels with INTER(4) = 0
    // gives 11.
    if (INTER(3) >= 1)
      FLEVEL() = flevel(INTER(3)) + (INTER(2) == 31 ? std::max<i8b>(INTER(4), 1) : 0);
    large_size_line(FLEVEL());
    return;
  case kind_trait_condition: {
    out_.line("(I4,1X,A25,I4,A14,I5)", {t_, shown(), i8b{1}});
    // INTER(4) holds the trait number tested; a number outside 1 to the trait count draws a notice
    // and the job goes on.
    const i8b g = INTER(4);
    if (g < 1 || g > a_.traits)
      add(name() + " condition value " + to_string_integer_i8b(g) + " is outside range of data", ehs_notice);
    return;
  }
  case kind_spl:
  case kind_fac:
  case kind_pol:
  case kind_leg:
    size_line();
    return;
  default:
    break;
  }
  // Kinds that may or may not read a field are treated alike either way.
  if (kind == kind_marker || kind == kind_sin || kind == kind_cos || kind == kind_offset ||
      kind == kind_contrast || kind == kind_qtl || kind == kind_family || kind == kind_mbf_map ||
      kind == kind_group || kind == kind_subset || kind == kind_reference_factor ||
      kind == kind_hs_condition) {
    data_kinds(kind);
    return;
  }
  if (INTER(4) == -1 || INTER(4) == -29) {
    short_factor_line(false);
    return;
  }
  large_size_line(FLEVEL());
}

// Factors that read data, interactions and the kinds that test their definitions.
void summary_pass::data_kinds(i8b kind) {
  // Most cases return from the switch. What falls through is sorted below by kind and column count
  // into interactions, covariates and one-column factors.
  const i8b nlev = mt_.NLEV(t_);
  switch (kind) {
  case kind_count:
    if (FLEVEL() == kind_count)
      FLEVEL() = flevel(f_) + 1;
    statistics_line(false);
    return;
  case kind_reference_factor:
    // The size is the largest code in the data, so it must be set before the reference level is
    // tested against it; a level outside 1 to that size becomes level 1.
    FLEVEL() = trunc_int(fmax(f_));
    if (INTER(4) < 1 || INTER(4) > FLEVEL())
      INTER(4) = 1;
    out_.line("(I4,1X,A14,A13)", {t_, shown(), "Ref Factor"});
    return;
  case kind_hs_condition:
    FLEVEL() = 1;
    out_.line("(I4,1X,A14,A13)", {t_, shown(), "HS Condition"});
    return;
  case kind_group: {
    out_.line(out_.text_layout(), {t_, shown(), FLEVEL(), "GROUPed factor"});
    // The new codes are given one per level of the base factor, so their number should equal the
    // largest code found there.
    const i8b m = nint(fmax(f_));
    if (m != INTER(4))
      add("number of new codes (" + to_string_integer_i8b(INTER(4)) + ") for " + name() +
              " does not match levels in base factor (" + to_string_integer_i8b(m) + ")",
          ehs_notice);
    return;
  }
  case kind_subset: {
    if (nlev < 2) {
      out_.line(out_.text_layout(), {t_, shown(), FLEVEL(), "SUBSET of factor levels"});
      return;
    }
    // The number of base variables chosen: INTER(4) when a list is given, otherwise one. If that
    // reaches the term's own size, each chosen variable is a plain variate.
    const i8b l = INTER(2) >= 1 ? INTER(4) : 1;
    if (l >= FLEVEL()) {
      out_.line(out_.text_layout(), {t_, shown(), FLEVEL(), "SUBSET of variates"});
      return;
    }
    // The first earlier factor on the same field gives the levels per variable. With 12 levels
    // over 3 columns and l = 2 the size becomes 12 / 3 * 2 = 8. The test on NLEV also keeps the
    // division defined.
    for (i8b v = 1; v < t_; ++v)
      if (mt_.INTER(3, v) == INTER(3) && mt_.NLEV(v) != 0) {
        FLEVEL() = (mt_.FLEVEL(v) / mt_.NLEV(v)) * l;
        break;
      }
    out_.line(out_.text_layout(), {t_, shown(), FLEVEL(), "SUBSET of factor variables"});
    return;
  }
  case kind_family:
    family();
    return;
  case kind_mbf_map: {
    short_factor_line(true);
    const i8b e = INTER(2);
    // An entry number outside the list counts as length 0, so any positive largest code then draws
    // the warning.
    const i8b r = e >= 1 && e <= *a_.SPREG_count ? (*a_.SPREG)(3, e) : 0;
    const i8b m = nint(fmax(f_));
    if (r < m)
      add("fewer levels in MBF FACTOR mapping list [" + to_string_integer_i8b(r) + "] than required [" +
              to_string_integer_i8b(m) + "]",
          ehs_warning);
    return;
  }
  case kind_pedigree:
    out_.line(out_.wide() ? "(I4,1X,A12,'!P ',3I8,I7,I11,I11,2I8)" : "(I4,1X,A12,'!P ',3I6,I7,I11,I11,I6,I6)",
              {t_, shown(), a_.pedigree_size, nmiss(f_), nzero(f_), nint(fmin(f_)), nint(fmean(f_)),
               nint(fmax(f_))});
    return;
  case kind_known_matrix:
    known_matrix_with_data();
    return;
  case kind_reference: {
    FLEVEL() = flevel(INTER(3)) + (INTER(2) == 31 ? std::max<i8b>(INTER(4), 1) : 0);
    short_factor_line(false);
    return;
  }
  case kind_units:
    if (FLEVEL() <= 1)
      FLEVEL() = a_.records;
    statistics_line(INTER(4) != 0);
    return;
  case kind_ten:
    statistics_line(true);
    return;
  case kind_trait_condition:
    level_condition();
    return;
  case kind_spl:
  case kind_pol:
  case kind_leg:
    // A size still equal to the kind code is printed without the standard deviation; the other
    // cases show all four statistics.
    if (kind == kind_pol && FLEVEL() == kind_pol)
      statistics_line(false);
    else
      statistics_line(true);
    return;
  case kind_fac:
  case kind_bisquare:
    // A field number above 1000, or past the statistics, is read as two packed fields and gets its
    // own line, since no single column of statistics belongs to it.
    if (f_ > 1000 || f_ - 1 > (a_.FSTAT ? a_.FSTAT->extent(2) : 0))
      two_field_line();
    else if (kind == kind_fac)
      statistics_line(false);
    else
      size_line();
    return;
  case kind_mbf:
  case kind_mbf_nearest:
    statistics_line(false);
    return;
  case kind_qtl:
    qtl();
    return;
  case kind_marker:
    out_.line("(I4,1X,A25,I4,A14,F10.3)", {t_, shown(), i8b{1}, " SNP"});
    // These errors do not ask for termination themselves, so the return leaves it to the handler
    // whether later factors are still visited.
    if (!a_.markers_present)
      add("no Marker data available for evaluating " + name(), ehs_error);
    else if (INTER(2) > a_.markers || INTER(4) < 1)
      add("no such marker in marker data! " + name(), ehs_error);
    return;
  case kind_sin:
  case kind_cos:
    out_.line("(I4,1X,A25,I4,A14,F10.3)",
              {t_, shown(), i8b{1}, kind == kind_cos ? "Cosine" : "Sine", mt_.FACONST(t_)});
    return;
  case kind_offset:
    out_.line("(I4,1X,A25,I4,A14,F10.3)", {t_, name(), INTER(4) / 1000, "Offset", mt_.FACONST(t_)});
    // A negative minimum always warns. Missing values warn too, except when INTER(4) is 2000.
    if (fmin(f_) < 0.0 || (nmiss(f_) > 0 && INTER(4) != 2000))
      add(name() + " will generate ZERO in design for negative or zero data values", ehs_warning);
    return;
  case kind_contrast: {
    out_.line("(I4,1X,A15,A8,I4,I6,4G11.4,2I6)",
              {t_, shown(), "Contrast", nmiss(f_), nzero(f_), fmin(f_), fmean(f_), fmax(f_), fsd(f_)});
    const i8b m = trunc_int(fmax(f_));
    if (m != INTER(4))
      add("contrast " + name() + " defined with " + to_string_integer_i8b(INTER(4)) +
              " levels is based on variable " + to_string_integer_i8b(f_) + " with " +
              to_string_integer_i8b(m) + " levels",
          ehs_notice);
    return;
  }
  default:
    break;
  }
  if (kind > 0 && nlev == 0) {
    interaction();
    return;
  }
  if (kind == kind_condition_a || kind == kind_condition_b || kind == 1 || nlev >= 2) {
    covariate();
    return;
  }
  if (kind >= 2 && nlev == 1) {
    // The sign of INTER(4) selects the rule for the size: -1 or -29 gives one level fewer than the
    // largest code, and a positive value with at least three levels adds that many. The rest
    // compare declared and found levels.
    if (INTER(4) == -1 || INTER(4) == -29)
      con_hel_factor();
    else if (FLEVEL() >= 3 && INTER(4) >= 1)
      fixed_level_factor();
    else
      ordinary_factor();
    // Runs after the size is final, because labels are added until the label set has as many as
    // FLEVEL.
    if (!eh_.terminate && calls("xfa"))
      xfa_labels();
    return;
  }
  // Any other kind reading data: its size.
  statistics_line(true);
}

// The fourth statistic is the standard deviation; without it the line ends after the largest
// value.
void summary_pass::statistics_line(bool four) {
  if (four)
    out_.line(out_.real_range(),
              {t_, shown(), FLEVEL(), nmiss(f_), nzero(f_), fmin(f_), fmean(f_), fmax(f_), fsd(f_)});
  else
    out_.line(out_.real_range(),
              {t_, shown(), FLEVEL(), nmiss(f_), nzero(f_), fmin(f_), fmean(f_), fmax(f_)});
}

void summary_pass::factor_line() {
  out_.line(out_.integer_range(),
            {t_, shown(), FLEVEL(), nmiss(f_), nzero(f_), nint(fmin(f_)), fmean(f_), nint(fmax(f_))});
}

void summary_pass::short_factor_line(bool with_missing) {
  if (with_missing)
    out_.line(out_.integer_range(), {t_, shown(), FLEVEL(), nmiss(f_)});
  else
    out_.line(out_.integer_range(), {t_, shown(), FLEVEL()});
}

// Unpacks a double field number: 5012 gives first 12 and second 5. A number that is no factor
// prints an empty name.
void summary_pass::two_field_line() {
  const i8b c = f_;
  const i8b first = c % 1000;
  const i8b second = c / 1000;
  const auto field_name = [&](i8b f) { return factor_ok(f) ? trim(mt_.FACTOR(f)) : std::string(); };
  out_.line("(I4,1X,A23,I6,I3,I6,1X,A,1X,A)",
            {t_, shown(), FLEVEL(), first, second, field_name(first), field_name(second)});
}

// Sets the size of a two-component term as the product of the component sizes, or as the second
// size alone when one level of the first is selected. INTER(3) and INTER(4) are rewritten to hold
// the two sizes, so both components must have had their turns already.
void summary_pass::interaction() {
  const i8b c1 = INTER(1);
  const i8b c2 = INTER(2);
  // A second component that is itself an interaction reading no data cannot be formed from here (the
  // reader nests formula interactions to the left; a node written nested to the right comes here). The
  // job stops before the fit: carried on, its design would not match the structures set up for it.
  if (factor_ok(c2) && mt_.INTER(1, c2) > 0 && mt_.NLEV(c2) == 0) {
    // The first message names the term and the second shows the order to write instead; only the
    // second stops the job.
    add("Sorry but Ondrel cannot form " + name() + " properly.", ehs_error);
    eh_.eht_add({.message = "Specify this interaction as " + trim(mt_.FACTOR(c2)) + "." +
                            (factor_ok(c1) ? trim(mt_.FACTOR(c1)) : ""),
                 .etype = ehs_error,
                 .ecode = ehc_not_implemented,
                 .terminate = true});
    return;
  }
  const auto comp_name = [&](i8b k) { return shown(factor_ok(k) ? mt_.FACTOR(k) : std::string()); };
  if (INTER(3) == 0) {
    if (c1 == 0 || c2 == 0) {
      add("Illegally defined term: " + name(), ehs_error);
      return;
    }
    // The sizes multiply and INTER(4) adds extra levels: 3 and 4 with INTER(4) = 2 give 14.
    FLEVEL() = flevel(c2) * flevel(c1) + INTER(4);
    out_.line("(I4,1X,A25,I4,I3,1X,A10,':',2I4,1X,A15,':',I5)",
              {t_, shown(), FLEVEL(), c1, comp_name(c1), flevel(c1), c2, comp_name(c2), flevel(c2)});
    return;
  }
  // Without a second component its size counts as 1, so the product below is the size of the first
  // alone.
  if (c2 >= 1) {
    INTER(4) = flevel(c2);
  } else {
    INTER(2) = 0;
    INTER(4) = 1;
  }
  // A negative INTER(3) is kept only if it names an existing level of a one-column first component
  // and the term is as large as the second. With -2, a first factor of 4 levels and a second of 5,
  // a size of 5 stays 5; if a test fails, INTER(3) becomes 4 and the size 20.
  const bool keep = INTER(3) < 0 && INTER(2) >= 1 && factor_ok(c1) && mt_.NLEV(c1) == 1 &&
                    INTER(4) == FLEVEL() && flevel(c1) >= -INTER(3) && flevel(INTER(2)) == FLEVEL();
  if (!keep)
    INTER(3) = flevel(c1);
  std::string_view layout = "(I4,1X,A23,I6,I3,1X,A8,':',I6,I4,1X,A15,':',I6)";
  if (INTER(3) > 0) {
    FLEVEL() = INTER(3) * INTER(4);
    // Width by size, as the table of layouts has it.
    if (FLEVEL() < 10000)
      layout = "(I4,1X,A25,I4,I3,1X,A10,':',2I4,1X,A15,':',I5)";
    else if (FLEVEL() >= 1000000)
      layout = "(I4,1X,A21,I8,I3,1X,A8,':',I7,I3,1X,A15,':',I7)";
  } else if (INTER(2) >= 1 && FLEVEL() != INTER(4)) {
    // Only a first component without a positive level count comes here, since a kept negative
    // INTER(3) already implies that FLEVEL equals INTER(4). The term then takes the size of the
    // second component.
    INTER(4) = flevel(INTER(2));
    FLEVEL() = INTER(4);
  }
  if (INTER(2) == 0)
    out_.line(layout, {t_, shown(), FLEVEL(), c1, comp_name(c1), INTER(3)});
  else
    out_.line(layout,
              {t_, shown(), FLEVEL(), c1, comp_name(c1), INTER(3), INTER(2), comp_name(INTER(2)), INTER(4)});
}

// Compares the declared level count d with the count n found in the data or in the label set. Too
// few declared levels are always raised to n; too many are kept, with or without a warning, or cut
// to n once the factor is past the test limit.
void summary_pass::ordinary_factor() {
  i8b n = trunc_int(fmax(f_));
  const i8b d = FLEVEL();
  const i8b c = code(f_);
  // A code below -1000 marks a factor whose level names were supplied. The data may not use more
  // levels than there are names; after that test the code is turned into a label set number, so
  // -1003 becomes 3.
  if (c < -1000) {
    if (d < n) {
      add("factor " + name() + " has more levels (" + to_string_integer_i8b(n) +
              ") in the data than level names supplied (" + to_string_integer_i8b(d) + ")",
          ehs_error, true);
      return;
    }
    (*a_.trcode)(f_) = static_cast<i2b>(-1000 - c);
  }
  // Read again because the step above may just have changed it. The size of the label set then
  // replaces the largest code as n, unless the set is still empty.
  const i8b c2 = code(f_);
  if (c2 >= 1 && below_limit() && a_.FLLKEY != nullptr && c2 <= a_.FLLKEY->extent(2)) {
    n = (*a_.FLLKEY)(2, c2);
    if (n == 0)
      n = trunc_int(fmax(f_));
  }
  if (d == 2 && n > a_.records && f_ <= a_.i_hint_limit)
    add("consider using !I encoding for " + name(), ehs_notice);
  if (d >= n) {
    // Levels without data are normal for link and xfa terms, so these keep their size in silence.
    // Others warn and keep d below the limit, and past it shrink to n without a message.
    if (n < d && !calls("link") && !calls("xfa")) {
      if (below_limit())
        add("fewer levels found in " + name() + " than specified", ehs_warning);
      else
        FLEVEL() = n;
    }
  } else {
    // Four declared and six found gives a warning and a size of six, so that every code in the
    // data has a level.
    add("more levels found in " + name() + " than specified", ehs_warning);
    FLEVEL() = n;
  }
  factor_line();
}

void summary_pass::fixed_level_factor() {
  const i8b c = INTER(4);
  const i8b n = nint(fmax(f_));
  // INTER(4) extra levels on top of the largest code: a maximum of 5 with 2 extra gives 7,
  // whatever was declared.
  const i8b count = n + c;
  if (count != FLEVEL() && below_limit())
    add("fixed levels for factor " + name(), ehs_warning);
  FLEVEL() = count;
  factor_line();
}

// Sizes a term that has one level fewer than its base factor: a largest code of 4 gives 3. A code
// below -1000 at this point means that the label set number has not been settled, and the job
// stops.
void summary_pass::con_hel_factor() {
  if (code(f_) < -1000) {
    add("trbase is an unexpected value trying to set up " + name(), ehs_error, true);
    return;
  }
  const i8b m1 = nint(fmax(f_)) - 1;
  // A size of 1 with a largest code of 3 or more is taken as not yet set and is replaced without a
  // notice.
  if (FLEVEL() == 1 && fmax(f_) >= 3.0) {
    FLEVEL() = m1;
  } else if (FLEVEL() != m1) {
    if (below_limit())
      add("fixed levels for factor " + name(), ehs_notice);
    FLEVEL() = m1;
  }
  factor_line();
}

// Names the role of one column; the first match wins, so a weight that is also a response stays a
// weight. It also acts: a response adds its missing values to another factor's level count and
// stores its mean. Call it once per column, as a second call would add the missing values twice.
std::string summary_pass::covariate_label(i8b f, i8b o, i8b nlev) {
  (void)nlev;
  if (f == a_.weight_field_1 || f == a_.weight_field_2 || t_ == a_.weight_factor)
    return "Weight";
  if (f == a_.offset_field && f >= 1)
    return "Offset";
  if (f == a_.censor_field && f >= 1)
    return "Censor";
  if (std::find(a_.trait_fields.begin(), a_.trait_fields.end(), f) != a_.trait_fields.end()) {
    // The factor number is held plus 1, so that 0 can mean none: 6 stands for factor 5.
    const i8b mv = a_.mv_factor_plus_1 - 1;
    if (a_.mv_factor_plus_1 > 0 && factor_ok(mv))
      mt_.FLEVEL(mv) += nmiss(f);
    // Each response overwrites this, so with several the mean of the last one reached remains.
    if (a_.variate_mean)
      *a_.variate_mean = fmean(f);
    return "Variate";
  }
  if (INTER(4) >= 1 && INTER(2) == 0) {
    if (a_.variate_mean)
      *a_.variate_mean = fmean(f);
    return "Variate";
  }
  if (o == 1)
    return "Covariate";
  // A later column shows its place and its field, such as "2 14". From column 1000 only the last
  // two digits of the field are kept, so that "1000 12" still fits the label column.
  return to_string_integer_i8b(o) + " " + to_string_integer_i8b(o >= 1000 ? f % 100 : f);
}

bool summary_pass::marker_group_fails(i8b f) const {
  // Bounds in single precision, as the marker codes are tested everywhere else.
  const float range_gap = static_cast<float>(std::abs(fmin(f) + 1.0) + std::abs(fmax(f) - 1.0));
  // This is 1.5 / sqrt(records): with 900 records the mean may lie up to 0.05 from 0. The max
  // keeps the division defined without records.
  const float mean_bound = std::sqrt(2.25f / static_cast<float>(std::max<i8b>(a_.records, 1)));
  return range_gap > 0.0001f || std::abs(fmean(f)) > static_cast<wp>(mean_bound);
}

void summary_pass::covariate() {
  const i8b nlev = std::max<i8b>(mt_.NLEV(t_), 1);
  // Several factor columns share one size per column, and it must cover the largest code in any of
  // them. Two columns with 6 levels have 3 each; a code of 5 raises the total to 10. The size is
  // never lowered here.
  if (nlev >= 2 && nlev < FLEVEL()) {
    i8b h = 0;
    for (i8b o = 0; o < nlev; ++o)
      h = std::max(h, trunc_int(fmax(f_ + o)));
    if (FLEVEL() / nlev < h)
      FLEVEL() = nlev * h;
  }
  bool marker_group = false;
  // The three qualifier vectors run in parallel, and the loop ends with the shortest. If several
  // entries match the field, the last one sets INTER(2).
  for (std::size_t q = 0;
       q < a_.qualifier_codes.size() && q < a_.qualifier_factors.size() && q < a_.qualifier_values.size();
       ++q)
    if (a_.qualifier_codes[q] == qualifier_marker_group && a_.qualifier_factors[q] == f_) {
      INTER(2) = trunc_int(a_.qualifier_values[q]);
      marker_group = true;
    }
  bool failed = false;
  for (i8b o = 1; o <= nlev && !eh_.terminate; ++o) {
    const i8b f = f_ + o - 1;
    const std::string label = covariate_label(f, o, nlev);
    if (label == "Covariate") {
      if (marker_group && marker_group_fails(f))
        failed = true;
      const i8b kind = INTER(1);
      // A missing constant means that the condition's level has not been looked up yet; the line
      // and the range test below need its value.
      if ((kind == kind_condition_a || kind == kind_condition_b) && is_missing_value(mt_.FACONST(t_))) {
        l_atlev(eh_, ct_, t_, a_);
        if (eh_.terminate)
          return;
      }
      out_.line("(I4,1X,A20,1X,2I6,4G11.4,2I6)",
                {t_, shown(), nmiss(f), nzero(f), fmin(f), fmean(f), fmax(f), fsd(f)});
      // A centring value on or beyond the ends of the data is suspect, but only for a term that is
      // in the model. Failing that, a minimum above 0.99 of the mean suggests an uncentred
      // covariate: a minimum of 1995 with mean 2000 exceeds 1980 and draws the advice.
      const wp v = mt_.FACONST(t_);
      if (v != 0.0 && !is_missing_value(v) && in_neword_ && (v <= fmin(f) || v >= fmax(f)))
        add("centering coefficient [" + to_string_real_wp(v) + "] appears outside range of data",
            ehs_warning);
      else if (nzero(f) == 0 && fmin(f) > static_cast<wp>(0.99f) * fmean(f) && fsd(f) > 0.0)
        add("if " + name() + " is fitted as a covariate, it should be centred first", ehs_warning);
    } else {
      const i8b m = nmiss(f);
      const i8b z = nzero(f);
      // Larger counts need wider columns, so the label gives up width, from A8 to A7 and finally
      // to A3.
      if (m + z >= 100000)
        out_.line("(I4,1X,A14,A3,I8,I8,4G11.4,2I6)",
                  {t_, shown(), label, m, z, fmin(f), fmean(f), fmax(f), fsd(f)});
      else if (m >= 1000)
        out_.line("(I4,1X,A14,A7,I6,I6,4G11.4,2I6)",
                  {t_, shown(), label, m, z, fmin(f), fmean(f), fmax(f), fsd(f)});
      else
        out_.line("(I4,1X,A15,A8,I4,I6,4G11.4,2I6)",
                  {t_, shown(), label, m, z, fmin(f), fmean(f), fmax(f), fsd(f)});
    }
    // Standard deviations from 0.01 up to but not including 1000 pass without the note.
    if (label == "Variate" && (fsd(f) < 0.01 || fsd(f) >= 1000.0))
      add("it is suggested to scale the variate to have variance closer to 1", ehs_note);
  }
  // One warning covers the whole group, given after all its columns have been listed and only when
  // the listing itself goes out.
  if (failed && out_.on() && ct_.output_to_file)
    add("the preceding group does not have the characteristics expected of marker data: range -1 to 1; mean "
        "close to zero",
        ehs_warning);
}

void summary_pass::qtl() {
  const i8b marker = INTER(2);
  // The marker factor's INTER(3) is the field number just before its first field, so adding a
  // marker number from 1 gives that marker's field.
  const i8b base = factor_ok(marker) ? mt_.INTER(3, marker) : 0;
  for (std::size_t q = 0;
       q < a_.qualifier_codes.size() && q < a_.qualifier_factors.size() && q < a_.qualifier_values.size();
       ++q) {
    if ((a_.qualifier_codes[q] != qualifier_marker_group && a_.qualifier_codes[q] != qualifier_qtl) ||
        a_.qualifier_factors[q] != f_)
      continue;
    // The first term that needs weights allocates one column per factor, and later ones share the
    // table. A table already allocated here comes from this run, because the entry point clears it
    // first.
    if (!a_.qtl_weights->allocated()) {
      try {
        a_.qtl_weights->allocate(1, 4, 1, mt_.NFACT);
      } catch (const std::bad_alloc &) {
        eh_.eht_add({.ecode = ehc_alloc_fail, .iv = 4 * mt_.NFACT});
        return;
      }
    }
    static const farray1<wp> no_map;
    const qtl_flank w = qtl_marker_weights(eh_, mt_.FACONST(t_), a_.marker_map ? *a_.marker_map : no_map,
                                           trunc_int(a_.qualifier_values[q]));
    if (eh_.terminate)
      return;
    (*a_.qtl_weights)(2, t_) = w.left_weight;
    (*a_.qtl_weights)(4, t_) = w.right_weight;
    // The left (or single) marker's field, from the first field of the marker factor.
    const i8b left = base + std::max<i8b>(w.left_marker, 1);
    // INTER(3) counts from 0, so the term now starts at its left marker: base 20 and marker 3 give
    // field 23, stored as 22.
    INTER(3) = left - 1;
    out_.line("(I4,1X,A20,1X,I6,G11.4,I6,2G11.4)",
              {t_, shown(), left, w.left_weight, left + 1, w.right_weight,
               w.left_weight * fmean(left) + w.right_weight * fmean(left + 1)});
  }
}

void summary_pass::family() {
  // A size already set means that a mapping list was given. The list must then be at least as long
  // as the largest code; a shorter one only warns.
  if (FLEVEL() > 0) {
    short_factor_line(true);
    const i8b e = INTER(2);
    const i8b r = e >= 1 && e <= *a_.SPREG_count ? (*a_.SPREG)(3, e) : 0;
    const i8b m = nint(fmax(f_));
    if (r < m)
      add("fewer levels in FAMILY mapping list [" + to_string_integer_i8b(r) + "] than required [" +
              to_string_integer_i8b(m) + "]",
          ehs_warning);
    return;
  }
  ainv_mtxs &km = *a_.known_matrices;
  // Without a mapping list the third known matrix has to supply the family structure; an id of 0
  // stands for none and leads to the stop below.
  const i8b id = km.NAINV >= 3 && km.nainv_ids.size() >= 3 ? km.nainv_ids(3) : 0;
  const ainv_mtx *fam = id >= 1 && id <= km.MUSED ? &km.m(id) : nullptr;
  // The matrix is accepted only with storage type 9 and a first LAINV element equal to the
  // pedigree size. Allocation and size are tested first because that element is read directly.
  if (fam == nullptr || fam->storage_type != 9 || !fam->LAINV.allocated() || fam->LAINV.size() < 1 ||
      fam->LAINV(fam->LAINV.lbound()) != a_.pedigree_size) {
    add(name() + " MUST be predefined using a FAMILY " +
            " <filename>  statement, or using DOM 2 on a pedigree",
        ehs_error, true);
    return;
  }
  i8b &count = *a_.SPREG_count;
  farray2<i8b> &reg = *a_.SPREG;
  try {
    if (!reg.allocated())
      reg.allocate(1, 4, 1, 0);
    // The list is enlarged before the count goes up, so a failed allocation leaves the count
    // matching the entries that exist.
    reg.resize_columns(count + 1);
  } catch (const std::bad_alloc &) {
    eh_.eht_add({.ecode = ehc_alloc_fail, .iv = 4 * (count + 1)});
    return;
  }
  ++count;
  reg(1, count) = 1;
  reg(2, count) = a_.pedigree_size + 1;
  reg(3, count) = a_.pedigree_size;
  reg(4, count) = 0;
  // The term points at the entry just made, and its size is the number of rows of the family
  // matrix, not the pedigree size.
  INTER(2) = count;
  FLEVEL() = fam->nrow;
  short_factor_line(true);
}

void summary_pass::known_matrix_with_data() {
  // A plain one-column factor with codes above the present size raises that size, so that each
  // code has a row.
  if (factor_ok(f_) && mt_.INTER(1, f_) >= 1 && mt_.NLEV(f_) == 1 && fmax(f_) > static_cast<wp>(FLEVEL()))
    FLEVEL() = nint(fmax(f_));
  if (INTER(4) > 1) {
    // Only the last three digits select the matrix, and the reduced value is stored back: 2003
    // becomes 3 and means matrix 4.
    INTER(4) %= 1000;
    const i8b p = INTER(4) + 1;
    if (p >= 1 && p <= a_.known_matrices->MUSED) {
      const i8b n = a_.known_matrices->m(p).nrow;
      // A matrix with fewer rows than the factor has levels is accepted with a note, and the size
      // of the term stays as it is.
      if (n < FLEVEL()) {
        add("the GRM matrix specified in " + name() + " is smaller (" + to_string_integer_i8b(n) + ") than " +
                (factor_ok(f_) ? trim(mt_.FACTOR(f_)) : std::string()) + " (" +
                to_string_integer_i8b(flevel(f_)) + ")",
            ehs_note);
        add("and is extended with an Identity to cover the extra levels", ehs_continuation);
      }
    }
  }
  short_factor_line(false);
}

void summary_pass::level_condition() {
  // The level argument is looked up only while the constant is missing; INTER(4) then takes it as
  // a whole number for the range test below.
  if (is_missing_value(mt_.FACONST(t_))) {
    l_atlev(eh_, ct_, t_, a_);
    if (eh_.terminate)
      return;
    INTER(4) = trunc_int(mt_.FACONST(t_));
  }
  INTER(2) = nint(fmax(f_));
  statistics_line(false);
  const i8b g = INTER(4);
  // A condition value of 0 is accepted without a notice only if the field has missing values.
  if (static_cast<wp>(g) > fmax(f_) || (g == 0 && nmiss(f_) == 0))
    add(name() + " condition value " + to_string_integer_i8b(g) + " is outside range of data", ehs_notice);
}

void summary_pass::xfa_labels() {
  // Both forms of the code lead to the same label set: -1003 and 3 each mean set 3. The stored
  // code is not changed here.
  i8b c = code(f_);
  if (c < -1000)
    c = -1000 - c;
  if (c < 1 || a_.FLLKEY == nullptr || c > a_.FLLKEY->extent(2))
    return;
  farray2<i8b> &key = *a_.FLLKEY;
  // Adds one label per round until the set is as large as the factor: 5 labels for a size of 7 get
  // two more, numbered by k.
  for (i8b k = 1; key(2, c) < FLEVEL() && !eh_.terminate; ++k) {
    // Integer label sets receive -1, -2 and so on, and the count of the set follows the index that
    // the insertion hands back.
    if (key(5, c) == 2) {
      if (a_.integer_labels == nullptr || c > a_.integer_labels->size())
        return;
      i8b index = key(2, c);
      (*a_.integer_labels)(c).rct_insert_integer_i8b_indx(eh_, -k, index, true);
      key(2, c) = index;
      continue;
    }
    // Text labels: the next slot of the set, while it stays inside the room the set was given.
    const i8b slot = key(1, c) + key(2, c) + 1;
    // The room ends at the start value of the nearest text set stored behind this one, or at the
    // end of the array. A set's own labels begin one place after its start value, so the slot at
    // that value may still be used.
    i8b room_end = a_.FCTRLL ? a_.FCTRLL->ubound() : 0;
    for (i8b j = 1; j <= key.extent(2); ++j)
      if (key(5, j) == 1 && key(1, j) > key(1, c))
        room_end = std::min(room_end, key(1, j));
    if (a_.FCTRLL == nullptr || slot > room_end || slot < a_.FCTRLL->lbound()) {
      eh_.eht_add({.message = "adding level labels to " + name() +
                              " beyond the room of its label set is not "
                              "implemented yet",
                   .ecode = ehc_not_implemented});
      return;
    }
    // Character 48 is the digit 0, so the first added label is "Factor_1". It is padded to the
    // width of the text it replaces.
    std::string label = "Factor_" + std::string(1, static_cast<char>(48 + k));
    const std::size_t width = (*a_.FCTRLL)(slot).size();
    if (width > label.size())
      label.resize(width, ' ');
    (*a_.FCTRLL)(slot) = label;
    ++key(2, c);
  }
}

} // namespace

void l_atlev(error_handler &eh, const communication &ct, i8b e, aidsum_args &a) {
  model_tables &mt = *a.model;
  const std::string &name = mt.FACTOR(e);
  const std::size_t comma = name.find(',');
  // Position from 1 of the character after the comma: for "at(trt,2)" this is 8, the digit.
  // Without a comma the search starts at 1.
  i8b p = comma == std::string::npos ? 1 : static_cast<i8b>(comma) + 2;
  if (mt.INTER(3, e) < 0) {
    eh.eht_add({.message = "Failed to parse Level Argument in " + trim(name), .etype = ehs_error});
    return;
  }
  const level_lookup_tables tables{.INTER = &mt.INTER,
                                   .FLEVEL = &mt.FLEVEL,
                                   .FACTOR = &mt.FACTOR,
                                   .level_list_codes = a.trcode,
                                   .FLLKEY = a.FLLKEY,
                                   .FCTRLL = a.FCTRLL,
                                   .integer_labels = a.integer_labels,
                                   .LEVORD = a.LEVORD};
  // The lookup works on a copy, so the factor's name in the table cannot be altered by it.
  std::string text = name;
  const i8b level = ox_levnum(eh, text, p, mt.INTER(3, e) + 1, &tables, static_cast<i8b>(text.size()));
  mt.FACONST(e) = static_cast<wp>(level);
  if (eh.terminate)
    return;
  // The bound is moved just past the level itself: level 3 becomes 2.99999 for ge and 3.00001 for
  // le. The level then falls inside the condition whether the later comparison is strict or not.
  if (is_model_fun(ct, name, "ge"))
    mt.FACONST(e) -= 1.0e-5;
  else if (is_model_fun(ct, name, "le"))
    mt.FACONST(e) += 1.0e-5;
}

void aidsum(error_handler &eh, const communication &ct, aidsum_args &a) {
  eht_scope scope(eh, "AIDSUM");
  // Only these tables are demanded, since the code uses them without a test. The count vectors,
  // codes and label tables may be absent; the accessors then return 0.
  if (a.model == nullptr || a.FSTAT == nullptr || a.known_matrices == nullptr || a.SPREG_count == nullptr ||
      a.SPREG == nullptr || a.qtl_weights == nullptr) {
    eh.eht_add({.message = "the data summary was called without its tables", .etype = ehs_internal});
    return;
  }
  // Weights of an earlier call must go first, because the pass takes an allocated table as one it
  // made itself.
  a.qtl_weights->deallocate();
  if (a.variate_mean)
    *a.variate_mean = 0.0;

  // Callers find both tables allocated afterwards, with no columns if nothing was needed. For that
  // reason it also runs when the supports fail, with -1 for no unit.
  const auto finish = [&](i4b unit) {
    try {
      if (!a.SPREG->allocated())
        a.SPREG->allocate(1, 4, 1, 0);
      if (!a.qtl_weights->allocated())
        a.qtl_weights->allocate(1, 4, 1, 0);
    } catch (const std::bad_alloc &) {
      eh.eht_add({.ecode = ehc_alloc_fail, .iv = 4});
    }
    if (unit == debug_channel())
      flush_debug_channel(unit);
  };

  // Comes before any output, so that a failure here leaves neither a heading nor a partial list.
  special_term_supports(eh, ct, a);
  if (eh.terminate) {
    finish(-1);
    return;
  }
  i4b unit = -1;
  // The report goes to unit 7 unless it is suppressed; failing that, a requested debug dump takes
  // it. With neither, the unit stays -1 and the pass only updates the tables.
  if (a.suppress_report <= 0 && ct.output_to_file)
    unit = 7;
  else if (debug_dump(eh.debug_level, "DATA_SUMMARY"))
    unit = debug_channel();
  const summary_output out(unit, a.records >= wide_from_records);
  out.heading();
  summary_pass pass(eh, ct, a, out);
  pass.run();
  finish(unit);
}

} // namespace ondrel
