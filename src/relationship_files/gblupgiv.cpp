#include "relationship_files/gblupgiv.hpp"

#include "engine/structures/dense_inverse.hpp"
#include "engine/structures/k7vsmisg.hpp"
#include "foundation/blas_lapack.hpp"
#include "foundation/error_handler_type.hpp"
#include "foundation/file_io_utilities.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"
#include "json_access/marker_data_type.hpp"
#include "matrices/ainv_mtx_type.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

namespace {

std::string i2s(i8b v) {
  return to_string_integer_i8b(v);
}

// Rows of G per tile of the triangle while it is summed: about an eighth of the rows, so that a panel
// takes few products, each large enough to share among threads (the layout's room beyond the triangle
// is half a tile per row).
i8b tile_rows(i8b n) {
  return std::clamp<i8b>((n / 8 + 255) / 256 * 256, 1024, 4096);
}

// A run of markers decoded together: P columns of n values each.
i8b panel_width(i8b n) {
  constexpr i8b budget = i8b{1} << 24; // values per panel array (128 MB)
  return std::clamp<i8b>(budget / std::max<i8b>(n, 1), 64, 4096);
}

struct tile {
  i8b r0, r1; // rows r0..r1 (1-based)
  i8b offset; // of its block: (r1 - r0 + 1) x r1 values, column-major
};

std::vector<tile> tiles_of(i8b n) {
  std::vector<tile> t;
  i8b offset = 0;
  const i8b rows = tile_rows(n);
  for (i8b r0 = 1; r0 <= n; r0 += rows) {
    const i8b r1 = std::min(r0 + rows - 1, n);
    t.push_back({r0, r1, offset});
    offset += (r1 - r0 + 1) * r1;
  }
  return t;
}

} // namespace

void decode_panel(const marker_data &md, const std::vector<i8b> &ks, const std::vector<wp> &scale, wp *Z,
                  i8b n) {
  const i8b S = static_cast<i8b>(ks.size());
  const bool reals = md.smode == 32;
  const i8b B = md.smode, v = std::max<i8b>(md.values_per_word, 1);
  const std::uint64_t mask = B >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << B) - 1;
  const auto levels = static_cast<std::uint64_t>(std::max<i8b>(md.levels, 0));
  const rp step = md.step;
  const i8b words = md.rdata.extent(1);
  const i8b *base = md.rdata.allocated() ? md.rdata.data() : nullptr;
  // Codes of up to 8 bits read each marker's values from a table of its 2^B possible codes, filled once
  // per panel by the same expression as the general loop below, so that the inner loop is a shift, a
  // mask and a load (a marker's table stays in the first-level cache while its column is written).
  const i8b codes = !reals && B <= 8 ? i8b{1} << B : 0;
  std::vector<wp> table(static_cast<std::size_t>(codes * S));
  std::vector<i8b> word_of(static_cast<std::size_t>(S));
  std::vector<int> shift_of(static_cast<std::size_t>(S));
  const auto value = [&](std::uint64_t q, wp c, wp f) -> wp {
    return q < levels ? (static_cast<wp>(static_cast<rp>(q) * step) - c) * f : 0.0;
  };
  // One team fills the tables and decodes: no thread waits while another works alone.
  constexpr i8b chunk = 256;
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (i8b s = 0; s < S; ++s) {
      const i8b k = ks[static_cast<std::size_t>(s)];
      word_of[static_cast<std::size_t>(s)] = (k + v - 1) / v - 1;
      shift_of[static_cast<std::size_t>(s)] = static_cast<int>((k % v) * B);
      if (codes == 0)
        continue;
      const wp c = md.marker_work_3(k);
      const wp f = scale.empty() ? 1.0 : scale[static_cast<std::size_t>(s)];
      for (std::uint64_t q = 0; q < static_cast<std::uint64_t>(codes); ++q)
        table[static_cast<std::size_t>(s * codes) + q] = value(q, c, f);
    }
    // Genotypes go in chunks; the chunk's copy of the word that holds the current marker is
    // contiguous, so the inner loops read and write unit strides (consecutive markers mostly share a
    // word).
