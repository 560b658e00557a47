#include "pedigree/aipsrt_trim.hpp"

#include "foundation/error_handler_type.hpp"
#include "foundation/text_compare.hpp"
#include "foundation/to_string_utilities.hpp"
#include "foundation/unit_io.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <string>
#include <vector>

namespace ondrel {

namespace {

constexpr std::size_t no_pos = std::string::npos;
constexpr std::size_t trim_line_width = 4096;

std::string num(i8b v) {
  return to_string_integer_i8b(v);
}

std::size_t trim_at(i8b k) {
  return static_cast<std::size_t>(k);
}

// The start of field `F` of a trim file record, blanks, TABs and commas separating fields (quotes,
// and in CSV mode blanks inside a field, turned so that the identity reads as one token); npos when
// the line ends first.
std::size_t field_start(std::string &line, i8b F, bool csv) {
  const auto ch = [&](std::size_t k) { return k < line.size() ? line[k] : ' '; };
  i8b field = 1;
  bool separated = true;
  for (std::size_t k = 0;; ++k) {
    const char c = ch(k);
    if (c == ' ') {
      bool rest_blank = true;
      for (std::size_t j = k + 1; j <= k + 20 && rest_blank; ++j)
        rest_blank = ch(j) == ' ';
      if (rest_blank)
        return no_pos;
      if (!csv && !separated) {
        ++field;
        separated = true;
      }
      continue;
    }
    if (c == '\t' || c == ',') {
      ++field;
      separated = true;
      continue;
    }
    std::size_t start = k;
    if (c == '"') {
      const std::size_t close = line.find('"', k + 1);
      for (std::size_t j = k + 1; j < std::min(close, line.size()); ++j)
        if (line[j] == ' ')
          line[j] = '_';
      line[k] = ' ';
      if (close != no_pos)
        line[close] = ' ';
      start = k + 1;
    } else if (csv && separated) {
      std::size_t end = std::min(line.find_first_of("\t,", k), line.size());
      while (end > k && line[end - 1] == ' ')
        --end;
      std::replace(line.begin() + static_cast<std::ptrdiff_t>(k),
                   line.begin() + static_cast<std::ptrdiff_t>(end), ' ', '_');
    }
    if (separated && field == F)
      return start;
    separated = false;
  }
}

// The progeny of each identity: those of p are child[first[p - 1] .. first[p]). `links(add)` calls
// add(parent, progeny) for every link, twice over (a count, then the fill).
struct progeny_lists {
  std::vector<i8b> first, child;
  template <class Links> void build(i8b n, Links &&links) {
    first.assign(trim_at(n + 2), 0);
    links([&](i8b p, i8b) { ++first[trim_at(p)]; });
    for (i8b id = 1; id <= n; ++id)
      first[trim_at(id + 1)] += first[trim_at(id)];
    child.resize(trim_at(first[trim_at(n + 1)]));
    std::vector<i8b> fill(first.begin(), first.end());
    links([&](i8b p, i8b c) { child[trim_at(fill[trim_at(p - 1)]++)] = c; });
  }
};

class trimming {
public:
  trimming(error_handler &eh, sort_tag_table &t, i8b K, i8b G, const trim_settings &s, std::string_view file,
           std::string_view first_rest, std::string_view second_rest)
      : eh_(eh), t_(t), n_(t.n), K_(K), G_(G), s_(s), file_(file), first_rest_(first_rest),
        second_rest_(second_rest) {}

  bool run() {
    keep_ = s_.keep >= 31 ? -1 : s_.keep;
    if (!reorder())
      return false;
    append();
    mark();
    cut_and_prune();
    if (!s_.noprune)
      prune_base_ancestors();
    notes();
    return true;
  }

private:
  i8b &entry(i8b k) { return t_.ident(8, k); }
  i8b &mark_of(i8b id) { return t_.ident(9, id); }
  i8b &sire(i8b id) { return t_.ident(2, id); }
  i8b &dam(i8b id) { return t_.ident(3, id); }
  bool dropped(i8b id) const { return t_.ident(3, id) < 0; }
  void drop(i8b id) { t_.ident(3, id) = -1; }

