// The JSON tree: node memory, parsing through nlohmann's SAX interface, edits, look-ups and writing.
//
// Node memory. Every node is one block: the node, then (objects and arrays) its container links,
// then its own texts (string value, name). Blocks are cut from 2 MiB chunks aligned to their size,
// so a block finds its chunk by masking its address, and a chunk can be one huge page: a pedigree
// tree is hundreds of megabytes, and faulting that in 4 KiB pages costs more than parsing it. A chunk counts
// its live blocks and goes back to the system when the last one is released; the thread that cuts blocks from
// a chunk holds a large reservation on the count instead of counting each block, so taking a block costs a
// pointer bump and releasing one a single atomic decrement (batched per chunk when a whole tree goes). Texts
// too long for a block get their own allocation.
//
// Every walk over a tree (release, copy, write) follows the parent and sibling links instead of
// recursing, so the depth of a tree is limited by memory only. Parsing still refuses nesting deeper
// than max_parse_depth, so that no reader of a job tree has to cope with absurd depth.
#include "foundation/json_core.hpp"

#include <nlohmann/json.hpp>

#include <sys/mman.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace ondrel {

namespace {

// Must be a power of two, because chunk_of() and map_chunk() round addresses with the mask
// chunk_bytes - 1.
constexpr std::size_t chunk_bytes = std::size_t{1} << 21;
// The first block starts this far into a chunk, past the chunk_head. Keeping it a multiple of 8
// keeps each block aligned for json_value.
constexpr std::size_t chunk_head_bytes = 64;
// Applies to name and text separately, so the largest block is a string node with both at the
// limit: 48 + 2048 + 4 + 2048 = 4148 bytes, rounded to 4152. That bounds the tail left unused when
// a chunk is full.
constexpr std::size_t inline_text_max = 2048;                     // longer texts are allocated on their own
// The smallest block is 48 bytes, so a chunk holds fewer than 43,700 blocks. While the arena keeps
// this amount on the count, releases by other threads cannot bring it to zero and unmap a chunk
// still being cut.
constexpr std::int64_t owner_reservation = std::int64_t{1} << 40; // exceeds any block count per chunk
// Lengths are held in 32 bits, in len_ for a text and in the four-byte prefix of a name, so
// nothing longer can be recorded.
constexpr std::size_t max_text = std::numeric_limits<std::uint32_t>::max();
constexpr int max_parse_depth = 1000;

// Bits of a node's flags_. A set bit means that the name or text is a malloc block of its own, to
// be freed with the node. A clear bit means it lies inside the node's block and must not be passed
// to free().
constexpr std::uint8_t external_name = 1;
constexpr std::uint8_t external_text = 2;

// Sits at the start of each chunk. The count is what is left of the owner's reservation plus the
// blocks still in use, and the chunk is unmapped by whoever brings it to zero.
struct chunk_head {
  std::atomic<std::int64_t> live;
};

// Works for an address inside a chunk only, such as a block's start: 0x412340 gives the chunk at
// 0x400000. A malloc'd text must not be passed here.
chunk_head *chunk_of(const void *p) {
  return reinterpret_cast<chunk_head *>(reinterpret_cast<std::uintptr_t>(p) & ~(chunk_bytes - 1));
}

// A chunk aligned to its own size: map twice the size and give back what lies outside.
char *map_chunk() {
  void *p = mmap(nullptr, 2 * chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to the next chunk boundary. With the mapping at 0x300000, b is 0x400000 and e is
  // 0x600000, so 0x100000 bytes go back in front and 0x100000 behind. If the mapping is aligned
  // already, nothing goes back in front and a whole chunk's worth behind.
  const std::uintptr_t b = (a + chunk_bytes - 1) & ~(chunk_bytes - 1);
  if (b > a)
    munmap(p, b - a);
  const std::uintptr_t e = b + chunk_bytes;
  if (a + 2 * chunk_bytes > e)
    munmap(reinterpret_cast<void *>(e), a + 2 * chunk_bytes - e);
  madvise(reinterpret_cast<void *>(b), chunk_bytes, MADV_HUGEPAGE); // a hint; refusal is harmless
  return reinterpret_cast<char *>(b);
}

// Takes `blocks` off the count. fetch_sub returns the value before the subtraction, so equality
// means that the count is now zero, and just one caller can see that. The acquire-release order
// makes other threads' last writes to their blocks happen before the unmapping. The caller must
// not touch the chunk afterwards unless it still holds some of the count.
void release_chunk(chunk_head *c, std::int64_t blocks) {
  if (c->live.fetch_sub(blocks, std::memory_order_acq_rel) == blocks) {
    c->~chunk_head();
    munmap(c, chunk_bytes);
  }
}

// Cuts blocks for the calling thread.
struct node_arena {
  char *chunk = nullptr;
  char *cur = nullptr;
  char *end = nullptr;
  std::int64_t handed = 0; // blocks cut from the current chunk

  node_arena() = default;
  node_arena(const node_arena &) = delete;
  node_arena &operator=(const node_arena &) = delete;
  // Runs when the thread ends. Trees built by the thread stay valid, since their chunks live on
  // until the last block in them is released.
  ~node_arena() { retire(); }

  chunk_head *head() const { return reinterpret_cast<chunk_head *>(chunk); }

  void retire() {
    if (chunk == nullptr)
      return;
    // Returns the unused part of the reservation, which leaves the count at the blocks still in
    // use. With 100 handed out and 30 released, the count is 2^40 - 30; taking off 2^40 - 100
    // leaves 70. If all were released, this call unmaps the chunk.
    release_chunk(head(), owner_reservation - handed);
    chunk = cur = end = nullptr;
    handed = 0;
  }

  // Makes room for take(), either by reusing the current chunk or by mapping a new one. Returns
  // false when no memory can be mapped, and the current chunk is then left as it was.
  bool refill() {
    // Every block of the current chunk released already: cut from its start again.
    if (chunk != nullptr && head()->live.load(std::memory_order_acquire) == owner_reservation - handed) {
      // A relaxed store is enough: with no block outstanding no other thread has a reason to touch
      // this count, and the acquire load in the condition has ordered their last releases before
      // the reuse.
      head()->live.store(owner_reservation, std::memory_order_relaxed);
      handed = 0;
      // The memory now holds old node bytes instead of zeros, so whoever takes a block has to
      // construct everything in it, as make() does. `end` is unchanged because the chunk is the
      // same.
      cur = chunk + chunk_head_bytes;
      return true;
    }
    char *c = map_chunk();
    if (c == nullptr)
      return false;
    new (c) chunk_head{owner_reservation};
    // Retiring comes after the new chunk is mapped, so that a failed mapping does not cost the
    // arena its current chunk. The old chunk's remaining tail is given up.
    retire();
    chunk = c;
    cur = c + chunk_head_bytes;
    end = c + chunk_bytes;
    return true;
  }

  // `n` is a multiple of 8 and far below the chunk size.
  void *take(std::size_t n) {
    // A fresh arena has cur and end both null, so its room is 0 and the first call maps a chunk.
    // One refill is enough, because a block is far smaller than a chunk.
    if (static_cast<std::size_t>(end - cur) < n && !refill())
      return nullptr;
    void *p = cur;
    cur += n;
    ++handed;
    return p;
  }
};

// One arena per thread, so cutting a block needs no lock. A node may still be released by another
// thread, since releasing works through the chunk's atomic count and not through this arena.
thread_local node_arena local_arena;

// Releases blocks, one atomic operation per run of blocks from the same chunk.
struct release_batch {
  chunk_head *chunk = nullptr;
  std::int64_t blocks = 0;
  release_batch() = default;
  release_batch(const release_batch &) = delete;
  release_batch &operator=(const release_batch &) = delete;
  ~release_batch() { flush(); }
  void add(const void *block) {
    chunk_head *c = chunk_of(block);
    if (c != chunk) {
      flush();
      chunk = c;
    }
    ++blocks;
  }
  void flush() {
    if (chunk != nullptr)
      release_chunk(chunk, blocks);
    chunk = nullptr;
    blocks = 0;
  }
};

// Rounds a size up to a multiple of 8, so that the next block cut is aligned as well: 57 gives 64,
// and 56 stays 56.
constexpr std::size_t round8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

// Characters a JSON string must escape.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

std::size_t real_chars(char *buf, double v) { // buf holds at least 40 bytes
  // JSON has no notation for infinity or NaN, so they are written as null and come back from a
  // parse as a null node, not a real.
  if (!std::isfinite(v)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  // Without a precision, to_chars gives the shortest digits that read back as the same double, 24
  // characters at most. The bound of 38 leaves two bytes of the buffer for the ".0" below.
  const auto r = std::to_chars(buf, buf + 38, v);
  auto n = static_cast<std::size_t>(r.ptr - buf);
  // Keeps a real recognisable as one: 5.0 comes out as "5" and becomes "5.0", so parsing it again
  // gives a real and not an integer. A text with a point or an exponent, such as "1e+20", is left
  // alone.
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) {
    buf[n++] = '.';
    buf[n++] = '0';
  }
  return n;
}

// The longest result is "-9223372036854775808", 20 characters, so the conversion cannot run out of
// room.
std::size_t integer_chars(char *buf, std::int64_t v) { // buf holds at least 24 bytes
  return static_cast<std::size_t>(std::to_chars(buf, buf + 24, v).ptr - buf);
}

// "the string node "method"", for messages.
std::string describe(const json_value *n) {
  std::string s = "the ";
  s += json_kind_name(n->kind());
  s += " node";
  if (!n->name().empty()) {
    s += " \"";
    s += n->name();
    s += '"';
  }
  return s;
}

} // namespace

// Everything that touches the inside of a node.
struct json_detail {
  using links_t = json_value::container_links;
  // make() puts the links directly behind the node at offset 48, so a node's size must keep them
  // aligned to 8.
  static_assert(sizeof(json_value) == 48 && alignof(json_value) == 8, "a scalar node is 48 bytes");
  static_assert(sizeof(links_t) == 24 && alignof(links_t) == 8);