#pragma omp for schedule(dynamic, 1)
    for (i8b i0 = 0; i0 < n; i0 += chunk) {
      const i8b len = std::min(chunk, n - i0);
      std::uint64_t held[chunk];
      i8b held_word = -1;
      for (i8b s = 0; s < S; ++s) {
        const i8b k = ks[static_cast<std::size_t>(s)];
        wp *col = Z + s * n + i0;
        const wp c = md.marker_work_3(k);
        const wp f = scale.empty() ? 1.0 : scale[static_cast<std::size_t>(s)];
        if (reals) {
          for (i8b i = 0; i < len; ++i)
            col[i] = (md.get_rdata_element(k, i0 + i + 1) - c) * f;
          continue;
        }
        const i8b w = word_of[static_cast<std::size_t>(s)];
        if (w != held_word) {
          const i8b *word = base + i0 * words + w;
          for (i8b i = 0; i < len; ++i)
            held[i] = static_cast<std::uint64_t>(word[i * words]);
          held_word = w;
        }
        const int shift = shift_of[static_cast<std::size_t>(s)];
        if (codes > 0) {
          const wp *t = table.data() + s * codes;
          for (i8b i = 0; i < len; ++i)
            col[i] = t[(held[i] >> shift) & mask];
          continue;
        }
        for (i8b i = 0; i < len; ++i)
          col[i] = value((held[i] >> shift) & mask, c, f);
      }
    }
  }
}

