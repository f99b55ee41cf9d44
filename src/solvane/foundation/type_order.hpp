#pragma once
// Ordering objects by the position of their class in a list of kinds.
#include <algorithm>
#include <numeric>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace solvane {

// One entry of a kind order for objects seen through their base class `Base`:
// matches instances of T and of classes derived from T. Build it with
// `KindOf<BaseDevice>::of<HeatPump>()`.
template <typename Base>
struct KindOf {
  const std::type_info* type;
  bool (*matches)(const Base&);

  template <typename T>
  static KindOf of() {
    static_assert(std::is_polymorphic_v<Base>, "kinds are told apart at run time");
    return {&typeid(T), [](const Base& object) { return dynamic_cast<const T*>(&object) != nullptr; }};
  }
};

namespace detail {
template <typename Base, typename Item>
const Base* as_base(const Item& item) {
  if constexpr (std::is_convertible_v<const Item&, const Base&>) {
    return &item;
  } else {
    if (!item) return nullptr;
    return &static_cast<const Base&>(*item);
  }
}
}  // namespace detail

// A new list of `items` (pointers, smart pointers or objects) stably ordered by the
// position of the first entry of `type_order` that matches each item; items that
// match none (and null pointers) come last.
template <typename Item, typename Base>
std::vector<Item> sort_by_type_order(const std::vector<Item>& items, const std::vector<KindOf<Base>>& type_order) {
  std::vector<size_t> keys(items.size(), type_order.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Base* object = ::solvane::detail::as_base<Base>(items[i]);
    if (!object) continue;
    for (size_t k = 0; k < type_order.size(); ++k) {
      if (type_order[k].matches(*object)) {
        keys[i] = k;
        break;
      }
    }
  }
  std::vector<size_t> index(items.size());
  std::iota(index.begin(), index.end(), size_t{0});
  std::stable_sort(index.begin(), index.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (size_t i : index) sorted.push_back(items[i]);
  return sorted;
}

}  // namespace solvane
