// Element addressing of the strided views, and their bounds checks.
#include <gtest/gtest.h>

#include "common/views.hpp"

using namespace orvanta;

// Checks that at() finds an element by multiplying signed strides, counted in doubles, with the
// indices, so one logical matrix reads alike from three memory layouts, and that an index equal to
// the extent throws.
TEST(Views, AddressingInEveryLayout) {
    // Logical 3 x 2 matrix m[i][j] = 10 * i + j, stored four ways.
    const double c_order[] = {0, 1, 10, 11, 20, 21};
    const double fortran[] = {0, 10, 20, 1, 11, 21};
    // The view starts at element 4, where row 0 lies, so m(2, 1) is element 4 - 2 * 2 + 1 = 1,
    // which holds 21.
    const double reversed[] = {20, 21, 10, 11, 0, 1};  // rows stored last to first
    const double one_row[] = {7, 8};
    const FeatureMatrix views[] = {
        {c_order, 3, 2, 2, 1},
        {fortran, 3, 2, 1, 3},
        {reversed + 4, 3, 2, -2, 1},
    };
    for (const FeatureMatrix& m : views)
        for (uint64_t i = 0; i < 3; ++i)
            for (uint64_t j = 0; j < 2; ++j) EXPECT_EQ(m.at(i, j), 10.0 * i + j);
    // Row stride 0 puts a million rows on the same two doubles.
    const FeatureMatrix broadcast{one_row, 1000000, 2, 0, 1};
    EXPECT_EQ(broadcast.at(999999, 1), 8.0);
    const VectorView backwards{c_order + 5, 6, -1};
    EXPECT_EQ(backwards.at(0), 21.0);
    EXPECT_EQ(backwards.at(5), 0.0);
    const VectorView constant{one_row, 3000000000ULL, 0};
    EXPECT_EQ(constant.at(2999999999ULL), 7.0);
}

TEST(Views, OutOfBoundsIsAnInternalFault) {
    const double data[] = {1, 2, 3, 4};
    const FeatureMatrix m{data, 2, 2, 2, 1};
    EXPECT_THROW(m.at(2, 0), InternalFault);
    EXPECT_THROW(m.at(0, 2), InternalFault);
    const VectorView v{data, 4, 1};
    EXPECT_THROW(v.at(4), InternalFault);
}