namespace {

// The raw code of marker k for genotype i (packed storage).
i8b raw_code(const marker_data &md, i8b i, i8b k) {
  const i8b B = md.smode, v = std::max<i8b>(md.values_per_word, 1);
  const auto word = static_cast<std::uint64_t>(md.rdata((k + v - 1) / v, i));
  if (B >= 64)
    return static_cast<i8b>(word);
  return static_cast<i8b>((word >> ((k % v) * B)) & ((std::uint64_t{1} << B) - 1));
}

// Adds A B' (rows of A: the tile's genotypes; rows of B: genotypes 1..r1) into each tile block: the
// columns left of the tile by one product, the tile's own square by a rank-k update of its lower
// triangle when both factors are the same panel (the square's upper part is never read).
void add_panel(const std::vector<tile> &tiles, const wp *A, const wp *B, i8b n, i8b S, wp *blocks) {
  const blas_int ld = static_cast<blas_int>(n), k = static_cast<blas_int>(S);
  const double one = 1.0;
  for (const tile &t : tiles) {
    const blas_int rows = static_cast<blas_int>(t.r1 - t.r0 + 1), left = static_cast<blas_int>(t.r0 - 1);
    const wp *a = A + (t.r0 - 1);
    wp *square = blocks + t.offset + (t.r0 - 1) * (t.r1 - t.r0 + 1);
    if (left > 0)
      dgemm_("N", "T", &rows, &left, &k, &one, a, &ld, B, &ld, &one, blocks + t.offset, &rows, blas_char_len,
             blas_char_len);
    if (A == B)
      dsyrk_("L", "N", &rows, &k, &one, a, &ld, &one, square, &rows, blas_char_len, blas_char_len);
    else
      dgemm_("N", "T", &rows, &rows, &k, &one, a, &ld, B + (t.r0 - 1), &ld, &one, square, &rows,
             blas_char_len, blas_char_len);
  }
}

// Tile blocks into the packed lower triangle by rows, in place (each tile's rows end before the next
// tile's block begins).
void pack_tiles(const std::vector<tile> &tiles, wp *values) {
  std::vector<wp> block;
  for (const tile &t : tiles) {
    const i8b rows = t.r1 - t.r0 + 1;
    block.resize(static_cast<std::size_t>(rows * t.r1));
    const wp *from = values + t.offset;
    wp *copy = block.data();
#pragma omp parallel
    {
#pragma omp for schedule(static)
      for (i8b c = 0; c < t.r1; ++c)
        std::copy_n(from + c * rows, rows, copy + c * rows);
#pragma omp for schedule(dynamic, 16)
      for (i8b r = t.r0; r <= t.r1; ++r) {
        wp *row = values + r * (r - 1) / 2;
        const wp *src = copy + (r - t.r0);
        for (i8b c = 0; c < r; ++c)
          row[c] = src[c * rows];
      }
    }
  }
}

std::string d16_8(std::initializer_list<wp> v) {
  static const fortran_format f("(4D16.8)");
  std::vector<double> x(v);
  return format_text(f, std::span<const double>(x));
}

// The first min(10, n(n+1)/2) packed values, five to a line in 16 characters.
void list_values(i4b unit, const wp *values, i8b n) {
  static const fortran_format f("(5G16.9)");
  const i8b count = std::min<i8b>(10, n * (n + 1) / 2);
  for (i8b k = 0; k < count; k += 5)
    io_write_line(
        unit, format_text(f, std::span<const double>(values + k,
                                                     static_cast<std::size_t>(std::min<i8b>(5, count - k)))));
}

// Sums of the diagonal and of the elements below it of the leading triangle of order n.
void triangle_sums(const wp *values, i8b n, wp &diagonal, wp &below) {
  diagonal = below = 0.0;
  for (i8b r = 1; r <= n; ++r) {
    const wp *row = values + r * (r - 1) / 2;
    for (i8b c = 0; c + 1 < r; ++c)
      below += row[c];
    diagonal += row[r - 1];
  }
}

wp quotient(wp a, wp b) {
  return b != 0.0 ? a / b : 0.0;
}

// The "1st Lst Mean AveC" line: the first and last packed values, the mean diagonal over `rows` rows and
// the mean element below the diagonal.
void summary_line(i4b unit, const std::string &head, const wp *values, i8b n, i8b rows) {
  wp sd = 0.0, so = 0.0;
  triangle_sums(values, n, sd, so);
  const wp r = static_cast<wp>(rows);
  io_write_line(unit, head + d16_8({values[0], values[n * (n + 1) / 2 - 1], quotient(sd, r),
                                    quotient(2.0 * so, r * (r - 1.0))}));
}

} // namespace

