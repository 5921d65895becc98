#include "module/document.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kelvane {

namespace {

// Shorter lists never share: their index would cost more than the few repeats they hold.
constexpr py::ssize_t kShortestShared = 2048;
// The list's first values decide whether it shares, and over which window of keys.
constexpr py::ssize_t kProbeValues = 512;
// The window spans this many times the keys the first values spread over (a slow process
// wanders beyond its first hours), within these bounds; values outside it are made one by one.
constexpr std::int64_t kWindowPerSpread = 4;
constexpr std::int64_t kNarrowestWindow = 4096;
constexpr std::int64_t kWidestWindow = std::int64_t{1} << 20;
// Sharing pays once the values repeat: the list must be this many times longer than the spread
// of its first values.
constexpr std::int64_t kValuesPerSpread = 2;
// |1000 v| below this fits a key with room to spare; NaN and infinities fail the test.
constexpr double kLargestKey = 1e15;

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

[[noreturn]] void out_of_memory() { throw py::error_already_set(); }

// Makes the floats of one run of values. Through the interpreter's internals a float is made as
// the float type makes one its free list cannot serve (a document empties that list, a hundred
// floats, at once), without PyObject_Init, whose out-of-line calls cost more than the rest of
// the float: all it adds here is telling tracemalloc where the object was made, which it noted
// when the memory was taken, and, from 3.13, telling a reference tracer, done here as the
// interpreter does it. The count is stored, not set: Py_SET_REFCNT would read the fresh
// memory's old bytes to see whether the object is immortal.
class FloatMaker {
 public:
  FloatMaker() {
#if KELVANE_CPYTHON_INTERNALS && PY_VERSION_HEX >= 0x030D0000
    tracer_ = PyRefTracer_GetTracer(&tracer_data_);
#endif
  }

  PyObject* operator()(double v) const {
#if KELVANE_CPYTHON_INTERNALS
    auto* item = static_cast<PyObject*>(PyObject_Malloc(sizeof(PyFloatObject)));
    if (item == nullptr) {
      PyErr_NoMemory();
      out_of_memory();
    }
    Py_SET_TYPE(item, &PyFloat_Type);
    item->ob_refcnt = 1;
    reinterpret_cast<PyFloatObject*>(item)->ob_fval = v;
#if PY_VERSION_HEX >= 0x030D0000
    if (tracer_ != nullptr) tracer_(item, PyRefTracer_CREATE, tracer_data_);
#endif
#else
    PyObject* item = PyFloat_FromDouble(v);
    if (item == nullptr) out_of_memory();
#endif
    return item;
  }

 private:
#if KELVANE_CPYTHON_INTERNALS && PY_VERSION_HEX >= 0x030D0000
  PyRefTracer tracer_ = nullptr;
  void* tracer_data_ = nullptr;
#endif
};

// The key of v on the 3-decimal grid, if |1000 v| is in range. Rounding to the nearest is
// enough: a value is only ever served a float whose bits equal its own.
inline bool key_of(double v, std::int64_t& key) {
  const double scaled = v * 1000.0;
  if (!(std::fabs(scaled) < kLargestKey)) return false;
  key = static_cast<std::int64_t>(scaled + std::copysign(0.5, scaled));
  return true;
}

// Where a list's first values lie on the grid: how many do, and their lowest and highest key.
struct Probe {
  py::ssize_t values = 0, on_grid = 0;
  std::int64_t lowest = INT64_MAX, highest = INT64_MIN;

  void count(double v) {
    ++values;
    std::int64_t key;
    if (key_of(v, key) && bits_of(static_cast<double>(key) / 1000.0) == bits_of(v)) {
      ++on_grid;
      lowest = std::min(lowest, key);
      highest = std::max(highest, key);
    }
  }

