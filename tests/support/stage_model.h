// The stage tests' loop: one block through a real effects stage and through
// its written-down model, compared bit for bit. Internal tests only.
#pragma once

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "fx/fx.h"

namespace ts {

using StageFn = std::function<void(FX*, float*, float*, int, const float*)>;

// Runs m = L.size() frames of L and R through `stage` on a and through
// `model` on b, both with flush-to-zero held as the processor holds it, and
// says whether the two outputs agree to the bit. L and R are left holding
// the stage's output.
::testing::AssertionResult stage_matches_model(const StageFn& stage, FX* a, const StageFn& model,
                                               FX* b, std::vector<float>& L, std::vector<float>& R,
                                               const float* p);

}  // namespace ts