  static bool too_long(std::string_view name, std::string_view text) {
    return name.size() > max_text || text.size() > max_text;
  }

  // A new parentless node of kind `k` named `name`; `text` is the value of a string node. Null when
  // memory runs out (or a text exceeds 4 GiB, which callers test first).
  static json_value *make(node_arena &a, json_kind k, std::string_view name, std::string_view text) {
    if (too_long(name, text))
      return nullptr;
    const bool container = k == json_kind::object || k == json_kind::array;
    const bool text_inline = text.size() <= inline_text_max;
    const bool name_inline = name.size() <= inline_text_max;
    // The block is laid out as node, links, text, then name with its four-byte length. A string
    // node "id" holding "abc" has its text at 48 and its name at 51, ends at 57 and takes 64
    // bytes. Texts beyond the inline limit add nothing here.
    std::size_t size = sizeof(json_value) + (container ? sizeof(links_t) : 0);
    const std::size_t text_at = size;
    if (k == json_kind::string && text_inline)
      size += text.size();
    const std::size_t name_at = size;
    if (!name.empty() && name_inline)
      size += sizeof(std::uint32_t) + name.size();

    // The separate texts are allocated before the block, because a malloc'd text can be freed
    // again on failure while a block cut from the arena cannot be handed back to it.
    char *ext_text = nullptr;
    char *ext_name = nullptr;
    if (k == json_kind::string && !text_inline &&
        (ext_text = static_cast<char *>(std::malloc(text.size()))) == nullptr)
      return nullptr;
    if (!name.empty() && !name_inline &&
        (ext_name = static_cast<char *>(std::malloc(sizeof(std::uint32_t) + name.size()))) == nullptr) {
      std::free(ext_text);
      return nullptr;
    }
    char *block = static_cast<char *>(a.take(round8(size)));
    if (block == nullptr) {
      std::free(ext_text);
      std::free(ext_name);
      return nullptr;
    }
    auto *n = new (block) json_value();
    n->kind_ = k;
    // In a sibling list the first child's prev_ points to the last child, and a node without
    // siblings points to itself. The linking functions below rely on this to reach the end of a
    // list in one step.
    n->prev_ = n;
    if (container)
      new (block + sizeof(json_value)) links_t();
    if (k == json_kind::string) {
      char *t = ext_text != nullptr ? ext_text : block + text_at;
      if (!text.empty())
        std::memcpy(t, text.data(), text.size());
      n->v_.s = t;
      n->len_ = static_cast<std::uint32_t>(text.size());
      if (ext_text != nullptr)
        n->flags_ |= external_text;
    }
    if (!name.empty()) {
      char *t = ext_name != nullptr ? ext_name : block + name_at;
      const auto len = static_cast<std::uint32_t>(name.size());
      // The length is copied bytewise because an inline name follows the text directly and can
      // start at an odd address, where a plain 32-bit store would be misaligned.
      std::memcpy(t, &len, sizeof len);
      std::memcpy(t + sizeof len, name.data(), name.size());
      n->name_ = t;
      if (ext_name != nullptr)
        n->flags_ |= external_name;
    }
    return n;
  }