  bool mostly_on_grid() const { return on_grid * 8 >= values * 7; }
};

// One key's float and the references to it handed out beyond the first, counted here and added
// to the float once: a repeat then costs no visit to the float itself.
struct Slot {
  PyObject* item;
  py::ssize_t pending;
};

// Adds `count` references to `item`: at once through the interpreter's internals, one by one
// where every reference may be accounted for (debug and free-threaded builds).
inline void add_references(PyObject* item, py::ssize_t count) {
#if KELVANE_CPYTHON_INTERNALS
  Py_SET_REFCNT(item, Py_REFCNT(item) + count);
#else
  for (py::ssize_t i = 0; i < count; ++i) Py_INCREF(item);
#endif
}

// Adds the references counted in `slot` to its float and empties the slot.
inline void settle(Slot& slot) {
  if (slot.item != nullptr) add_references(slot.item, slot.pending);
  slot = Slot{nullptr, 0};
}

// The window of one list's index, lent by its lists' pool so that lists filled one after another
// reuse one window that stays in cache, instead of zeroing a fresh one each. A window is all null
// whenever it is not lent.
class SlotPool {
 public:
  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  ~SlotPool() { std::free(spare_); }

  // A null window of at least `width` slots; its capacity in `capacity`.
  static Slot* lend(SlotPool* pool, std::int64_t width, std::int64_t& capacity) {
    if (pool != nullptr && pool->spare_ != nullptr && pool->capacity_ >= width) {
      capacity = pool->capacity_;
      return std::exchange(pool->spare_, nullptr);
    }
    // calloc leaves untouched pages unmapped: a wide window costs only what is used of it.
    auto* slots = static_cast<Slot*>(std::calloc(static_cast<size_t>(width), sizeof(Slot)));
    if (slots == nullptr) throw std::bad_alloc();
    capacity = width;
    return slots;
  }

  // Takes back a window whose slots are all null again; the pool keeps the widest.
  static void give_back(SlotPool* pool, Slot* slots, std::int64_t capacity) {
    if (pool == nullptr || (pool->spare_ != nullptr && pool->capacity_ >= capacity)) {
      std::free(slots);
      return;
    }
    std::free(pool->spare_);
    pool->spare_ = slots;
    pool->capacity_ = capacity;
  }

 private:
  Slot* spare_ = nullptr;
  std::int64_t capacity_ = 0;
};

// One list of `size` floats, filled by runs in order from the first item before it is taken. Values
// that lie exactly on the 3-decimal grid (v == k / 1000 for an integer k, sign of zero included)
// are shared through a direct index on k, while the list's first values show enough repeats to pay
// for it; every other value (NaN, infinities, unrounded numbers) is a float of its own. Lists of
// one pool that are filled one after another share the index's memory. Until it is taken the
// list is hidden from the garbage collector and its storage is not cleared beforehand: items
// not yet set are cleared when the list goes unfinished.
class FloatList {
 public:
  explicit FloatList(py::ssize_t size, SlotPool* pool = nullptr);
  ~FloatList();
  FloatList(FloatList&&) noexcept;
  FloatList& operator=(FloatList&&) = delete;
  FloatList(const FloatList&) = delete;

  // Items [first, first + count) from `count` doubles `stride` bytes apart (unaligned allowed).
  void put(py::ssize_t first, const char* values, std::ptrdiff_t stride, py::ssize_t count);
  void put(py::ssize_t first, const double* values, py::ssize_t count) {
    put(first, reinterpret_cast<const char*>(values), sizeof(double), count);
  }

  // The same for values rounded to 3 decimals as the engine rounds them (round half to even of
  // 1000 v, divided by 1000): each has exactly its key's grid bits, unchecked.
  void put_rounded(py::ssize_t first, const double* values, py::ssize_t count);

  // Decides from the first values, before any item is put, whether the list shares; false too
  // where `count` is too few to decide. The same values must then be put first.
  bool plan(const char* values, std::ptrdiff_t stride, py::ssize_t count);
  bool plan(const double* values, py::ssize_t count) {
    return plan(reinterpret_cast<const char*>(values), sizeof(double), count);
  }

  // The list's storage as room for its values, for a computation to put them there before the
  // list is filled from them in place (put from the item's own place).
  double* room();

  // Keeps the index once the list is full, for hand_on.
  void keep_index() { keep_ = true; }

  // Gives this full list's index, if it shares, to `next`, a list of the same length not yet
  // started: equal values of both are then one float. The window widens to the keys `next`'s
  // first values spread over, and `next` makes its own floats where they are off the grid.
  // Without an index here `next` decides for itself.
  void hand_on(FloatList& next);

  // The list, once every item is set; the index is dropped.
  py::list take();