void l_gblupgivsnode(error_handler &eh, const marker_data &md, ainv_mtx &entry, gblup_code_sample &sample,
                     i8b panel) {
  eht_scope scope(eh, "GBLUPGIVSNODE");
  for (auto &row : sample)
    row.fill(0);
  std::optional<std::string> name = entry.name;
  entry.amtx_empty();
  const i8b n = md.ids, m = md.markers;
  const std::vector<tile> tiles = tiles_of(n);
  const i8b stored = tiles.empty() ? 0 : tiles.back().offset + (n - tiles.back().r0 + 1) * n;
  const i8b P = panel >= 1 ? panel : panel_width(n);
  farray1<wp> values;
  // The panel is left uninitialised: the parallel decoding writes every value it uses and so spreads
  // the first touch of its pages over the threads.
  std::unique_ptr<wp[]> Z;
  std::vector<wp> B;
  std::vector<i8b> ks;
  std::vector<wp> scale, weights;
  try {
    values.allocate(1, std::max(stored, n * (n + 1) / 2), 0.0);
    Z.reset(new wp[static_cast<std::size_t>(n * std::min(P, std::max<i8b>(m, 1)))]);
    ks.reserve(static_cast<std::size_t>(P));
  } catch (const std::bad_alloc &) {
    eh.eht_add({.ecode = ehc_alloc_fail, .iv = m * 50});
    return;
  }

  // The code sample: markers 1..20 that count, genotypes 1..20.
  if (md.smode != 32)
    for (i8b k = 1; k <= std::min<i8b>(m, 20); ++k)
      if (md.marker_work_2(k) != 0.0)
        for (i8b i = 1; i <= std::min<i8b>(n, 20); ++i)
          sample[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(k - 1)] = raw_code(md, i, k);

  const auto flush = [&]() -> bool {
    if (ks.empty())
      return true;
    const i8b S = static_cast<i8b>(ks.size());
    // Non-negative weights fold into both factors as roots, so one decoded panel serves both sides.
    const bool roots = std::all_of(weights.begin(), weights.end(), [](wp w) { return w >= 0.0; });
    scale.resize(weights.size());
    for (std::size_t s = 0; s < weights.size(); ++s)
      scale[s] = roots ? std::sqrt(weights[s]) : 1.0;
    decode_panel(md, ks, roots ? scale : std::vector<wp>{}, Z.get(), n);
    const wp *right = Z.get();
    if (!roots) {
      try {
        B.resize(static_cast<std::size_t>(n * S));
      } catch (const std::bad_alloc &) {
        eh.eht_add({.ecode = ehc_alloc_fail, .iv = m * 50});
        return false;
      }
      for (i8b s = 0; s < S; ++s)
        for (i8b i = 0; i < n; ++i)
          B[static_cast<std::size_t>(s * n + i)] =
              Z[static_cast<std::size_t>(s * n + i)] * weights[static_cast<std::size_t>(s)];
      right = B.data();
    }
    add_panel(tiles, Z.get(), right, n, S, values.data());
    ks.clear();
    weights.clear();
    return true;
  };
  for (i8b k = 1; k <= m; ++k) {
    const wp w = md.marker_work_2(k);
    if (w == 0.0)
      continue;
    ks.push_back(k);
    weights.push_back(w);
    if (static_cast<i8b>(ks.size()) == P && !flush())
      return;
  }
  if (!flush())
    return;
  pack_tiles(tiles, values.data());
  // The team is let go: its threads would otherwise spin, waiting for work, while the caller goes on
  // alone (nothing here asks the environment to make them wait passively).
  omp_pause_resource_all(omp_pause_soft);
  if (md.fbboffset > 0) {
    const wp offset = static_cast<wp>(md.fbboffset) * 0.00001;
    for (i8b r = 1; r <= n; ++r)
      values(r * (r + 1) / 2) += offset;
  }
  entry.amtx_create(eh, storage_dense, {.nrow = n, .values = &values, .resize = false});
  if (!eh.terminate && name)
    entry.name = name;
}