  // The stores write the value alone and leave kind_ as it is. The node must already have the
  // matching kind, from make() or make_scalar().
  static void store(json_value *n, bool v) { n->v_.l = v; }
  static void store(json_value *n, std::int64_t v) { n->v_.i = v; }
  static void store(json_value *n, double v) { n->v_.r = v; }

  // Frees what the node holds outside its block, ends the node and then counts the block as
  // released. Children are not looked at, so the caller has to deal with them first.
  static void release_one(json_value *n, release_batch &batch) {
    if ((n->flags_ & external_name) != 0)
      std::free(const_cast<char *>(n->name_));
    if ((n->flags_ & external_text) != 0)
      std::free(const_cast<char *>(n->v_.s));
    n->~json_value();
    batch.add(n);
  }

  // Releases a node and everything below it; the node must be unlinked from any parent.
  static void release_tree(json_value *root) {
    if (root == nullptr)
      return;
    release_batch batch;
    json_value *n = root;
    for (;;) {
      // Goes down to a leaf first, so children are released before their parent and the links
      // needed for the way back are still there.
      while (n->is_container() && n->v_.first != nullptr)
        n = n->v_.first;
      // Tested before the sibling link is read, so the walk ends at the root and does not run on
      // into nodes outside the tree.
      if (n == root) {
        release_one(n, batch);
        return;
      }
      // Both links are read before the release, since the node's memory may no longer be used
      // after it.
      json_value *next = n->next_;
      json_value *parent = n->parent_;
      release_one(n, batch);
      if (next != nullptr) {
        n = next;
      } else {
        parent->v_.first = nullptr; // every child gone: the parent is a leaf now
        n = parent;
      }
    }
  }

  // Empties a container and leaves the node itself in place. Has to run while kind_ still says
  // object or array, because for a scalar it does nothing.
  static void release_children(json_value *n) {
    if (!n->is_container())
      return;
    json_value *c = n->v_.first;
    // Clears the list, the count and the cached position before the children go, so that the node
    // is a valid empty container by itself.
    n->v_.first = nullptr;
    *n->links() = links_t();
    while (c != nullptr) {
      json_value *next = c->next_;
      c->parent_ = nullptr;
      release_tree(c);
      c = next;
    }
  }

  // Appends in constant time: the last child is found through the first one's prev_. The child
  // must be unlinked. The cached position stays valid, since appending shifts no earlier child.
  static void link_last(json_value *parent, json_value *child) {
    child->parent_ = parent;
    child->next_ = nullptr;
    json_value *first = parent->v_.first;
    if (first == nullptr) {
      parent->v_.first = child;
      child->prev_ = child;
    } else {
      json_value *last = first->prev_;
      last->next_ = child;
      child->prev_ = last;
      first->prev_ = child;
    }
    ++parent->links()->count;
  }

  // The sibling must have a parent, which insert_after() checks.
  static void link_after(json_value *sibling, json_value *node) {
    json_value *parent = sibling->parent_;
    node->parent_ = parent;
    node->prev_ = sibling;
    node->next_ = sibling->next_;
    if (sibling->next_ != nullptr)
      sibling->next_->prev_ = node;
    else
      parent->v_.first->prev_ = node; // the new last child
    sibling->next_ = node;
    links_t *l = parent->links();
    ++l->count;
    // The cache does not tell cheaply whether its node comes before or after the sibling, so it is
    // dropped unless it is the sibling itself, whose position is unchanged.
    if (l->cached != sibling)
      l->cached = nullptr; // positions after the sibling moved
  }

  // Takes a node out of its parent's list and leaves it as a parentless node with its children
  // intact. Does nothing for a node without a parent.
  static void unlink(json_value *node) {
    json_value *parent = node->parent_;
    if (parent == nullptr)
      return;
    links_t *l = parent->links();
    // When the cached node itself goes, a neighbour keeps the cache useful for loops that remove
    // by position. With position 4 cached and removed, the old fifth child becomes the fourth; if
    // 4 was the last, the cache moves to the third.
    if (l->cached == node) {
      if (node->next_ != nullptr) {
        l->cached = node->next_; // takes over the position
      } else if (parent->v_.first != node) {
        l->cached = node->prev_;
        --l->cached_index;
      } else {
        l->cached = nullptr;
      }
    } else {
      l->cached = nullptr;
    }
    // Read before the list changes: if the first child goes, its successor has to take over the
    // pointer to the last child. With two children, the one left ends up pointing to itself.
    json_value *last = parent->v_.first->prev_;
    if (parent->v_.first == node) {
      parent->v_.first = node->next_;
      if (node->next_ != nullptr)
        node->next_->prev_ = last;
    } else {
      node->prev_->next_ = node->next_;
      if (node->next_ != nullptr)
        node->next_->prev_ = node->prev_;
      else
        parent->v_.first->prev_ = node->prev_;
    }
    --l->count;
    node->parent_ = nullptr;
    node->next_ = nullptr;
    node->prev_ = node;
  }

  // `node` (unlinked) takes the place of `old`, which ends unlinked.
  static void splice(json_value *old, json_value *node) {
    json_value *parent = old->parent_;
    if (parent == nullptr)
      return;
    node->parent_ = parent;
    node->next_ = old->next_;
    if (parent->v_.first == old) {
      // The first child carries the pointer to the last one. An only child points to itself, so
      // its replacement must point to itself too and not to the old node.
      node->prev_ = old->prev_ == old ? node : old->prev_;
      parent->v_.first = node;
    } else {
      node->prev_ = old->prev_;
      old->prev_->next_ = node;
    }
    if (old->next_ != nullptr)
      old->next_->prev_ = node;
    else
      parent->v_.first->prev_ = node;
    links_t *l = parent->links();
    if (l->cached == old)
      l->cached = node;
    old->parent_ = nullptr;
    old->next_ = nullptr;
    old->prev_ = old;
  }