  // Drops the index: the references it counted are then held by the floats.
  void drop_index();

 private:
  class Index;
  void put_from(py::ssize_t first, const char* values, std::ptrdiff_t stride, py::ssize_t count,
                bool rounded);
  // Clears the items not yet set: until take() the list's storage holds what it came with.
  void clear_unset();

  // The index is made before the list: a list whose storage is not yet cleared must never be
  // freed by a constructor that fails after making it.
  std::unique_ptr<Index> index_;
  py::object list_;
  py::ssize_t filled_ = 0;  // items set, from the first
  bool started_ = false, shares_ = false, keep_ = false, handed_ = false;
};

// `cols` lists of `rows` floats each, one per variable, in an outer list.
class FloatLists {
 public:
  FloatLists(py::ssize_t cols, py::ssize_t rows);
  ~FloatLists();

  FloatList& operator[](py::ssize_t col) { return lists_[static_cast<size_t>(col)]; }

  py::list take();

 private:
  std::unique_ptr<SlotPool> pool_;  // declared first: it outlives the lists' indexes
  std::vector<FloatList> lists_;
};

}  // namespace

// A direct index from the grid key round(1000 v) to the float made for the first value with that
// key. A value is served from it only when its bits equal that float's, so only identical
// doubles ever share an object: -0.0 and 0.0, and a value near the grid but off it, each stay
// their own. Every float it names is an item of a list that outlives it (the list it fills, or a
// full one that handed it on); the references it hands out to repeats are counted in its slots
// and added to the floats when it goes, before any list is freed or seen.
//
// The list's first values show its spread and whether it lies on the grid; then the index either
// opens its window or is dropped. Where the first values come in one run they are looked at
// before any float is made; otherwise they are made one by one while they are counted.
class FloatList::Index {
 public:
  Index(py::ssize_t size, SlotPool* pool) : size_(size), pool_(pool) {}

  ~Index() {
    // Every slot in use is listed in made_: the window goes back all empty.
    for (Slot* slot : made_) settle(*slot);
    if (slots_ != nullptr) SlotPool::give_back(pool_, slots_, capacity_);
  }

  bool probing() const { return probe_.values < kProbeValues; }

  // Counts v towards the decision.
  void count(double v) { probe_.count(v); }

  // A new reference for v while probing one by one.
  PyObject* probe(double v, const FloatMaker& make) {
    count(v);
    return make(v);
  }

  // Opens the window once the probe is done, or says the list should not share.
  bool open() {
    if (!probe_.mostly_on_grid()) return false;  // nothing repeats
    const std::int64_t spread = probe_.highest - probe_.lowest + 1;
    if (static_cast<std::int64_t>(size_) < kValuesPerSpread * spread) return false;
    width_ = std::clamp(kWindowPerSpread * spread, kNarrowestWindow, kWidestWindow);
    low_ = probe_.lowest + spread / 2 - width_ / 2;
    slots_ = SlotPool::lend(pool_, width_, capacity_);
    return true;
  }