  // Step 2: every entry of the list after its parents. Where the entry at b is not ready, the first
  // ready entry after it takes its place: ready entries wait in a heap by list position, so the swaps
  // are those of a search ahead from b, found in O(K log K).
  bool reorder() {
    placed_.assign(trim_at(n_ + 1), 0);
    position_.assign(trim_at(n_ + 1), 0);
    placed_[1] = 1;
    for (i8b k = 2; k <= std::min(K_, G_ + 1); ++k)
      placed_[trim_at(entry(k))] = 1;
    std::vector<i8b> waiting(trim_at(n_ + 1), 0);
    for (i8b k = G_ + 2; k <= K_; ++k)
      position_[trim_at(entry(k))] = k;
    progeny_lists lists;
    lists.build(n_, [&](auto add) {
      for (i8b k = G_ + 2; k <= K_; ++k) {
        const i8b e = entry(k);
        for (const i8b p : {sire(e), std::abs(dam(e))})
          if (!placed_[trim_at(p)])
            add(p, e);
      }
    });
    for (const i8b e : lists.child)
      ++waiting[trim_at(e)];
    const std::vector<i8b> &first = lists.first, &child = lists.child;
    using ready_entry = std::pair<i8b, i8b>; // list position, identity
    std::priority_queue<ready_entry, std::vector<ready_entry>, std::greater<>> ready;
    for (i8b k = G_ + 2; k <= K_; ++k)
      if (waiting[trim_at(entry(k))] == 0)
        ready.push({k, entry(k)});
    for (i8b b = G_ + 2; b <= K_; ++b) {
      i8b e = entry(b);
      if (waiting[trim_at(e)] != 0) {
        while (!ready.empty() && placed_[trim_at(ready.top().second)])
          ready.pop();
        if (ready.empty()) {
          cycle(b);
          return false;
        }
        const auto [j, r] = ready.top();
        ready.pop();
        entry(j) = e;
        position_[trim_at(e)] = j;
        entry(b) = r;
        e = r;
      }
      placed_[trim_at(e)] = 1;
      position_[trim_at(e)] = b;
      for (i8b c = first[trim_at(e - 1)]; c < first[trim_at(e)]; ++c) {
        const i8b progeny = child[trim_at(c)];
        if (--waiting[trim_at(progeny)] == 0)
          ready.push({position_[trim_at(progeny)], progeny});
      }
    }
    return true;
  }

  // A cycle of parentage: the rows left, then the error naming an identity met twice on the way up
  // through unplaced parents from the entry at b. Nothing is written.
  void cycle(i8b b) {
    eh_.eht_add({.message = "pedigree inconsistency, the following pedigree rows could not be organised to "
                            "form a valid pedigree:",
                 .etype = ehs_note});
    for (i8b k = b; k <= K_; ++k)
      l_writetag(t_, entry(k), first_rest_, second_rest_, G_, 0, 0, &eh_);
    std::vector<char> seen(trim_at(n_ + 1), 0);
    i8b c = entry(b);
    while (!seen[trim_at(c)]) {
      seen[trim_at(c)] = 1;
      if (!placed_[trim_at(std::abs(dam(c)))])
        c = std::abs(dam(c));
      else if (!placed_[trim_at(sire(c))])
        c = sire(c);
      else
        break; // not reached: an entry left unplaced waits for an unplaced parent
    }
    eh_.eht_add({.message = "failed processing the pedigree file " + std::string(file_) + ": identity " +
                            std::string(t_.name(c)) + " is its own ancestor",
                 .etype = ehs_error,
                 .ecode = ehc_io,
                 .terminate = true});
  }

  // Step 3: the identities that are no parent follow the parents, in identity order.
  void append() {
    i8b L = K_;
    for (i8b id = 2; id <= n_; ++id)
      if (!placed_[trim_at(id)]) {
        placed_[trim_at(id)] = 1;
        entry(++L) = id;
      }
    L_ = L;
  }

  // Step 4: generations above the nearest identity with a data record; each ancestor's only marked
  // offspring (-1 for more than one).
  void mark() {
    only_.assign(trim_at(n_ + 1), 0);
    for (i8b k = L_; k >= 2; --k) {
      const i8b x = entry(k), m = mark_of(x);
      if (m <= 0)
        continue;
      for (const i8b q : {sire(x), std::abs(dam(x))}) {
        if (q <= 1)
          continue;
        if (mark_of(q) == 0) {
          mark_of(q) = m + 1;
          only_[trim_at(q)] = x;
        } else {
          mark_of(q) = std::min(mark_of(q), m + 1);
          if (only_[trim_at(q)] != x)
            only_[trim_at(q)] = -1;
        }
      }
    }
  }

  // Step 5: ancestors beyond the limit dropped, those at it made base animals, base ancestors with a
  // single marked offspring pruned.
  void cut_and_prune() {
    const i8b M = std::max(keep_ + 1, -1000 * keep_);
    for (i8b k = 2; k <= K_; ++k) {
      const i8b x = entry(k);
      i8b t = mark_of(x);
      if (t > M) {
        mark_of(x) = 0;
        t = 0;
      } else if (t == M) {
        sire(x) = 1;
        dam(x) = 1;
      }
      const i8b o = only_[trim_at(x)];
      if (!s_.noprune && k > G_ + 1 && sire(x) == 1 && dam(x) == 1 && t > 1 && o > 0 &&
          sire(o) != std::abs(dam(o)) && (sire(o) == x || std::abs(dam(o)) == x)) {
        (sire(o) == x ? sire(o) : dam(o)) = 1;
        ++pruned_;
        mark_of(x) = 0;
        drop(x);
      } else if (t <= 0) {
        drop(x);
      }
    }
  }

