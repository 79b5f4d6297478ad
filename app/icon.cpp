/*
 * Builds a complete ICO file in memory. It writes a BITMAPINFOHEADER, then the 32-bit pixel rows
 * and the mask, and wraps them in a six-byte ICO header with one sixteen-byte directory entry.
 */
#include "app/icon.h"

namespace tallwyn {

namespace {
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> makeIcon(uint8_t red, uint8_t green, uint8_t blue) {
    constexpr int side = 32;
    std::vector<uint8_t> image;
    // 40 header bytes, plus 32 × 32 × 4 = 4096 pixel bytes, plus a 1-bit mask of 32 rows × 4 bytes
    // = 128 bytes.
    image.reserve(40 + side * side * 4 + side * 4);
    // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
    put32(image, 40);
    put32(image, side);
    put32(image, side * 2);
    put16(image, 1);
    put16(image, 32);
    put32(image, 0);
    // Image size field: 4096 + 128 = 4224.
    put32(image, side * side * 4 + side * 4);
    for (int i = 0; i < 4; i++) put32(image, 0);

    // Bottom-up rows; colours are stored straight, not premultiplied by alpha.
    for (int y = side - 1; y >= 0; y--) {
        for (int x = 0; x < side; x++) {
            // Squared distance from the centre 15.5. The bands end at radii 4.5, 15 and 16. For
            // example, pixel (15,15) gives d = 0.5, which is the white dot; pixel (0,15) gives d =
            // 240.5, which is the half-opaque rim.
            double dx = x - 15.5, dy = y - 15.5;
            double d = dx * dx + dy * dy;
            if (d <= 20.25) {
                image.insert(image.end(), {255, 255, 255, 255});
            } else if (d <= 225) {
                // Pixels are stored in BGRA order, so blue comes first.
                image.insert(image.end(), {blue, green, red, 255});
            } else if (d <= 256) {
                image.insert(image.end(), {blue, green, red, 128});
            } else {
                image.insert(image.end(), {0, 0, 0, 0});
            }
        }
    }
    image.insert(image.end(), side * 4, 0);  // AND mask: the alpha channel decides

    std::vector<uint8_t> ico;
    ico.reserve(22 + image.size());
    // Reserved 0, type 1 (icon), one image.
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, 1);
    // Width and height 32, no palette colours, reserved byte.
    ico.insert(ico.end(), {uint8_t(side), uint8_t(side), 0, 0});
    put16(ico, 1);
    put16(ico, 32);
    put32(ico, uint32_t(image.size()));
    // The image data starts at 22 = 6 header bytes + 16 entry bytes.
    put32(ico, 22);
    ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

}  // namespace tallwyn
