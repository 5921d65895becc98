// The result document's lists of floats. Creating the floats is most of what a result costs, so
// one place makes them: equal values of one list become one float object wherever that is
// cheaper than making each anew, and every zero of an all-zero matrix is one float. Nothing is
// kept between calls.
#pragma once

#include "module/face.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace kelvane {

class SlotPool;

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

// `cols` lists of `rows` zeros, all one float: floats are immutable.
py::list zero_lists(py::ssize_t cols, py::ssize_t rows);

}  // namespace kelvane