  // True when `n` is `top` or lies below it.
  static bool within(const json_value *n, const json_value *top) {
    for (; n != nullptr; n = n->parent_)
      if (n == top)
        return true;
    return false;
  }

  static json_value *copy_one(node_arena &a, const json_value *s) {
    json_value *n = make(a, s->kind_, s->name(), s->kind_ == json_kind::string ? s->string_value() : "");
    // Only plain scalar values are copied as they stand. For containers and strings the union
    // holds a pointer into the source, which the copy must not share: children are copied one by
    // one by copy_tree(), and make() has already copied the text.
    if (n != nullptr && !s->is_container() && s->kind_ != json_kind::string)
      n->v_ = s->v_;
    return n;
  }

  // Walks the source in document order with `d` as the copy of `s`, moving both up together. The
  // siblings of `src` are not copied, and the copy has no parent. When memory runs out, the part
  // built so far is released and null returned.
  static json_value *copy_tree(node_arena &a, const json_value *src) {
    json_value *top = copy_one(a, src);
    if (top == nullptr)
      return nullptr;
    const json_value *s = src;
    json_value *d = top;
    for (;;) {
      json_value *attach_to;
      if (s->is_container() && s->v_.first != nullptr) {
        s = s->v_.first;
        attach_to = d;
      } else {
        while (s != src && s->next_ == nullptr) {
          s = s->parent_;
          d = d->parent_;
        }
        if (s == src)
          return top;
        s = s->next_;
        // At this point `d` is the copy of the sibling just finished, so the new node belongs
        // under the same parent.
        attach_to = d->parent_;
      }
      json_value *c = copy_one(a, s);
      if (c == nullptr) {
        release_tree(top);
        return nullptr;
      }
      link_last(attach_to, c);
      d = c;
    }
  }

  // Replaces a string node's value, or turns a scalar into a string.
  static bool set_text(json_value *n, std::string_view v) {
    // Reuses the space in the block when the new text fits the current length. The length shrinks
    // with it: after 10 characters are replaced by 4, a text of 6 is given its own allocation
    // although the block once held 10. memmove is used since `v` may be a view of this very text.
    if (n->kind_ == json_kind::string && (n->flags_ & external_text) == 0 && v.size() <= n->len_) {
      if (!v.empty())
        std::memmove(const_cast<char *>(n->v_.s), v.data(), v.size());
      n->len_ = static_cast<std::uint32_t>(v.size());
      return true;
    }
    char *t = nullptr;
    if (!v.empty() && (t = static_cast<char *>(std::malloc(v.size()))) == nullptr)
      return false;
    if (!v.empty())
      std::memcpy(t, v.data(), v.size());
    // The old text is dropped after the new one is allocated and copied, so a failure leaves the
    // node as it was, and `v` may point into the old text.
    drop_text(n);
    n->kind_ = json_kind::string;
    n->v_.s = t;
    n->len_ = static_cast<std::uint32_t>(v.size());
    n->flags_ |= external_text;
    return true;
  }

  // Has to run before the value is overwritten, because the pointer to free is held in it. An
  // inline text needs no freeing; its bytes stay with the block.
  static void drop_text(json_value *n) {
    if ((n->flags_ & external_text) != 0)
      std::free(const_cast<char *>(n->v_.s));
    n->flags_ &= static_cast<std::uint8_t>(~external_text);
    n->len_ = 0;
  }

  // Sets or clears a name, with the new name's length already checked by the caller. Returns false
  // when memory runs out, with the old name kept.
  static bool set_name(json_value *n, std::string_view name) {
    const std::string_view old = n->name();
    if (name.empty()) {
      if ((n->flags_ & external_name) != 0)
        std::free(const_cast<char *>(n->name_));
      n->flags_ &= static_cast<std::uint8_t>(~external_name);
      n->name_ = nullptr;
      return true;
    }
    const auto len = static_cast<std::uint32_t>(name.size());
    // A shorter or equal name overwrites an inline one in place, and memmove allows `name` to be a
    // part of the old name. An external name is replaced by a new allocation.
    if (n->name_ != nullptr && (n->flags_ & external_name) == 0 && name.size() <= old.size()) {
      char *t = const_cast<char *>(n->name_);
      std::memmove(t + sizeof len, name.data(), name.size());
      std::memcpy(t, &len, sizeof len);
      return true;
    }
    auto *t = static_cast<char *>(std::malloc(sizeof len + name.size()));
    if (t == nullptr)
      return false;
    std::memcpy(t, &len, sizeof len);
    std::memcpy(t + sizeof len, name.data(), name.size());
    // Freed last, as `name` may be a view of the old name.
    if ((n->flags_ & external_name) != 0)
      std::free(const_cast<char *>(n->name_));
    n->name_ = t;
    n->flags_ |= external_name;
    return true;
  }

  // Makes `n` a scalar of kind `k` (children released, name kept); the caller stores the value.
  static void make_scalar(json_value *n, json_kind k) {
    // The order matters: releasing children depends on the old kind, and dropping the text needs
    // the old pointer, which zeroing the value would lose.
    release_children(n);
    drop_text(n);
    n->kind_ = k;
    n->v_.i = 0;
  }

  // Positions count from 1. The walk starts at the first child, the last or the cached one,
  // whichever is nearest: among 100 children with position 55 cached, child 60 is 5 steps away
  // instead of 59 or 40. A loop over rising positions thus takes one step per call. The cache is
  // updated even though the node is const.
  static json_value *child(const json_value *p, std::int64_t index) {
    links_t *l = p->links();
    if (index < 1 || index > l->count)
      return nullptr;
    const std::int64_t from_first = index - 1;
    const std::int64_t from_last = l->count - index;
    json_value *n = from_first <= from_last ? p->v_.first : p->v_.first->prev_;
    std::int64_t at = from_first <= from_last ? 1 : l->count;
    if (l->cached != nullptr) {
      const std::int64_t d = index > l->cached_index ? index - l->cached_index : l->cached_index - index;
      if (d < (from_first <= from_last ? from_first : from_last)) {
        n = l->cached;
        at = l->cached_index;
      }
    }
    for (; at < index; ++at)
      n = n->next_;
    for (; at > index; --at)
      n = n->prev_;
    l->cached = n;
    l->cached_index = index;
    return n;
  }

