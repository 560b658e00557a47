// Small models for the restart-file tests: the tables a fit hands to the writer and the reader, held
// by the fixture, with views over them.
#pragma once

#include "../../foundation/scratch_dir.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/unit_io.hpp"
#include "job/restart/restart_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel::restart_test {

inline bool has_message(const error_handler &eh, std::string_view text, i8b etype = not_given) {
  for (i8b i = 1; i <= eh.message_count; ++i)
    if (eh.msg(i).message == text && (etype == not_given || eh.msg(i).etype == etype))
      return true;
  return false;
}

inline i8b message_count_of(const error_handler &eh, std::string_view text) {
  i8b n = 0;
  for (i8b i = 1; i <= eh.message_count; ++i)
    n += eh.msg(i).message == text;
  return n;
}

// One structure column: order, parameters, class, first parameter.
struct column {
  i8b order, count, cls, first;
};

// A model's tables; `view()` and `params()` give the records the routines take.
struct model_tables_fixture {
  i8b NEQ = 10;
  std::vector<std::string> labels;           // terms 1..NT, then the response
  std::vector<i8b> codes, sizes, label_index; // per term
  std::vector<column> columns;
  std::vector<std::array<i8b, 2>> column_labels; // per column, when given: rows 14 and 16 (label rows)
  std::vector<std::array<i8b, 2>> sections; // scale parameter, first structure column
  i8b NSPAT = 1;
  farray2<i8b> STRUC, RSECT;
  std::vector<wp> gammas, scales;
  std::vector<i8b> types, cons, links;

  void add_parameter(wp v, i8b type, i8b con, i8b link = 0, wp scale = 1.0) {
    gammas.push_back(v);
    types.push_back(type);
    cons.push_back(con);
    links.push_back(link);
    scales.push_back(scale);
  }
  void add_term(std::string label, i8b code, i8b size = 2) {
    labels.insert(labels.end() - 1, std::move(label));
    codes.push_back(code);
    sizes.push_back(size);
    label_index.push_back(static_cast<i8b>(codes.size()));
  }
  restart_model view() {
    STRUC.allocate(1, 16, 1, std::max<std::size_t>(columns.size(), 1));
    STRUC.fill(0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const i8b j = static_cast<i8b>(c + 1);
      STRUC(1, j) = columns[c].order;
      STRUC(2, j) = columns[c].count;
      STRUC(3, j) = columns[c].cls;
      STRUC(4, j) = columns[c].first;
      if (c < column_labels.size()) {
        STRUC(14, j) = column_labels[c][0];
        STRUC(16, j) = column_labels[c][1];
      }
    }
    RSECT.allocate(1, 3, 1, std::max<std::size_t>(sections.size(), 1));
    RSECT.fill(0);
    for (std::size_t s = 0; s < sections.size(); ++s) {
      RSECT(2, static_cast<i8b>(s + 1)) = sections[s][0];
      RSECT(3, static_cast<i8b>(s + 1)) = sections[s][1];
    }
    for (std::size_t t = 0; t < label_index.size(); ++t)
      label_index[t] = static_cast<i8b>(t + 1);
    return {.NEQ = NEQ,
            .NT = static_cast<i8b>(codes.size()),
            .term_codes = codes,
            .label_index = label_index,
            .labels = labels,
            .response_label = static_cast<i8b>(labels.size()),
            .NSTRUC = static_cast<i8b>(columns.size()),
            .STRUC = STRUC,
            .NSECT = static_cast<i8b>(sections.size()),
            .RSECT = RSECT,
            .NSPAT = NSPAT,
            .order_key = sizes};
  }
  restart_parameters params() {
    return {.NGAMMA = static_cast<i8b>(gammas.size()),
            .GAMMAS = gammas,
            .PTYPE = types,
            .PCON = cons,
            .RP_GN = links,
            .RP_scale = scales};
  }
};

// The small model of the golden file: one residual section (variance 2.5, a structure of order 10
// without parameters), a single-parameter term blk, a US term trt.blk of order 2, and a term without
// a variance model.
inline model_tables_fixture small_model() {
  model_tables_fixture f;
  f.labels = {"yield"};
  f.add_parameter(2.5, 1, 1);
  f.add_parameter(0.25, 2, 1);
  f.add_parameter(1.0, 1, 1, -2);
  f.add_parameter(0.5, 4, 14);
  f.add_parameter(2.0, 1, 1, 3, 2.0);
  f.columns = {{10, 0, 1, 0}, {2, 3, 9, 3}};
  f.sections = {{1, 1}};
  f.add_term("blk", 2);
  f.add_term("trt.blk", 10002, 4);
  f.add_term("mu", -999, 1);
  return f;
}

} // namespace ondrel::restart_test
