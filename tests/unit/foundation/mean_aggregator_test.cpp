/*
 * Checks a running mean through adding, clearing and its text form.
 */
#include "solvane/foundation/mean_aggregator.hpp"

#include <gtest/gtest.h>

namespace solvane {
namespace {

TEST(MeanAggregator, MeanAndTextForm) {
  MeanAggregator m;
  EXPECT_EQ(m.mean(), 0.0);
  // An empty aggregator prints 0, while a mean of two prints 2.0.
  EXPECT_EQ(m.str(), "MeanAggregator(total=0, samples=0)");
  m.add(1);
  m.add(2);
  EXPECT_EQ(m.mean(), 1.5);
  // The field labelled total shows the mean, 1.5, not the sum 3.
  EXPECT_EQ(fmt::format("{}", m), "MeanAggregator(total=1.5, samples=2)");
  m.clear_values();
  m.add(2);
  EXPECT_EQ(m.str(), "MeanAggregator(total=2.0, samples=1)");
  m.clear_values();
  m.add(0.00001);
  EXPECT_EQ(m.str(), "MeanAggregator(total=1e-05, samples=1)");
  m.clear_values();
  EXPECT_EQ(m.count(), 0);
  EXPECT_EQ(m.total(), 0.0);
}

}  // namespace
}  // namespace solvane
