// The JSON tree of the library.
//
// Common JSON types merge repeated keys; a merged job legitimately holds several "dataset" members and
// a job with two "model" members must be detected, so the library keeps its own tree: every node has a
// kind, a name, an ordered list of children in which repeated member names are kept, and a parent link.
// Array elements and roots carry names too (whatever their creator gave); names of array elements and
// of the root are never serialised.
//
// Ownership: a node owns its children. A node that has no parent (a root, or a node after detach) is
// owned by whoever holds it and is released with json_core::destroy (or json_tree, a unique owner).
//
// Errors: nothing here throws. Parse errors and misuse (a null node, a wrong kind for a typed read,
// adding to a scalar) set the pending exception of the json_core involved; callers turn it into
// messages with parse_any_json_errors and clear it. While an exception is pending, operations still
// work (they are plain tree operations) so that a caller can finish its walk before reporting.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

enum class json_kind : std::uint8_t { none = 0, null, object, array, logical, integer, real, string };

// Name of a kind as messages show it ("null", "object", "array", "logical", "integer", "real",
// "string", "none").
std::string_view json_kind_name(json_kind k);

class json_core;

// A node of the tree. Nodes are created only through json_core; they are not copyable. The walks
// below are constant time except child(), which steps from the nearest of the first child, the last
// child and the position asked last (so a walk by increasing position is linear overall).
class json_value {
public:
  json_value(const json_value &) = delete;
  json_value &operator=(const json_value &) = delete;

  json_kind kind() const { return kind_; }
  bool is_object() const { return kind() == json_kind::object; }
  bool is_array() const { return kind() == json_kind::array; }
  bool is_container() const { return is_object() || is_array(); }

  std::string_view name() const {
    if (name_ == nullptr)
      return {};
    std::uint32_t n;
    std::memcpy(&n, name_, sizeof n);
    return {name_ + sizeof n, n};
  }

  json_value *parent() const { return parent_; }
  json_value *next() const { return next_; } // next sibling, or null
  json_value *previous() const {             // previous sibling, or null
    return parent_ == nullptr || parent_->v_.first == this ? nullptr : prev_;
  }
  json_value *first_child() const { return is_container() ? v_.first : nullptr; }
  json_value *last_child() const {
    json_value *f = first_child();
    return f == nullptr ? nullptr : f->prev_;
  }
  std::int64_t child_count() const { return is_container() ? links()->count : 0; } // O(1)

  // The child at a 1-based position, or null when out of range (no exception is set).
  // Remembers the position in the parent (so trees are not read from two threads at once).
  json_value *child(std::int64_t index) const;
  // The first direct child whose name equals `name` exactly (byte for byte), or null.
  json_value *member(std::string_view name) const;

  // Scalar values as stored; meaningful only for the matching kind (debug-checked).
  bool logical_value() const {
    assert(kind_ == json_kind::logical);
    return v_.l;
  }
  std::int64_t integer_value() const {
    assert(kind_ == json_kind::integer);
    return v_.i;
  }
  double real_value() const {
    assert(kind_ == json_kind::real);
    return v_.r;
  }
  std::string_view string_value() const {
    assert(kind_ == json_kind::string);
    return {v_.s, len_};
  }

private:
  friend class json_core;
  friend struct json_detail;
  json_value() = default;
  ~json_value() = default;

  // What only containers carry; it sits in memory right after the node itself, so scalar nodes do
  // not pay for it.
  struct container_links {
    std::int64_t count = 0;
    json_value *cached = nullptr;  // the child child() returned last (null when unknown) ...
    std::int64_t cached_index = 0; // ... and its position
  };
  container_links *links() const {
    return std::launder(reinterpret_cast<container_links *>(const_cast<json_value *>(this) + 1));
  }

  // Layout: a scalar node is 48 bytes followed by its own texts, all in one block of a pooled chunk
  // (a pedigree of a million animals arrives as three arrays of a million strings).
  json_value *parent_ = nullptr;
  json_value *next_ = nullptr;
  json_value *prev_ = nullptr; // siblings form a ring backwards: the first child's prev_ is the last
  union {
    json_value *first; // object, array: first child or null
    std::int64_t i;
    double r;
    bool l;
    const char *s; // string: its bytes (len_ of them)
  } v_{nullptr};
  const char *name_ = nullptr; // a 4-byte length followed by the bytes; null for the empty name
  std::uint32_t len_ = 0;      // length of a string value
  json_kind kind_ = json_kind::none;
  std::uint8_t flags_ = 0; // which texts live outside the node's block
};

struct json_deleter {
  void operator()(json_value *v) const;
};
// Unique owner of a root (or detached) node.
using json_tree = std::unique_ptr<json_value, json_deleter>;

// Serialisation layout. The library's default layout is indented by two blanks.
struct json_print_options {
  bool compact = false; // no blanks or line breaks at all
  int indent = 2;       // blanks per level when not compact
};

// The library context: the pending exception, and every operation that builds, reads, changes or
// writes trees. Cheap to create; one per run or per conversion.
class json_core {
public:
  json_core() = default;

  // --- pending exception
  bool failed() const { return failed_; }
  const std::string &error_message() const { return error_; }
  void clear_exceptions() {
    failed_ = false;
    error_.clear();
  }
  // Sets the pending exception unless one is pending already (the first failure is the one reported).
  void throw_exception(std::string_view message);
  // Back to the initial state: no pending exception.
  void initialize() { clear_exceptions(); }