  // Step 6: a base ancestor without a data record that passes on to at most one retained offspring
  // (and is not selfed) is left out, that offspring's link to it made unknown.
  void prune_base_ancestors() {
    progeny_lists lists;
    lists.build(n_, [&](auto add) {
      for (i8b k = 2; k <= L_; ++k) {
        const i8b c = entry(k);
        if (dropped(c))
          continue;
        for (const i8b p : parents_of(c))
          if (p > 1)
            add(p, c);
      }
    });
    const std::vector<i8b> &first = lists.first, &child = lists.child;
    for (i8b k = G_ + 2; k <= K_; ++k) {
      const i8b x = entry(k);
      if (dropped(x) || mark_of(x) == 1 || sire(x) != 1 || dam(x) != 1)
        continue;
      bool keep = false;
      i8b retained = 0, only = 0;
      for (i8b c = first[trim_at(x - 1)]; c < first[trim_at(x)] && !keep; ++c) {
        const i8b o = child[trim_at(c)];
        if (dropped(o) || (sire(o) != x && dam(o) != x))
          continue;
        if (sire(o) == x && dam(o) == x) {
          keep = true;
        } else if (mark_of(o) != 0 && o != only) {
          only = o;
          keep = ++retained >= 2;
        }
      }
      if (keep)
        continue;
      if (only > 0)
        (sire(only) == x ? sire(only) : dam(only)) = 1;
      ++pruned_;
      mark_of(x) = 0;
      drop(x);
    }
  }

  // A selfed identity's parent counted once.
  std::vector<i8b> parents_of(i8b c) {
    const i8b s = sire(c), d = std::abs(dam(c));
    return s == d ? std::vector<i8b>{s} : std::vector<i8b>{s, d};
  }

  void notes() {
    std::string text =
        "the trimmed pedigree includes individuals with a data record, their parents and known "
        "ancestors";
    if (keep_ >= 0)
      text += " back " + num(keep_) + " generations";
    eh_.eht_add({.message = text, .etype = ehs_note});
    if (pruned_ > 0)
      eh_.eht_add({.message = "but not " + num(pruned_) + " base ancestors with only one offspring",
                   .etype = ehs_continuation});
    if (keep_ == 1)
      eh_.eht_add({.message = "use  !KEEP g  to set the number (2+) of generations (inclusive), Set g>2 if "
                              "fitting maternal effects, more if inbreeding is present",
                   .etype = ehs_note});
  }

  error_handler &eh_;
  sort_tag_table &t_;
  i8b n_, K_, G_;
  const trim_settings &s_;
  std::string_view file_, first_rest_, second_rest_;
  i8b keep_ = -1, L_ = 0, pruned_ = 0;
  std::vector<char> placed_;
  std::vector<i8b> position_, only_;
};

} // namespace

bool trim_scan(error_handler &eh, sort_tag_table &t, const trim_settings &s) {
  std::string line;
  i8b with_record = 0, records = 0, errors = 0;
  while (io_read_line(s.unit, line) == io_ok) {
    if (line.size() > trim_line_width)
      line.resize(trim_line_width);
    if (line.find_first_not_of(' ') >= 60)
      continue;
    ++records;
    const std::size_t start = field_start(line, s.field, s.csv);
    if (start == no_pos) {
      eh.eht_add({.message = "no trim check field [ " + num(s.field) + "] found on line:",
                  .etype = ehs_error,
                  .terminate = true});
      eh.eht_add({.message = std::string(rtrim_view(line)), .etype = ehs_continuation});
      return false;
    }
    const std::size_t end = std::min(line.find_first_of(" ,\t", start), line.size());
    const std::string_view identity =
        std::string_view(line).substr(start, std::min(end - start, sort_field_width));
    if (const i8b id = l_qfind(t, identity); id != 0) {
      if (t.ident(9, id) == 0)
        ++with_record;
      t.ident(9, id) = 1;
      continue;
    }
    eh.eht_add(
        {.message = "failed to find identity " + std::string(rtrim_view(identity)) + " in the pedigree file",
         .etype = ehs_warning});
    if (errors++ >= 10) {
      eh.eht_add({.message = "failed to process the trim file " + s.name,
                  .etype = ehs_error,
                  .ecode = ehc_io,
                  .terminate = true});
      return false;
    }
  }
  eh.eht_add(
      {.message = num(with_record) + " identities have data records; " + num(records) + " records checked",
       .etype = ehs_note});
  return true;
}

bool trim_pedigree(error_handler &eh, sort_tag_table &t, i8b K, i8b G, const trim_settings &s,
                   std::string_view file, std::string_view first_rest, std::string_view second_rest) {
  return trimming(eh, t, K, G, s, file, first_rest, second_rest).run();
}

} // namespace ondrel