  // Widens the open window, as far as the widest, to cover the keys a list handed the index
  // spreads over (by its first values) as well as those it covers already.
  void cover(const Probe& next) {
    const std::int64_t high = std::max(next.highest, low_ + width_ - 1);
    const std::int64_t low = std::min(next.lowest, low_);
    if (low >= low_ && high < low_ + width_) return;
    const std::int64_t spread = high - low + 1;
    if (spread > kWidestWindow) return;
    const std::int64_t width = std::min(kWidestWindow, 2 * spread);
    std::int64_t capacity = 0;
    Slot* slots = SlotPool::lend(pool_, width, capacity);
    const std::int64_t new_low = low - (width - spread) / 2;
    // Every slot in use is listed in made_; -0.0 keeps its own.
    for (Slot*& slot : made_) {
      if (slot == &negative_zero_) continue;
      Slot* moved = slots + (slot - slots_) + (low_ - new_low);
      *moved = *slot;
      *slot = Slot{nullptr, 0};
      slot = moved;
    }
    SlotPool::give_back(pool_, slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    low_ = new_low;
    width_ = width;
  }

  // After a probe one by one: the probe's floats, items [0, probed) of `list`, are the first
  // entries, and its repeats give way to them.
  void enter(PyObject* list) {
    made_.reserve(static_cast<size_t>(probe_.values));
    for (py::ssize_t i = 0; i < probe_.values; ++i) {
      PyObject* item = PyList_GET_ITEM(list, i);
      Slot* slot = slot_for(PyFloat_AS_DOUBLE(item));
      if (slot == nullptr) continue;
      if (slot->item == nullptr) {
        made_.push_back(slot);
        slot->item = item;
      } else {
        ++slot->pending;
        PyList_SET_ITEM(list, i, slot->item);
        Py_DECREF(item);  // a float: its deallocation runs no Python code
      }
    }
  }

  // Sets items [0, count) from `count` values `stride` bytes apart once the window is open;
  // `set` says how many are set, also when a float cannot be made. The window is read into
  // locals once: the counts the loop writes could otherwise be its memory, for all the compiler
  // knows, and would have it read again for every value.
  template <bool kRounded>
  void fill(PyObject** items, const char* values, std::ptrdiff_t stride, py::ssize_t count,
            const FloatMaker& make, py::ssize_t& set) {
    Slot* const slots = slots_;
    const std::int64_t low = low_;
    const auto width = static_cast<std::uint64_t>(width_);
    py::ssize_t i = 0;
    try {
      for (; i < count; ++i) {
        double v;
        std::memcpy(&v, values + i * stride, sizeof v);
        Slot* const slot = slot_in<kRounded>(v, slots, low, width, &negative_zero_);
        PyObject* item;
        if (slot == nullptr) {
          item = make(v);
        } else if (slot->item != nullptr) {
          ++slot->pending;
          item = slot->item;
        } else {
          item = first_of(*slot, v, make);
        }
        items[i] = item;
      }
    } catch (...) {
      set = i;
      throw;
    }
    set = count;
  }

 private:
  // The float of an empty slot's value, made and entered.
  PyObject* first_of(Slot& slot, double v, const FloatMaker& make) {
    made_.push_back(&slot);  // room first, so a float made is always settled
    slot.item = make(v);
    return slot.item;
  }

  // The slot of v's key in a window of `width` slots from key `low`, or null where v is off the
  // grid or outside the window. `kRounded` values are known to lie on the grid wherever they
  // have a key.
  template <bool kRounded = false>
  static Slot* slot_in(double v, Slot* slots, std::int64_t low, std::uint64_t width,
                       Slot* negative_zero) {
    std::int64_t key;
    if (!key_of(v, key)) return nullptr;
    // Only a value with exactly its key's grid bits is served from the key's slot, so every
    // value served from a slot has the bits of the slot's float.
    if (!kRounded && bits_of(std::copysign(static_cast<double>(key) / 1000.0, v)) != bits_of(v)) {
      return nullptr;
    }
    if (key == 0 && std::signbit(v)) return negative_zero;  // -0.0 is a value of its own
    const auto at = static_cast<std::uint64_t>(key - low);
    return at < width ? slots + at : nullptr;
  }

  Slot* slot_for(double v) {
    return slot_in(v, slots_, low_, static_cast<std::uint64_t>(width_), &negative_zero_);
  }

  const py::ssize_t size_;
  SlotPool* const pool_;
  Probe probe_;
  Slot* slots_ = nullptr;
  std::int64_t capacity_ = 0;
  std::int64_t low_ = 0, width_ = 0;
  Slot negative_zero_{nullptr, 0};
  std::vector<Slot*> made_;
};

namespace {

// A list of `size` items, hidden from the garbage collector, whose storage is left as it comes:
// the caller sets every item before the list can be seen or freed, or clears those it has not.
// Clearing storage that is overwritten at once only costs another pass over it; without the
// interpreter's internals the list comes cleared.
PyObject* uncleared_list(py::ssize_t size) {
#if !KELVANE_CPYTHON_INTERNALS
  PyObject* list = PyList_New(size);
#else
  if (size < 0 || static_cast<size_t>(size) > PY_SSIZE_T_MAX / sizeof(PyObject*)) {
    return PyErr_NoMemory();
  }
  PyObject** items = nullptr;
  if (size > 0) {
    items = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(size) * sizeof(PyObject*)));
    if (items == nullptr) return PyErr_NoMemory();
  }
  PyObject* list = PyList_New(0);
  if (list == nullptr) {
    PyMem_Free(items);
    return nullptr;
  }
  // Nothing runs between here and the list leaving the collector's sight.
  auto* op = reinterpret_cast<PyListObject*>(list);
  op->ob_item = items;
  op->allocated = size;
  Py_SET_SIZE(op, size);
#endif
  if (list != nullptr) PyObject_GC_UnTrack(list);
  return list;
}

}  // namespace

