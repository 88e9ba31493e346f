#pragma once
// Checks shared by the tests of strips made from text and made fresh: the fields that neither the
// text nor the maker sets keep the record's defaults.
#include <gtest/gtest.h>

#include <array>

#include "project/strip_records.hpp"

namespace kv::test {

// Everything after the name, levels, filters and bands.
inline void expect_default_strip_tail(const project::Source& s) {
    EXPECT_EQ(s.shaping, project::Shaping{});
    EXPECT_FALSE(s.shaping.on);
    EXPECT_EQ(s.shaping.model, project::ShapingModel::Galileo);
    EXPECT_EQ(s.shaping.hz, (std::array<float, 4>{125.0f, 500.0f, 4000.0f, 20000.0f}));
    EXPECT_EQ(s.q_as, project::QConv::Rbj);
    EXPECT_TRUE(s.shelves);
    EXPECT_TRUE(s.peq);
    EXPECT_TRUE(s.zones.empty());
    EXPECT_EQ(s.split_hz, 1000.0f);
    EXPECT_TRUE(s.routes.empty());
    EXPECT_EQ(s.reflect_trust, 1.0f);
    EXPECT_TRUE(s.reflect_shown);
}

}  // namespace kv::test
