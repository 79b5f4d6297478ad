#include "app/icon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>

namespace tallwyn {
namespace {

using ::testing::ElementsAreArray;

const std::vector<uint8_t> grey = makeIcon(128, 136, 144);
const std::vector<uint8_t> green = makeIcon(34, 168, 85);

// The four bytes (blue, green, red, alpha) of the pixel at x, y; rows are stored bottom-up,
// y = 31 first.
std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& ico, int x, int y) {
    size_t at = 62 + size_t((31 - y) * 32 + x) * 4;
    return {ico[at], ico[at + 1], ico[at + 2], ico[at + 3]};
}

TEST(Icon, HeaderBytes) {
    const std::vector<uint8_t> want = {
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00,  // ICONDIR
        0x20, 0x20, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0xa8, 0x10, 0x00, 0x00, 0x16, 0x00, 0x00,
        0x00,  // ICONDIRENTRY
        0x28, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(grey.size(), 4286u);
    EXPECT_THAT(std::vector<uint8_t>(grey.begin(), grey.begin() + 62), ElementsAreArray(want));
    // Only the pixels depend on the colour.
    ASSERT_EQ(green.size(), 4286u);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), green.begin()));
    EXPECT_EQ(makeIcon(0, 0, 0).size(), 4286u);
    EXPECT_EQ(makeIcon(255, 255, 255).size(), 4286u);
}

TEST(Icon, PixelSamples) {
    using px = std::array<uint8_t, 4>;
    struct sample {
        int x, y;
        px grey, green;
    };
    const sample samples[] = {
        {0, 31, {0, 0, 0, 0}, {0, 0, 0, 0}},                           // corner: transparent
        {15, 31, {0x90, 0x88, 0x80, 0x80}, {85, 168, 34, 128}},        // d = 240.5: soft edge
        {15, 15, {0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff}},  // d = 0.5: the dot
        {5, 15, {0x90, 0x88, 0x80, 0xff}, {85, 168, 34, 255}},         // d = 110.5: the badge
        {11, 15, {0x90, 0x88, 0x80, 0xff}, {85, 168, 34, 255}},  // d = 20.5: just outside the dot
        {12, 15, {0xff, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff}},  // d = 12.5
    };
    for (const auto& s : samples) {
        EXPECT_EQ(pixel(grey, s.x, s.y), s.grey) << s.x << "," << s.y;
        EXPECT_EQ(pixel(green, s.x, s.y), s.green) << s.x << "," << s.y;
    }
    // The first stored pixel is x = 0, y = 31; the sixteenth is x = 15, y = 31.
    EXPECT_THAT(std::vector<uint8_t>(grey.begin() + 62, grey.begin() + 66),
                ElementsAreArray({0, 0, 0, 0}));
    EXPECT_THAT(std::vector<uint8_t>(grey.begin() + 62 + 15 * 4, grey.begin() + 62 + 16 * 4),
                ElementsAreArray({0x90, 0x88, 0x80, 0x80}));
}

TEST(Icon, PixelClassesAndMask) {
    std::map<std::array<uint8_t, 4>, int> counts;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) counts[pixel(grey, x, y)]++;
    EXPECT_EQ(counts.size(), 4u);
    EXPECT_EQ((counts[{255, 255, 255, 255}]), 60);
    EXPECT_EQ((counts[{0x90, 0x88, 0x80, 255}]), 656);
    EXPECT_EQ((counts[{0x90, 0x88, 0x80, 128}]), 96);
    EXPECT_EQ((counts[{0, 0, 0, 0}]), 212);
    // Symmetric about both axes, so the stored row order cannot flip the picture.
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            EXPECT_EQ(pixel(grey, x, y), pixel(grey, 31 - x, y));
            EXPECT_EQ(pixel(grey, x, y), pixel(grey, x, 31 - y));
        }
    EXPECT_TRUE(std::all_of(grey.begin() + 4158, grey.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(makeIcon(128, 136, 144), grey);
}

}  // namespace
}  // namespace tallwyn
