// One known matrix of a job (a relationship inverse or a part of it, a table built by a job item,
// a matrix derived during the fit), kept in one of a small set of storage forms chosen by an integer
// code, with the index data its form needs.
//
// Storage codes and the array sizes for order n and non-zero count z:
//     0 unused                      no arrays
//     3 symmetric tridiagonal       2n - 1 values (0 for n = 0)
//     7 sparse rows                 z values; n row starts then z columns as the index
//     8 diagonal                    n values
//     9 packed symmetric (dense)    n(n+1)/2 values
//    -1 family, -2 prediction-point, -3 spline table      nrow values; index left as it is
//    -4 covariate-basis table       nrow (z + 1) values; index left as it is
//    -5 vector                      n values
//    -6 deferred: the data lie in entry deferred_id after deferred_offset (not sized)
//    6001..7000 multi-column table  n k values (k from LAINV(2), else nnz, else 2); 4 indices
//    7001 and above, single column  n values; 2 indices
//  -999 not yet set (not sized)
// Any other code is rejected by the sizing rule ("Unknown TYPE").
//
// The store (ainv_mtxs_type) holds the entries and addresses them by identifier; the readers of
// relationship files, the pedigree code, the job-item handlers and the fit fill entries directly
// and through these operations, which enforce the storage rules.
#pragma once

#include "foundation/error_handler_type.hpp"
#include "foundation/farray.hpp"
#include "foundation/kinds.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

inline constexpr i8b storage_unused = 0;
inline constexpr i8b storage_tridiagonal = 3;
inline constexpr i8b storage_sparse = 7;
inline constexpr i8b storage_diagonal = 8;
inline constexpr i8b storage_dense = 9;
inline constexpr i8b storage_fam = -1;
inline constexpr i8b storage_pval = -2;
inline constexpr i8b storage_spline = -3;
inline constexpr i8b storage_mbf = -4;
inline constexpr i8b storage_vector = -5;
inline constexpr i8b storage_deferred = -6; // has no name of its own: "NO IDEA(-6)"
inline constexpr i8b storage_unknown = -999;

// Options of the sizing rule. With grow_by: growth mode (the value size grows by grow_by from the
// current lengths, or from 0 when relative is false). Otherwise order mode: the form sized for
// nrow and nnz, plus extra_n and extra_nnz (or exactly those when relative is false).
struct amtx_sizing_args {
  std::optional<i8b> grow_by{};
  std::optional<i8b> extra_nnz{};
  std::optional<i8b> extra_n{};
  bool relative = true;
};

struct amtx_resize_args {
  bool exact = false;              // false: grow only, at least doubling
  std::optional<bool> keep{};      // default: whether AINV exists
  std::optional<i8b> index_fill{}; // for new index elements
  std::optional<wp> value_fill{};  // for new values
};

struct amtx_reserve_args {
  std::optional<i8b> grow_by{};
  std::optional<i8b> extra_n{};
  std::optional<i8b> extra_nnz{};
  bool relative = true;
  std::optional<i8b> storage_type{};
  std::optional<i8b> nnz{};
  std::optional<i8b> index_fill{};
  std::optional<wp> value_fill{};
  bool exact = false;
  bool keep = true;
};

// Caller arrays are passed by address (nullptr: not given). With move the entry takes them over
// and the caller's arrays are left unallocated.
struct amtx_set_arrays_args {
  std::optional<wp> ldet{};
  farray1<wp> *values = nullptr;
  farray1<i8b> *index = nullptr;
  bool move = true;
  bool resize = true; // take only the part the entry's form uses
};

struct amtx_create_args {
  std::optional<i8b> nrow{};
  std::optional<i8b> nnz{};
  std::optional<i8b> ngroups{};
  std::optional<wp> ldet{};
  farray1<wp> *values = nullptr;
  farray1<i8b> *index = nullptr;
  bool move = true;
  bool reserve = false; // without arrays: size them for the form
  bool resize = true;
  std::optional<std::string_view> name{};
};

struct amtx_dump_args {
  std::optional<std::string_view> label{};
  std::optional<i8b> index{};
  std::optional<std::string_view> title{};
  std::string_view real_format = "F12.5";
  std::string_view integer_format = "I5";
  i8b per_line = 10;
};

struct ainv_mtx {
  std::optional<std::string> name{};
  i8b storage_type = storage_unknown;
  farray1<i8b> LAINV{}; // index array of the form
  farray1<wp> AINV{};   // value array of the form
  i8b nrow = 0;
  i8b thrlev = 0;  // levels of the matrix that the G scores do not count
  i8b ngroups = 0; // degrees of freedom taken by fixed genetic groups
  i8b LC4 = 0;     // tag of the entry's users
  i8b nnz = 0;     // sparse: values stored; covariate basis: columns; 6001..7000: second dimension
  wp ldet = 0.0;
  i8b nesta_used = 0;
  i8b nestr_used = 0;
  farray2<i8b> NESTA{}; // 2 x nesta_used (and more) nesting pairs of the distance-based structures
  farray2<i8b> NESTR{};
  bool is_weights = false; // the values are the data-record weights from wts_offset on
  i8b wts_offset = 0;
  i8b deferred_id = 0;
  i8b deferred_offset = 0;
  i8b min_ainv_size = -1; // lower bounds of the sizes the rule gives, when positive
  i8b min_lainv_size = -1;

  void amtx_resize_to(error_handler &eh, i8b values_size, i8b index_size, const amtx_resize_args &a = {});
  // The sizes by the sizing rule; false (and "Unknown TYPE" reported) for a code it rejects.
  bool amtx_get_array_sizes(error_handler &eh, i8b &values_size, i8b &index_size,
                            const amtx_sizing_args &a = {}) const;
  void amtx_reserve(error_handler &eh, const amtx_reserve_args &a = {});
  void amtx_empty(bool release = true);
  // Makes this entry a copy of `source`; with move, takes its name and arrays over instead.
  void amtx_copy(error_handler &eh, ainv_mtx &source, bool move = false);
  void amtx_dump(const amtx_dump_args &a = {}) const;
  void amtx_set_arrays(error_handler &eh, const amtx_set_arrays_args &a);
  // One entry record group from / to an open sequential unit; status chains as an I/O status.
  void amtx_read_from_file(error_handler &eh, i8b &status, i4b unit, bool binary);
  void amtx_write_to_file(error_handler &eh, i8b &status, i4b unit, bool binary) const;
  // A new entry of form 7, 8, 9 or -5.
  void amtx_create(error_handler &eh, i8b storage_type, const amtx_create_args &a = {});
  void amtx_reset();
  // Makes every array exist, absent ones with no elements.
  void amtx_finish_off(error_handler &eh);
  // Whether `other` can be merged into this entry.
  bool amtx_is_consistent_with(const ainv_mtx &other) const;
  // Merges `from` into this entry; `from` loses the name and arrays it hands over.
  void amtx_combine(ainv_mtx &from);
};

// True for every code but 0, -1 to -4 and -999: the vector form and the deferred entry count.
bool amtx_is_ainv_type(const ainv_mtx &entry);
// "storage_sparse(7)", "NO IDEA(-6)".
std::string storage_type_to_string(i8b code);

} // namespace ondrel