FloatList::FloatList(py::ssize_t size, SlotPool* pool)
    : index_(size >= kShortestShared ? std::make_unique<Index>(size, pool) : nullptr),
      list_(steal(uncleared_list(size))) {}

FloatList::~FloatList() {
  index_.reset();
  clear_unset();
}

FloatList::FloatList(FloatList&&) noexcept = default;

double* FloatList::room() {
  // The items' memory takes doubles until the items are set: both are 8 bytes wide.
  static_assert(sizeof(PyObject*) == sizeof(double));
  return reinterpret_cast<double*>(PySequence_Fast_ITEMS(list_.ptr()));
}

void FloatList::clear_unset() {
  PyObject* list = list_.ptr();
  if (list == nullptr) return;
  const py::ssize_t size = PyList_GET_SIZE(list);
  if (filled_ < size) {
    std::memset(PySequence_Fast_ITEMS(list) + filled_, 0,
                static_cast<size_t>(size - filled_) * sizeof(PyObject*));
    filled_ = size;
  }
}

namespace {

inline double value_at(const char* values, std::ptrdiff_t stride, py::ssize_t at) {
  double v;
  std::memcpy(&v, values + at * stride, sizeof v);
  return v;
}

}  // namespace

bool FloatList::plan(const char* values, std::ptrdiff_t stride, py::ssize_t count) {
  if (index_ && index_->probing() && !started_ && count >= kProbeValues) {
    for (py::ssize_t i = 0; i < kProbeValues; ++i) index_->count(value_at(values, stride, i));
    shares_ = index_->open();
    if (!shares_) index_.reset();
  }
  return shares_;
}

void FloatList::put(py::ssize_t first, const char* values, std::ptrdiff_t stride,
                    py::ssize_t count) {
  put_from(first, values, stride, count, false);
}

void FloatList::put_rounded(py::ssize_t first, const double* values, py::ssize_t count) {
  put_from(first, reinterpret_cast<const char*>(values), sizeof(double), count, true);
}

void FloatList::put_from(py::ssize_t first, const char* values, std::ptrdiff_t stride,
                         py::ssize_t count, bool rounded) {
  PyObject* list = list_.ptr();
  const FloatMaker make;
  if (handed_ && !started_ && index_ && count >= kProbeValues) {
    // An index handed on serves this list where its first values lie on the grid, over a window
    // widened to their keys.
    Probe probe;
    for (py::ssize_t i = 0; i < kProbeValues; ++i) probe.count(value_at(values, stride, i));
    if (probe.mostly_on_grid()) {
      index_->cover(probe);
    } else {
      index_.reset();
      shares_ = false;
    }
  }
  plan(values, stride, count);
  started_ = true;
  // Each value is read before its item is set, so the values may lie in the items' own place.
  py::ssize_t i = 0;
  try {
    if (index_ && index_->probing()) {
      for (; i < count && index_->probing(); ++i) {
        PyList_SET_ITEM(list, first + i, index_->probe(value_at(values, stride, i), make));
      }
      if (!index_->probing()) {
        shares_ = index_->open();
        if (shares_) {
          index_->enter(list);
        } else {
          index_.reset();
        }
      }
    }
    PyObject** const items = PySequence_Fast_ITEMS(list) + first;
    if (index_) {
      py::ssize_t set = 0;
      try {
        if (rounded) {
          index_->fill<true>(items + i, values + i * stride, stride, count - i, make, set);
        } else {
          index_->fill<false>(items + i, values + i * stride, stride, count - i, make, set);
        }
      } catch (...) {
        i += set;
        throw;
      }
      i = count;
    } else {
      for (; i < count; ++i) items[i] = make(value_at(values, stride, i));
    }
  } catch (...) {
    filled_ = first + i;
    throw;
  }
  filled_ = first + count;
  // A full list needs its index no more, unless another list takes it on: its window goes back
  // for the next list.
  if (first + count == PyList_GET_SIZE(list) && !keep_) index_.reset();
}