  // --- parsing. Returns the root (named `root_name`), or null with the exception set on a syntax
  // error; the parser's message names the position. Integers that fit 64 bits stay integers, numbers
  // with a point or an exponent (or out of 64-bit range) are reals; a number too large for a double
  // (1e400) is an error. Repeated keys are kept in order. Array elements are unnamed. Nesting deeper
  // than 1000 levels is refused with an error, so that no reader of a tree meets absurd depth.
  json_value *parse(std::string_view text, std::string_view root_name = "");

  // --- creation. New nodes have no parent.
  json_value *create_object(std::string_view name = "");
  json_value *create_array(std::string_view name = "");
  json_value *create_null(std::string_view name = "");
  json_value *create_logical(bool v, std::string_view name = "");
  json_value *create_integer(std::int64_t v, std::string_view name = "");
  json_value *create_real(double v, std::string_view name = "");
  json_value *create_string(std::string_view v, std::string_view name = "");

  // --- building. `add` appends `child` (which must have no parent) as the last child of `parent`,
  // which must be an object or an array. The named forms create the member and return it.
  void add(json_value *parent, json_value *child);
  json_value *add_object(json_value *parent, std::string_view name);
  json_value *add_array(json_value *parent, std::string_view name);
  json_value *add_null(json_value *parent, std::string_view name);
  json_value *add(json_value *parent, std::string_view name, bool v);
  json_value *add(json_value *parent, std::string_view name, std::int64_t v);
  json_value *add(json_value *parent, std::string_view name, std::int32_t v) {
    return add(parent, name, static_cast<std::int64_t>(v));
  }
  json_value *add(json_value *parent, std::string_view name, double v);
  json_value *add(json_value *parent, std::string_view name, std::string_view v);
  json_value *add(json_value *parent, std::string_view name, const char *v) {
    return add(parent, name, std::string_view(v));
  }
  json_value *add(json_value *parent, std::string_view name, const std::string &v) {
    return add(parent, name, std::string_view(v));
  }

  // Inserts `node` (no parent) directly after `sibling`, under the same parent.
  void insert_after(json_value *sibling, json_value *node);
  void rename(json_value *node, std::string_view name);
  // Turns a node into a scalar of another kind in place (children released, name kept).
  void set_null(json_value *node);
  void set(json_value *node, bool v);
  void set(json_value *node, std::int64_t v);
  void set(json_value *node, double v);
  void set(json_value *node, std::string_view v);
  // Puts `node` (no parent) in the place of `old` under old's parent (a parentless `old` leaves
  // `node` parentless); `old` is destroyed when `destroy_old` is true, else detached and returned to
  // the caller's ownership.
  void replace(json_value *old, json_value *node, bool destroy_old = true);
  // Unlinks a node from its parent; the node and its children survive and the caller owns them.
  void detach(json_value *node);
  // Detaches (when it has a parent) and releases a node with everything below it. Null is ignored.
  void destroy(json_value *node);
  // A deep copy with no parent.
  json_value *clone(const json_value *node);
  // Detaches `node` and appends it to `new_parent`, renamed when a name is given.
  void move(json_value *node, json_value *new_parent, std::optional<std::string_view> new_name = {});

  // --- lookup by path. A path is member names separated by '.', each optionally followed by
  // 1-based element positions in parentheses or brackets: "options.debug", "terms(2).name",
  // "response[1]". A name finds the first member of that name; a position counts the children of an
  // object or an array. An empty path is the node itself. Missing nodes (position 0 included) are not
  // an error: the result is null and `found` (when given) false. A malformed path sets the exception.
  json_value *get(const json_value *node, std::string_view path, bool *found = nullptr);

  // Typed reads of a node (no path). A wrong kind sets the exception and leaves `out` unchanged:
  // integer reads accept integers, and reals only when integral; real reads accept integers and reals;
  // logical reads accept logicals; string reads accept strings.
  bool get_integer(const json_value *node, std::int64_t &out);
  bool get_real(const json_value *node, double &out);
  bool get_logical(const json_value *node, bool &out);
  bool get_string(const json_value *node, std::string &out);
  // The text of a scalar: strings as they are, integers in decimal, reals as serialised, logicals
  // "true"/"false", null "null". Objects and arrays set the exception.
  bool get_text(const json_value *node, std::string &out);

  // --- writing. The name of the node written and the names of array elements are never written.
  // The second form replaces the contents of `out`.
  std::string serialize(const json_value *node, const json_print_options &opts = {}) const;
  void serialize(const json_value *node, std::string &out, const json_print_options &opts = {}) const;

  // Text of a real as the serialiser writes it: the shortest text that reads back to the same
  // double, always with a point or an exponent ("1.0", "1e-37"); non-finite values give "null".
  static std::string real_to_text(double v);

private:
  // Mutable so that serialising (a const operation) can still report running out of memory.
  mutable bool failed_ = false;
  mutable std::string error_;
  void fail(std::string_view op, std::string_view what) const;
  bool present(const char *op, const json_value *node) const; // false, with the exception, for null
  bool can_hold(const char *op, const json_value *parent);
  json_value *add_new(const char *op, json_value *parent, json_kind k, std::string_view name,
                      std::string_view text);
};

} // namespace ondrel
