/*
 * Runs the same block through a stage and its model, each on its own FX state, and reports the
 * first channel whose bits differ, left before right.
 */
#include "stage_model.h"

#include "dsp/denormal.h"
#include "test_support.h"

namespace ts {

::testing::AssertionResult stage_matches_model(const StageFn& stage, FX* a, const StageFn& model,
                                               FX* b, std::vector<float>& L, std::vector<float>& R,
                                               const float* p) {
    const int m = (int)L.size();
    // Copied before the stage overwrites L and R, so the model gets the same input.
    std::vector<float> L2 = L, R2 = R;
    {
        DenormalGuard ftz;
        stage(a, L.data(), R.data(), m, p);
        model(b, L2.data(), R2.data(), m, p);
    }
    if (auto r = same_bits(L, L2); !r) return ::testing::AssertionFailure() << "left: " << r.message();
    if (auto r = same_bits(R, R2); !r) return ::testing::AssertionFailure() << "right: " << r.message();
    return ::testing::AssertionSuccess();
}

}  // namespace ts