void gblupgiv(error_handler &eh, ainv_mtx &entry, marker_data &md, bool print_detail,
              const gblupgiv_files &files) {
  eht_scope scope(eh, "GBLUPGIV");
  const i8b n = md.ids, m = md.markers;
  if (n < 1 || m < 1 || md.marker_work_2.size() < m || md.marker_work_3.size() < m) {
    eh.eht_add({.message = "the marker file " + files.marker_file +
                           " gives no genotype or no marker to form a genomic relationship matrix from",
                .ecode = ehc_invalid_input,
                .terminate = true});
    return;
  }
  md.singular_rows = 0;
  const bool out = files.output_to_file;
  const i4b unit = files.res_unit;
  if (out) {
    std::string line;
    write_list({"Form SSP", md.marker_work_2(1), md.marker_work_2(m)}, line, false);
    io_write_line(unit, line);
  }
  gblup_code_sample sample{};
  l_gblupgivsnode(eh, md, entry, sample);
  if (eh.terminate)
    return;

  // l_reswrite
  eht_scope report(eh, "L_RESWRITE");
  wp *G = entry.AINV.data();
  if (out && print_detail) {
    static const fortran_format codes("(20I4)");
    for (i8b j = 0; j < std::min<i8b>(n, 20); ++j)
      io_write_line(unit,
                    format_text(codes, std::span<const i8b>(sample[static_cast<std::size_t>(j)].data(),
                                                            static_cast<std::size_t>(std::min<i8b>(m, 20)))));
  }
  if (out)
    summary_line(unit, " GRR GRM 1st Lst Mean AveC", G, n, n);
  if (md.psd_or_nsd == 0) {
    wp log_det = 0.0;
    i8b info = 0;
    smilm(eh, entry.AINV, n, log_det, false, info);
    if (eh.terminate)
      return;
    if (info != 0) {
      eh.eht_add(
          {.message = "failed to invert the GRM based on .grr file (leading minor order=" + i2s(info) + ")",
           .terminate = true});
      return;
    }
    entry.ldet = log_det;
  } else {
    if (out && n < 5)
      list_values(unit, G, n);
    i8b negative = 0, empty = 0, s = 0, p = 0;
    k7vsmisg(eh, entry, negative, empty, 0, 0.0000001, s, p);
    if (eh.terminate)
      return;
    md.singular_rows = s;
    G = entry.AINV.data();
    if (out && n < 5)
      list_values(unit, G, n);
    if (s + p > 0) {
      eh.eht_add(
          {.message = i2s(s) + " singular rows and " + i2s(p) + " negative pivots detected in GRR based GRM",
           .etype = ehs_notice});
      if (n > m)
        eh.eht_add(
            {.message =
                 "the GRM matrix will always be singular when there are more genotypes than regressors!",
             .etype = ehs_notice});
      if (s > md.psd_or_nsd) {
        eh.eht_add({.message = "specify the NSD option to proceed using Singular GRM", .terminate = true});
        return;
      }
    }
  }
  if (out)
    summary_line(unit, " GRR GIV 1st Lst Mean AveC", G, n, n - md.singular_rows);
  if (md.save >= 1)
    l_savegrminverse(eh, n, G, md.save, files.folder);
}

void l_savegrminverse(error_handler &eh, i8b n, const double *packed, i8b mode, const std::string &folder) {
  eht_scope scope(eh, "L_SAVEGRMINVERSE");
  const bool binary = mode >= 2;
  const std::string_view ext = binary ? "dgiv" : "giv";
  std::string file;
  concatenate_file_path(file, folder.empty() ? std::optional<std::string_view>{} : std::string_view(folder),
                        "GRR", ext);
  i4b unit = -1;
  open_and_check_file(
      eh, {.new_unit = &unit,
           .directory = folder.empty() ? std::optional<std::string_view>{} : std::string_view(folder),
           .stem = "GRR",
           .extension = ext,
           .form = binary ? "unformatted" : "formatted",
           .status = "replace",
           .action = "write"});
  if (eh.terminate || unit < 0) {
    if (unit >= 0)
      io_close(unit);
    return;
  }
  int st = io_ok;
  std::string text;
  char field[64];
  for (i8b i = 1; i <= n && st == io_ok; ++i) {
    const double *row = packed + i * (i - 1) / 2;
    if (binary) {
      st = io_write_record(unit, io_bytes(row, i));
      continue;
    }
    for (i8b j = 0; j < i; ++j) {
      const int len = std::snprintf(field, sizeof field, "%.6f", row[j]);
      // A value that fills its field would run into the next one: it goes whole after one blank.
      if (len < 12)
        text.append(static_cast<std::size_t>(12 - len), ' ');
      else
        text += ' ';
      text.append(field, static_cast<std::size_t>(std::max(len, 0)));
      if ((j + 1) % 10 == 0 || j + 1 == i)
        text += '\n';
    }
    if (text.size() >= (1u << 20) || i == n) {
      text.pop_back();
      st = io_write_line(unit, text);
      text.clear();
    }
  }
  if (st == io_ok)
    st = io_close(unit);
  if (st != io_ok) {
    io_close(unit, true);
    eh.eht_add({.message = "error writing to " + file, .ecode = ehc_io, .terminate = true});
  }
}

} // namespace ondrel