void FloatList::hand_on(FloatList& next) {
  if (index_ && shares_ && !next.started_ &&
      PyList_GET_SIZE(next.list_.ptr()) == PyList_GET_SIZE(list_.ptr())) {
    next.index_ = std::move(index_);
    next.shares_ = next.handed_ = true;
  }
  index_.reset();
}

void FloatList::drop_index() { index_.reset(); }

py::list FloatList::take() {
  index_.reset();
  clear_unset();  // only ever a full list is taken: nothing is left to clear
  PyObject_GC_Track(list_.ptr());
  return py::reinterpret_steal<py::list>(list_.release());
}

FloatLists::FloatLists(py::ssize_t cols, py::ssize_t rows) : pool_(std::make_unique<SlotPool>()) {
  lists_.reserve(static_cast<size_t>(cols));
  for (py::ssize_t j = 0; j < cols; ++j) lists_.emplace_back(rows, pool_.get());
}

FloatLists::~FloatLists() {
  // An index handed along the lists counts references to floats of earlier lists: it settles
  // them before any list goes.
  for (FloatList& list : lists_) list.drop_index();
}

py::list FloatLists::take() {
  py::list outer(lists_.size());
  for (size_t j = 0; j < lists_.size(); ++j) {
    PyList_SET_ITEM(outer.ptr(), static_cast<py::ssize_t>(j), lists_[j].take().release().ptr());
  }
  lists_.clear();
  return outer;
}

namespace {

// Sample columns at least this long are copied out of rows before their lists are filled.
constexpr py::ssize_t kCopiedRows = 2048;

const char* column_of(const DoubleColumns& m, py::ssize_t j) { return m.data + j * m.col_stride; }

// The doubles, row by row, into one place per column: reading a column across rows pulls in a
// cache line for every value.
void copy_columns(const DoubleColumns& m, double* const* columns) {
  const char* row = m.data;
  for (py::ssize_t i = 0; i < m.rows; ++i, row += m.row_stride) {
    for (py::ssize_t j = 0; j < m.cols; ++j) {
      std::memcpy(columns[j] + i, row + j * m.col_stride, sizeof(double));
    }
  }
}

}  // namespace

py::list float_lists(const DoubleColumns& columns) {
  FloatLists lists(columns.cols, columns.rows);
  for (py::ssize_t j = 0; j < columns.cols; ++j) {
    lists[j].put(0, column_of(columns, j), columns.row_stride, columns.rows);
  }
  return lists.take();
}

// The lists and the places the computation writes to, which are the lists' own storage. The
// sample lists come first: an index one of them hands on lends its window from their pool, and
// counts references to their floats, so they must outlive the reconstruction lists.
struct Document::Storage {
  Storage(py::ssize_t rows, py::ssize_t cols, const DoubleColumns* given)
      : n(rows), m(cols), recon(cols, rows), error(cols, rows), spe(rows) {
    if (given != nullptr) {
      source = *given;
      samples.emplace(cols, rows);
    }
    recon_room.reserve(static_cast<size_t>(m));
    error_room.reserve(static_cast<size_t>(m));
    for (py::ssize_t j = 0; j < m; ++j) {
      recon_room.push_back(recon[j].room());
      error_room.push_back(error[j].room());
    }
    copied = samples && source.row_stride != sizeof(double) && n >= kCopiedRows;
    if (copied) {
      sample_room.reserve(static_cast<size_t>(m));
      for (py::ssize_t j = 0; j < m; ++j) sample_room.push_back((*samples)[j].room());
    }
  }

  ResultRooms rooms() { return {recon_room.data(), error_room.data(), spe.room()}; }

  const py::ssize_t n, m;
  DoubleColumns source{};
  std::optional<FloatLists> samples;
  FloatLists recon, error;
  FloatList spe;
  std::vector<double*> recon_room, error_room, sample_room;
  bool copied = false;
};

Document::Document(py::ssize_t rows, py::ssize_t cols, const DoubleColumns* samples, Marker mark)
    : storage_(std::make_unique<Storage>(rows, cols, samples)), mark_(std::move(mark)) {}

