// The explanation of a score adds up to the score and credits only the
// features the decision paths test.
#include "ai/model_explainer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ai/model.h"

namespace {

constexpr std::uint8_t kNum = ai::make_decision_type(false, false, ai::kMissingNone);

// Two levels: node 0 tests feature 1 (<= 2), node 1 tests feature 3 (<= 0.5).
// Leaves: node 1 left -> 1.0, node 1 right -> -1.0, node 0 right -> 4.0.
ai::Model hand_model() {
  ai::Model m;
  m.objective = "binary sigmoid:1";
  m.max_feature_idx = 4;
  ai::Tree base;
  base.num_leaves = 1;
  base.leaf_value = {-0.5};
  ai::Tree t;
  t.num_leaves = 3;
  t.split_feature = {1, 3};
  t.threshold = {2.0, 0.5};
  t.decision_type = {kNum, kNum};
  t.left_child = {1, ~0};
  t.right_child = {~2, ~1};
  t.leaf_value = {1.0, -1.0, 4.0};
  m.trees = {base, t};
  return m;
}

TEST(ModelExplainer, CreditsEachStepOfTheDecisionPathToItsFeature) {
  const ai::Model m = hand_model();
  ASSERT_TRUE(m.validate());
  // Node 1's mean is 0, the root's mean is (1 - 1 + 4) / 3 = 4/3.
  struct Case {
    float f1, f3;
    double c1, c3, raw;
  } cases[] = {
      {1.0f, 0.0f, 0.0 - 4.0 / 3, 1.0, 0.5},        // left, left: 4/3 -> 0 -> 1
      {1.0f, 1.0f, 0.0 - 4.0 / 3, -1.0, -1.5},      // left, right: 4/3 -> 0 -> -1
      {3.0f, 1.0f, 4.0 - 4.0 / 3, 0.0, 3.5},        // right at once: feature 3 is never tested
  };
  for (const Case& c : cases) {
    const float x[] = {9.0f, c.f1, 9.0f, c.f3, 9.0f};
    const ai::Explanation e = ai::explain(m, x);
    ASSERT_EQ(e.contribution.size(), 5u);
    EXPECT_DOUBLE_EQ(e.bias, -0.5 + 4.0 / 3);
    EXPECT_NEAR(e.contribution[1], c.c1, 1e-12);
    EXPECT_NEAR(e.contribution[3], c.c3, 1e-12);
    for (int untested : {0, 2, 4}) EXPECT_EQ(e.contribution[untested], 0.0);
    EXPECT_NEAR(e.raw, c.raw, 1e-12);
    EXPECT_NEAR(1.0 / (1.0 + std::exp(-e.raw)), m.predict(x), 1e-12);
  }
}

// On a random forest the parts always add up to the model's own output,
// averaged models included.
TEST(ModelExplainer, BiasPlusContributionsIsTheRawOutput) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 2);
  ai::Model m;
  m.objective = "binary sigmoid:1";
  m.max_feature_idx = 9;
  for (int k = 0; k < 20; ++k) {
    // A chain of 4 splits down the left side, leaves on the right.
    ai::Tree t;
    t.num_leaves = 5;
    for (int i = 0; i < 4; ++i) {
      t.split_feature.push_back(static_cast<std::int32_t>(rng() % 10));
      t.threshold.push_back(u(rng));
      t.decision_type.push_back(ai::make_decision_type(false, rng() % 2, ai::kMissingNaN));
      t.left_child.push_back(i < 3 ? i + 1 : ~4);
      t.right_child.push_back(~i);
    }
    for (int i = 0; i < 5; ++i) t.leaf_value.push_back(u(rng));
    m.trees.push_back(t);
  }
  ASSERT_TRUE(m.validate());
  for (bool average : {false, true}) {
    m.average_output = average;
    for (int r = 0; r < 50; ++r) {
      std::vector<float> x(10);
      for (float& v : x) v = (rng() % 7 == 0) ? NAN : static_cast<float>(u(rng));
      const ai::Explanation e = ai::explain(m, x);
      double sum = e.bias;
      for (double c : e.contribution) sum += c;
      EXPECT_NEAR(sum, e.raw, 1e-9);
      EXPECT_NEAR(1.0 / (1.0 + std::exp(-e.raw)), m.predict(x), 1e-12);
    }
  }
}

}  // namespace