  // Copies stretches without special characters in one append each, with `run` marking where the
  // current stretch starts. Bytes from 0x80 up are passed through unchanged, so UTF-8 text stays
  // as it is.
  static void put_string(std::string &out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!needs_escape(c))
        continue;
      out.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, 6);
      }
      }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
  }

  // A scalar, or an empty object or array.
  static void put_leaf(std::string &out, const json_value *n) {
    char buf[40];
    switch (n->kind_) {
    case json_kind::object:
      out += "{}";
      break;
    case json_kind::array:
      out += "[]";
      break;
    case json_kind::logical:
      out += n->v_.l ? "true" : "false";
      break;
    case json_kind::integer:
      out.append(buf, integer_chars(buf, n->v_.i));
      break;
    case json_kind::real:
      out.append(buf, real_chars(buf, n->v_.r));
      break;
    case json_kind::string:
      put_string(out, n->string_value());
      break;
    case json_kind::none:
    case json_kind::null:
      out += "null";
      break;
    }
  }

  // Writes the tree in document order without recursion. `depth` counts the open containers and
  // sets the indentation. A negative indent counts as 0, which still gives line breaks; `compact`
  // leaves them out.
  static void write(std::string &out, const json_value *root, const json_print_options &opts) {
    const bool compact = opts.compact;
    const std::size_t indent = opts.indent > 0 ? static_cast<std::size_t>(opts.indent) : 0;
    std::size_t depth = 0;
    auto new_line = [&] {
      if (compact)
        return;
      out += '\n';
      out.append(depth * indent, ' ');
    };
    const json_value *n = root;
    for (;;) {
      // Names are written for members of objects only. The root's own name is left out, also when
      // the root is a node inside a larger tree.
      if (n != root && n->parent_->kind_ == json_kind::object) {
        put_string(out, n->name());
        out += compact ? ":" : ": ";
      }
      if (n->is_container() && n->v_.first != nullptr) {
        out += n->is_object() ? '{' : '[';
        ++depth;
        new_line();
        n = n->v_.first;
        continue;
      }
      put_leaf(out, n);
      // Closes each container whose last child was just written. The depth drops before the line
      // break, so the closing bracket lines up with the line that opened it. The test against the
      // root keeps the walk from climbing out of the part being written.
      while (n != root && n->next_ == nullptr) {
        n = n->parent_;
        --depth;
        new_line();
        out += n->is_object() ? '}' : ']';
      }
      if (n == root)
        return;
      out += ',';
      new_line();
      n = n->next_;
    }
  }
};

// --- parsing

namespace {

// Builds the tree from nlohmann's SAX events: each value becomes a node appended to the innermost
// open container, named by the key before it (object members), by nothing (array elements) or by
// the root name (the root).
class tree_builder {
public:
  using json = nlohmann::json;

  tree_builder(node_arena &a, std::string_view root_name) : arena_(a), root_name_(root_name) {}
  tree_builder(const tree_builder &) = delete;
  tree_builder &operator=(const tree_builder &) = delete;
  // Releases a tree that was not taken, so a syntax error or an exception halfway through parsing
  // leaves no nodes behind.
  ~tree_builder() { json_detail::release_tree(root_); }

  // Hands the tree to the caller, who then has to release it. Clearing root_ keeps the destructor
  // from doing so.
  json_value *take_root() {
    json_value *r = root_;
    root_ = nullptr;
    return r;
  }
  const std::string &error() const { return error_; }