Document::~Document() = default;

// A list that shares is best filled in one run, so what it shares stays in cache and its index's
// memory serves the next list: when the first chunk shows that some list shares, every chunk is
// computed before the lists are filled one by one. Where all of a variable's reconstruction is
// at hand, its sample list and reconstruction list are filled one after the other from one
// index, so values the two have in common are one float; the error lists, which all lie about
// zero, hand one index on from variable to variable.
void Document::compute(py::ssize_t chunk_rows, bool unlock, const Compute& compute) {
  Storage& s = *storage_;
  const py::ssize_t n = s.n, m = s.m;
  const py::ssize_t chunk = std::min(n, chunk_rows);
  const ResultRooms rooms = s.rooms();
  auto put_samples = [&](py::ssize_t j) {
    mark_(Part::kSamples);
    FloatList& list = (*s.samples)[j];
    if (s.copied) {
      list.put(0, list.room(), n);
    } else {
      list.put(0, column_of(s.source, j), s.source.row_stride, n);
    }
    mark_(Part::kResults);
  };
  auto fill = [&](py::ssize_t first, py::ssize_t count) {
    const bool whole = count == n;
    for (py::ssize_t j = 0; j < m; ++j) {
      if (s.samples && whole) {
        (*s.samples)[j].keep_index();
        put_samples(j);
        (*s.samples)[j].hand_on(s.recon[j]);
      }
      s.recon[j].put_rounded(first, rooms.recon[j] + first, count);
    }
    for (py::ssize_t j = 0; j < m; ++j) {
      const bool chained = whole && j + 1 < m;
      if (chained) s.error[j].keep_index();
      s.error[j].put_rounded(first, rooms.error[j] + first, count);
      if (chained) s.error[j].hand_on(s.error[j + 1]);
    }
    s.spe.put_rounded(first, rooms.spe + first, count);
  };
  if (n > 0) {
    // With the first chunk: every release of the lock hands it to any thread waiting for it.
    Unlocked unlocked(unlock);
    if (s.copied) copy_columns(s.source, s.sample_room.data());
    compute(0, chunk, rooms);
  }
  bool in_one_run = false;
  if (chunk < n) {
    // Every list decides, so none is left to decide on a later chunk.
    for (py::ssize_t j = 0; j < m; ++j) in_one_run |= s.recon[j].plan(rooms.recon[j], chunk);
    for (py::ssize_t j = 0; j < m; ++j) in_one_run |= s.error[j].plan(rooms.error[j], chunk);
    in_one_run |= s.spe.plan(rooms.spe, chunk);
  }
  if (in_one_run) {
    {
      Unlocked unlocked(unlock);
      for (py::ssize_t first = chunk; first < n; first += chunk) {
        compute(first, std::min(chunk, n - first), rooms);
      }
    }
    fill(0, n);
    return;
  }
  // The samples on their own where the results come in several chunks.
  if (s.samples && chunk < n) {
    for (py::ssize_t j = 0; j < m; ++j) put_samples(j);
  }
  for (py::ssize_t first = 0; first < n; first += chunk) {
    const py::ssize_t count = std::min(chunk, n - first);
    if (first > 0) {
      Unlocked unlocked(unlock);
      compute(first, count, rooms);
    }
    fill(first, count);
  }
}

Document::Lists Document::finish() {
  Storage& s = *storage_;
  py::object samples = s.samples ? py::object(s.samples->take()) : py::none();
  return {std::move(samples), s.recon.take(), s.error.take(), s.spe.take()};
}

py::list zero_lists(py::ssize_t cols, py::ssize_t rows) {
  py::float_ zero(0.0);
  py::list outer(static_cast<size_t>(cols));
  for (py::ssize_t j = 0; j < cols; ++j) {
    PyObject* inner = uncleared_list(rows);
    if (inner == nullptr) out_of_memory();
    for (py::ssize_t i = 0; i < rows; ++i) PyList_SET_ITEM(inner, i, zero.ptr());
    add_references(zero.ptr(), rows);
    PyObject_GC_Track(inner);
    PyList_SET_ITEM(outer.ptr(), j, inner);
  }
  return outer;
}

}  // namespace kelvane
