// Messages and debug forms of every error kind.
#include <gtest/gtest.h>

#include "common/errors.hpp"

using namespace orvanta;

TEST(CoreError, MessagesDebugFormsAndGroups) {
    struct Case {
        CoreError e;
        const char* message;
        const char* debug;
        bool input;
    };
    const Case cases[] = {
        {CoreError::feature_out_of_bounds(12), "Missing feature data: feature index 12 out of bounds",
         "FeatureOutOfBounds(12)", true},
        {CoreError::invalid_data(), "Invalid data: input contains NaN or Infinity", "InvalidData", true},
        {CoreError::empty_data(), "Empty data: training or inference data cannot be empty", "EmptyData", true},
        {CoreError::invalid_treatment(2.0), "Invalid treatment: treatment values must be binary (0 or 1), found 2",
         "InvalidTreatment(2.0)", true},
        {CoreError::invalid_treatment(1e-7),
         "Invalid treatment: treatment values must be binary (0 or 1), found 0.0000001", "InvalidTreatment(1e-7)",
         true},
        {CoreError::invalid_treatment(-3.0), "Invalid treatment: treatment values must be binary (0 or 1), found -3",
         "InvalidTreatment(-3.0)", true},
        {CoreError::model_not_fitted(), "Model not fitted: please call fit() before predicting", "ModelNotFitted",
         false},
        {CoreError::internal("bad \"x\"\n"), "Internal error: bad \"x\"\n", "Internal(\"bad \\\"x\\\"\\n\")", false},
        {CoreError::calculation("nan"), "Calculation error: nan", "Calculation(\"nan\")", false},
        {CoreError::length_mismatch("treatment", 3, "features", 5),
         "Length mismatch: treatment has 3 values but features have 5 rows",
         "LengthMismatch(\"treatment\", 3, \"features\", 5)", true},
        {CoreError::length_mismatch("outcome", 2, "treatment", 4),
         "Length mismatch: outcome has 2 values but treatment has 4 values",
         "LengthMismatch(\"outcome\", 2, \"treatment\", 4)", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.message(), c.message);
        EXPECT_EQ(c.e.debug(), c.debug);
        EXPECT_EQ(c.e.is_input(), c.input) << c.message;
        CoreError copy = c.e;  // the payload travels with a copy
        EXPECT_EQ(copy.message(), c.message);
    }
}

TEST(InternalFault, CarriesPlaceAndText) {
    try {
        ORV_FAULT("index 7 beyond 3");
        // Reached just when the macro does not throw, which would otherwise let the test pass
        // without a check.
        FAIL();
    } catch (const InternalFault& f) {
        EXPECT_EQ(f.text(), "index 7 beyond 3");
        // The file is reported by its bare name, so the text does not depend on the directory of
        // the build.
        EXPECT_STREQ(f.file(), "errors_test.cpp");
        EXPECT_GT(f.line(), 0);
    }
}
