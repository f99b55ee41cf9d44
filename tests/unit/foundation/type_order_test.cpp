/*
 * Pins how sort_by_type_order() ranks polymorphic items: by the first listed kind they match, with
 * unmatched and null items last and ties in input order. The small hierarchy includes a derived
 * type that can match two entries, and names() turns a result into text to compare.
 */
#include "solvane/foundation/type_order.hpp"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace solvane {
namespace {

using ::testing::ElementsAre;

struct Thing {
  explicit Thing(std::string n) : name(std::move(n)) {}
  // The virtual destructor makes Thing polymorphic, which a run-time type check through a base
  // pointer needs.
  virtual ~Thing() = default;
  std::string name;
};
struct A : Thing { using Thing::Thing; };
struct B : Thing { using Thing::Thing; };
struct D : B { using B::B; };
struct X : Thing { using Thing::Thing; };

std::vector<std::string> names(const std::vector<std::shared_ptr<Thing>>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i ? i->name : "null");
  return out;
}

TEST(SortByTypeOrder, StableByFirstMatchingKindUnlistedLast) {
  std::vector<std::shared_ptr<Thing>> items = {std::make_shared<B>("b1"), std::make_shared<X>("x"),
                                               std::make_shared<A>("a1"), std::make_shared<D>("d"),
                                               std::make_shared<B>("b2"), nullptr, std::make_shared<A>("a2")};
  const std::vector<KindOf<Thing>> ab = {KindOf<Thing>::of<A>(), KindOf<Thing>::of<B>()};
  EXPECT_THAT(names(sort_by_type_order(items, ab)), ElementsAre("a1", "a2", "b1", "d", "b2", "x", "null"));
  // D derives from B, so B's entry, listed first, claims it.
  const std::vector<KindOf<Thing>> bd = {KindOf<Thing>::of<B>(), KindOf<Thing>::of<D>()};
  // Null has no rank of its own: it ties with the unlisted items and so stays between a1 and a2.
  EXPECT_THAT(names(sort_by_type_order(items, bd)), ElementsAre("b1", "d", "b2", "x", "a1", "null", "a2"));
  const std::vector<KindOf<Thing>> da = {KindOf<Thing>::of<D>(), KindOf<Thing>::of<A>()};
  EXPECT_THAT(names(sort_by_type_order(items, da)), ElementsAre("d", "a1", "a2", "b1", "x", "b2", "null"));
  // With no kinds listed everything ties, and the same pointers come back in place.
  EXPECT_EQ(sort_by_type_order(items, std::vector<KindOf<Thing>>{}), items);
  EXPECT_TRUE(sort_by_type_order(std::vector<std::shared_ptr<Thing>>{}, ab).empty());
  EXPECT_EQ(items[0]->name, "b1");  // input untouched

  A a("a");
  B b("b");
  std::vector<const Thing*> raw = {&b, &a};
  EXPECT_EQ(sort_by_type_order(raw, ab), (std::vector<const Thing*>{&a, &b}));
}

}  // namespace
}  // namespace solvane