  bool null() { return add(json_kind::null) != nullptr; }
  bool boolean(bool v) { return set(add(json_kind::logical), v); }
  bool number_integer(json::number_integer_t v) { return integer(v); }
  // The parser reports integers without a minus sign here and negative ones through
  // number_integer(). 9223372036854775807 stays an integer, while 9223372036854775808 becomes a
  // real.
  bool number_unsigned(json::number_unsigned_t v) {
    // Beyond the signed 64-bit range an integer is kept as a real.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return real(static_cast<double>(v));
    return integer(static_cast<std::int64_t>(v));
  }
  bool number_float(json::number_float_t v, const std::string &) { return real(v); }
  bool string(std::string &v) { return add(json_kind::string, v) != nullptr; }
  bool binary(json::binary_t &) { return false; } // not produced by JSON text
  bool start_object(std::size_t) { return open(json_kind::object); }
  bool start_array(std::size_t) { return open(json_kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &k) {
    // Copied because the parser owns the string it passes and may reuse it. The value that follows
    // takes the name in add() before another key can arrive.
    key_.assign(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) {
    // nlohmann's messages start with a tag such as "[json.exception.parse_error.101] ".
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    error_.assign(what);
    // Numbers 101 to 199 are the parser's syntax errors, whose text already gives line and column.
    // Others, such as a number too large for a double, would not tell where they occurred.
    if (ex.id < 101 || ex.id > 199) // only syntax errors name their place themselves
      error_ += " at byte " + std::to_string(position);
    return false;
  }

private:
  // Makes a node and hangs it below the open container, or makes it the root when none is open.
  // Returns null with error_ set on failure; the callers turn that into false, which stops the
  // parser.
  json_value *add(json_kind k, std::string_view text = {}) {
    std::string_view name;
    if (cur_ == nullptr)
      name = root_name_;
    else if (cur_->kind() == json_kind::object)
      name = key_;
    // make() returns null both for an overlong text and for lack of memory, so the length is
    // tested first to give the right message.
    if (json_detail::too_long(name, text)) {
      error_ = "a text longer than 4 GiB";
      return nullptr;
    }
    json_value *n = json_detail::make(arena_, k, name, text);
    if (n == nullptr) {
      error_ = "out of memory while building the tree";
      return nullptr;
    }
    if (cur_ != nullptr)
      json_detail::link_last(cur_, n);
    else
      root_ = n;
    return n;
  }
  template <class T> static bool set(json_value *n, T v) {
    if (n == nullptr)
      return false;
    json_detail::store(n, v);
    return true;
  }
  bool integer(std::int64_t v) { return set(add(json_kind::integer), v); }
  bool real(double v) { return set(add(json_kind::real), v); }
  bool open(json_kind k) {
    // The root container is level 1, so the container at level 1001 is refused before a node is
    // made for it. The count is not taken back on failure, as parsing ends there.
    if (++depth_ > max_parse_depth) {
      error_ = "JSON nested deeper than " + std::to_string(max_parse_depth) + " levels";
      return false;
    }
    json_value *n = add(k);
    if (n == nullptr)
      return false;
    cur_ = n;
    return true;
  }
  bool close() {
    --depth_;
    // Leaving the root container gives null again, the same state as before the first value.
    cur_ = cur_->parent();
    return true;
  }

  node_arena &arena_;
  std::string_view root_name_;
  json_value *root_ = nullptr;
  json_value *cur_ = nullptr; // innermost open container
  std::string key_;
  std::string error_;
  int depth_ = 0;
};

} // namespace

// --- json_value

std::string_view json_kind_name(json_kind k) {
  switch (k) {
  case json_kind::none:
    return "none";
  case json_kind::null:
    return "null";
  case json_kind::object:
    return "object";
  case json_kind::array:
    return "array";
  case json_kind::logical:
    return "logical";
  case json_kind::integer:
    return "integer";
  case json_kind::real:
    return "real";
  case json_kind::string:
    return "string";
  }
  return "none";
}

// Scalars are turned away here because they have no container links for json_detail::child() to
// read.
json_value *json_value::child(std::int64_t index) const {
  return is_container() ? json_detail::child(this, index) : nullptr;
}

// A linear search that compares names exactly. When a name occurs more than once, the first member
// with it is returned.
json_value *json_value::member(std::string_view name) const {
  for (json_value *c = first_child(); c != nullptr; c = c->next_)
    if (c->name() == name)
      return c;
  return nullptr;
}

void json_deleter::operator()(json_value *v) const {
  if (v == nullptr)
    return;
  // Unlinking first keeps a parent from pointing to released memory, and release_tree() requires
  // it. A node still inside a tree can therefore be destroyed directly.
  json_detail::unlink(v);
  json_detail::release_tree(v);
}

// --- json_core: exception

void json_core::throw_exception(std::string_view message) {
  if (failed_)
    return;
  failed_ = true;
  try {
    error_.assign(message);
  } catch (...) {
    error_ = "out of memory";
  }
}

bool json_core::present(const char *op, const json_value *node) const {
  if (node == nullptr)
    fail(op, "the node is null");
  return node != nullptr;
}

// Same rule as throw_exception(), with the operation's name put in front. It is const so that
// reading functions can record an error too.
void json_core::fail(std::string_view op, std::string_view what) const {
  if (failed_)
    return;
  failed_ = true;
  try {
    error_.assign(op);
    error_ += ": ";
    error_ += what;
  } catch (...) {
    error_ = "out of memory";
  }
}

// --- parsing

json_value *json_core::parse(std::string_view text, std::string_view root_name) {
  // Returns the tree, owned by the caller, or null with the error recorded. Exceptions end here:
  // the builder is destroyed while one passes through, which releases the partial tree before the
  // message is stored.
  try {
    tree_builder b(local_arena, root_name);
    // A default string_view has a null pointer. It is read as an empty text, which then fails as a
    // syntax error.
    const char *first = text.data() != nullptr ? text.data() : "";
    if (nlohmann::json::sax_parse(first, first + text.size(), &b))
      return b.take_root();
    throw_exception(b.error().empty() ? std::string_view("the JSON text could not be read") : b.error());
  } catch (const std::bad_alloc &) {
    throw_exception("out of memory while reading JSON text");
  } catch (const std::exception &e) {
    throw_exception(e.what());
  }
  return nullptr;
}

// --- creation

namespace {
// The new node has no parent and belongs to the caller until it is added to a tree. On failure the
// error is recorded under `op` and null returned.
json_value *create_node(json_core &core, const char *op, json_kind k, std::string_view name,
                        std::string_view text = {}) {
  json_value *n = json_detail::make(local_arena, k, name, text);
  if (n == nullptr)
    core.throw_exception(std::string(op) + (json_detail::too_long(name, text) ? ": a text longer than 4 GiB"
                                                                              : ": out of memory"));
  return n;
}
template <class T>
constexpr json_kind kind_of = std::is_same_v<T, bool>           ? json_kind::logical
                              : std::is_same_v<T, std::int64_t> ? json_kind::integer
                                                                : json_kind::real;

// Stores a scalar value in a node just made (null when making it failed).
template <class T> json_value *with_value(json_value *n, T v) {
  if (n != nullptr)
    json_detail::store(n, v);
  return n;
}

// Turns a node into a scalar holding `v`.
template <class T> void assign(json_value *n, T v) {
  // Changing the kind first also clears the value, so store() writes into a zeroed union.
  json_detail::make_scalar(n, kind_of<T>);
  json_detail::store(n, v);
}
} // namespace

json_value *json_core::create_object(std::string_view name) {
  return create_node(*this, "create_object", json_kind::object, name);
}
json_value *json_core::create_array(std::string_view name) {
  return create_node(*this, "create_array", json_kind::array, name);
}
json_value *json_core::create_null(std::string_view name) {
  return create_node(*this, "create_null", json_kind::null, name);
}
json_value *json_core::create_logical(bool v, std::string_view name) {
  return with_value(create_node(*this, "create_logical", json_kind::logical, name), v);
}
json_value *json_core::create_integer(std::int64_t v, std::string_view name) {
  return with_value(create_node(*this, "create_integer", json_kind::integer, name), v);
}
json_value *json_core::create_real(double v, std::string_view name) {
  return with_value(create_node(*this, "create_real", json_kind::real, name), v);
}
json_value *json_core::create_string(std::string_view v, std::string_view name) {
  return create_node(*this, "create_string", json_kind::string, name, v);
}

// --- building

bool json_core::can_hold(const char *op, const json_value *parent) {
  if (parent == nullptr) {
    fail(op, "the parent node is null");
    return false;
  }
  if (!parent->is_container()) {
    fail(op, "cannot add to " + describe(parent) + ", only to an object or an array");
    return false;
  }
  return true;
}

void json_core::add(json_value *parent, json_value *child) {
  if (!can_hold("add", parent))
    return;
  if (child == nullptr)
    return fail("add", "the node to add is null");
  if (child->parent() != nullptr)
    return fail("add", describe(child) + " already has a parent");
  // The child has no parent at this point, so this catches the parent itself or the root of the
  // tree it is in. Linking it would close a ring, and the walks over the tree would not end.
  if (json_detail::within(parent, child))
    return fail("add", "a node cannot be added below itself");
  json_detail::link_last(parent, child);
}

// The parent is checked before the node is created, so a refused call has nothing to release.
json_value *json_core::add_new(const char *op, json_value *parent, json_kind k, std::string_view name,
                               std::string_view text) {
  if (!can_hold(op, parent))
    return nullptr;
  json_value *n = create_node(*this, op, k, name, text);
  if (n != nullptr)
    json_detail::link_last(parent, n);
  return n;
}

json_value *json_core::add_object(json_value *parent, std::string_view name) {
  return add_new("add_object", parent, json_kind::object, name, {});
}
json_value *json_core::add_array(json_value *parent, std::string_view name) {
  return add_new("add_array", parent, json_kind::array, name, {});
}
json_value *json_core::add_null(json_value *parent, std::string_view name) {
  return add_new("add_null", parent, json_kind::null, name, {});
}
json_value *json_core::add(json_value *parent, std::string_view name, bool v) {
  return with_value(add_new("add", parent, json_kind::logical, name, {}), v);
}
json_value *json_core::add(json_value *parent, std::string_view name, std::int64_t v) {
  return with_value(add_new("add", parent, json_kind::integer, name, {}), v);
}
json_value *json_core::add(json_value *parent, std::string_view name, double v) {
  return with_value(add_new("add", parent, json_kind::real, name, {}), v);
}
json_value *json_core::add(json_value *parent, std::string_view name, std::string_view v) {
  return add_new("add", parent, json_kind::string, name, v);
}

// A refused call changes neither tree, and `node` still belongs to the caller. Both the sibling
// and the node's lack of a parent are checked because link_after() relies on them.
void json_core::insert_after(json_value *sibling, json_value *node) {
  if (sibling == nullptr)
    return fail("insert_after", "the sibling node is null");
  if (sibling->parent() == nullptr)
    return fail("insert_after", describe(sibling) + " has no parent");
  if (node == nullptr)
    return fail("insert_after", "the node to insert is null");
  if (node->parent() != nullptr)
    return fail("insert_after", describe(node) + " already has a parent");
  if (json_detail::within(sibling, node))
    return fail("insert_after", "a node cannot be inserted below itself");
  json_detail::link_after(sibling, node);
}

void json_core::rename(json_value *node, std::string_view name) {
  if (!present("rename", node))
    return;
  // Tested here because set_name() cuts the length to 32 bits without a check of its own.
  if (name.size() > max_text)
    return fail("rename", "a name longer than 4 GiB");
  if (!json_detail::set_name(node, name))
    fail("rename", "out of memory");
}

void json_core::set_null(json_value *node) {
  if (present("set_null", node))
    json_detail::make_scalar(node, json_kind::null);
}
void json_core::set(json_value *node, bool v) {
  if (present("set", node))
    assign(node, v);
}
void json_core::set(json_value *node, std::int64_t v) {
  if (present("set", node))
    assign(node, v);
}
void json_core::set(json_value *node, double v) {
  if (present("set", node))
    assign(node, v);
}
void json_core::set(json_value *node, std::string_view v) {
  if (!present("set", node))
    return;
  if (v.size() > max_text)
    return fail("set", "a text longer than 4 GiB");
  // Children are released while the node is still a container; set_text() only deals with the
  // node's own value.
  json_detail::release_children(node);
  if (!json_detail::set_text(node, v))
    fail("set", "out of memory");
}

// With destroy_old false the old node ends up parentless and belongs to the caller. If it had no
// parent to begin with, the new node is not linked anywhere and remains the caller's.
void json_core::replace(json_value *old, json_value *node, bool destroy_old) {
  if (old == nullptr)
    return fail("replace", "the node to replace is null");
  if (node == nullptr)
    return fail("replace", "the replacing node is null");
  if (node->parent() != nullptr)
    return fail("replace", describe(node) + " already has a parent");
  if (json_detail::within(old, node))
    return fail("replace", "a node cannot replace a node below itself");
  json_detail::splice(old, node);
  if (destroy_old)
    json_detail::release_tree(old);
}

void json_core::detach(json_value *node) {
  if (!present("detach", node))
    return;
  json_detail::unlink(node);
}

// A null node is accepted without an error, unlike in the other editing functions.
void json_core::destroy(json_value *node) {
  json_deleter()(node);
}

json_value *json_core::clone(const json_value *node) {
  if (!present("clone", node))
    return nullptr;
  json_value *c = json_detail::copy_tree(local_arena, node);
  if (c == nullptr)
    fail("clone", "out of memory");
  return c;
}

// The node may sit in another tree, in the same parent or in none, and it becomes the last child
// of the new parent. The checks come before the unlinking, so a refused move leaves it where it
// was.
void json_core::move(json_value *node, json_value *new_parent, std::optional<std::string_view> new_name) {
  if (node == nullptr)
    return fail("move", "the node to move is null");
  if (!can_hold("move", new_parent))
    return;
  if (json_detail::within(new_parent, node))
    return fail("move", "a node cannot be moved below itself");
  if (new_name && new_name->size() > max_text)
    return fail("move", "a name longer than 4 GiB");
  json_detail::unlink(node);
  // If the new name cannot be stored, the error is recorded but the move goes on under the old
  // name, so the node is not left without a parent.
  if (new_name && !json_detail::set_name(node, *new_name))
    fail("move", "out of memory");
  json_detail::link_last(new_parent, node);
}

// --- look-up by path

json_value *json_core::get(const json_value *node, std::string_view path, bool *found) {
  if (found != nullptr)
    *found = false;
  if (node == nullptr) {
    fail("get", "the node is null");
    return nullptr;
  }
  auto malformed = [&] {
    fail("get", "malformed path \"" + std::string(path) + '"');
    return nullptr;
  };
  const json_value *cur = node;
  std::size_t at = 0;
  while (!path.empty()) { // one member name and its positions per turn
    // For "samples(2).name" the first turn has the segment "samples(2)", with the name up to index
    // 7 and the position between there and the bracket at 9. The second turn has "name". A name
    // that contains a dot or an opening bracket cannot be reached this way.
    const std::size_t dot = path.find('.', at);
    const std::string_view seg = path.substr(at, dot == std::string_view::npos ? path.npos : dot - at);
    std::size_t i = seg.find_first_of("([");
    const std::string_view name = seg.substr(0, i);
    // Catches "a..b" and a trailing dot. A segment that is just a position, such as "(3)", is
    // allowed and applies to the current node.
    if (name.empty() && i == std::string_view::npos)
      return malformed();
    // Once something is missing, `cur` stays null and the rest of the path is only checked for
    // form, so a malformed path is reported whatever the tree holds.
    if (!name.empty() && cur != nullptr)
      cur = cur->member(name);
    // Takes one position per turn, so "(2)[3]" means the third child of the second. Positions also
    // work on objects, in the order of their members.
    while (i != std::string_view::npos && i < seg.size()) {
      const char close = seg[i] == '(' ? ')' : ']';
      const std::size_t e = seg.find(close, i + 1);
      if (e == std::string_view::npos || e == i + 1)
        return malformed();
      std::int64_t pos = 0;
      const auto r = std::from_chars(seg.data() + i + 1, seg.data() + e, pos);
      // The whole text between the brackets must be a number that fits in 64 bits. A minus sign
      // makes the path malformed, while 0 is well formed and finds nothing, since positions start
      // at 1.
      if (r.ec != std::errc() || r.ptr != seg.data() + e || seg[i + 1] == '-')
        return malformed();
      if (cur != nullptr)
        cur = cur->child(pos);
      i = e + 1;
      if (i < seg.size() && seg[i] != '(' && seg[i] != '[')
        return malformed();
    }
    if (dot == std::string_view::npos)
      break;
    at = dot + 1;
  }
  if (cur != nullptr && found != nullptr)
    *found = true;
  return const_cast<json_value *>(cur);
}

// --- typed reads

bool json_core::get_integer(const json_value *node, std::int64_t &out) {
  if (!present("get_integer", node))
    return false;
  if (node->kind() == json_kind::integer) {
    out = node->integer_value();
    return true;
  }
  if (node->kind() == json_kind::real) {
    const double r = node->real_value();
    // Accepts a real that is a whole number, so 5.0 reads as 5 and 2.5 is refused. The upper bound
    // is strict because 2^63 itself does not fit, whereas -2^63 does. `out` is left alone on
    // failure.
    if (std::isfinite(r) && r == std::trunc(r) && r >= -0x1p63 && r < 0x1p63) {
      out = static_cast<std::int64_t>(r);
      return true;
    }
    fail("get_integer",
         describe(node) + " holds " + real_to_text(r) + ", which is not a 64-bit whole number");
    return false;
  }
  fail("get_integer", describe(node) + " holds no integer");
  return false;
}

bool json_core::get_real(const json_value *node, double &out) {
  if (!present("get_real", node))
    return false;
  if (node->kind() == json_kind::real) {
    out = node->real_value();
    return true;
  }
  if (node->kind() == json_kind::integer) {
    // Integers beyond 2^53 in size may be rounded to the nearest double: 9007199254740993 reads as
    // 9007199254740992.
    out = static_cast<double>(node->integer_value());
    return true;
  }
  fail("get_real", describe(node) + " holds no number");
  return false;
}

bool json_core::get_logical(const json_value *node, bool &out) {
  if (!present("get_logical", node))
    return false;
  if (node->kind() != json_kind::logical) {
    fail("get_logical", describe(node) + " holds no logical");
    return false;
  }
  out = node->logical_value();
  return true;
}

bool json_core::get_string(const json_value *node, std::string &out) {
  if (!present("get_string", node))
    return false;
  if (node->kind() != json_kind::string) {
    fail("get_string", describe(node) + " holds no string");
    return false;
  }
  try {
    out.assign(node->string_value());
  } catch (const std::bad_alloc &) {
    fail("get_string", "out of memory");
    return false;
  }
  return true;
}

// Gives a scalar as plain text: strings without quotes or escapes, numbers as the writer prints
// them. Objects and arrays are an error.
bool json_core::get_text(const json_value *node, std::string &out) {
  if (!present("get_text", node))
    return false;
  // Declared outside the switch because the view `t` may point into it until the text is assigned.
  char buf[40];
  std::string_view t;
  switch (node->kind()) {
  case json_kind::string:
    t = node->string_value();
    break;
  case json_kind::integer:
    t = {buf, integer_chars(buf, node->integer_value())};
    break;
  case json_kind::real:
    t = {buf, real_chars(buf, node->real_value())};
    break;
  case json_kind::logical:
    t = node->logical_value() ? "true" : "false";
    break;
  case json_kind::null:
    t = "null";
    break;
  default:
    fail("get_text", describe(node) + " holds no scalar value");
    return false;
  }
  try {
    out.assign(t);
  } catch (const std::bad_alloc &) {
    fail("get_text", "out of memory");
    return false;
  }
  return true;
}

// --- writing

std::string json_core::serialize(const json_value *node, const json_print_options &opts) const {
  std::string out;
  serialize(node, out, opts);
  return out;
}

void json_core::serialize(const json_value *node, std::string &out, const json_print_options &opts) const {
  // Cleared before the check, so a null node leaves an empty text and not the previous contents.
  out.clear();
  if (node == nullptr)
    return fail("serialize", "the node is null");
  try {
    json_detail::write(out, node, opts);
  } catch (const std::bad_alloc &) {
    // A partly written document is not handed out, and its memory goes back before the error
    // message needs some.
    out.clear();
    out.shrink_to_fit();
    fail("serialize", "out of memory");
  }
}

std::string json_core::real_to_text(double v) {
  char buf[40];
  return std::string(buf, real_chars(buf, v));
}

} // namespace ondrel
