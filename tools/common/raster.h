// RGB pictures for the tool's renderings: pixels, lines, a small bitmap
// font, a colour map with its legend, a scale bar, and PNG output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb &) const = default;
};

class RgbImage {
public:
    RgbImage(int width, int height, Rgb fill = {});

    int width() const { return width_; }
    int height() const { return height_; }
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }
    Rgb at(int x, int y) const {
        const uint8_t *p = &pixels_[3 * (static_cast<size_t>(y) * width_ + x)];
        return {p[0], p[1], p[2]};
    }
    // Pixels outside the image are ignored by every drawing call.
    void set(int x, int y, Rgb c) {
        if (!inside(x, y)) return;
        uint8_t *p = &pixels_[3 * (static_cast<size_t>(y) * width_ + x)];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    void fill_rect(int x, int y, int w, int h, Rgb c);
    void line(double x0, double y0, double x1, double y1, Rgb c);
    // Text in a 5x7 font scaled by `scale`; returns the width drawn.
    // Characters without a glyph are drawn as blanks.
    int text(int x, int y, std::string_view s, Rgb c, int scale = 1);
    static int text_width(std::string_view s, int scale = 1) { return static_cast<int>(s.size()) * 6 * scale; }
    static int text_height(int scale = 1) { return 7 * scale; }

    const std::vector<uint8_t> &pixels() const { return pixels_; }

private:
    int width_;
    int height_;
    std::vector<uint8_t> pixels_;  // rows top to bottom, r g b
};

// A perceptually ordered colour for t in [0, 1] (dark blue through green
// and yellow to red); t is clamped.
Rgb colour_map(double t);

// A vertical colour bar with its lowest and highest values and a title,
// standing in the box at (x, y) of `height` pixels; text and bar are
// enlarged `scale` times.
void draw_legend(RgbImage &image, int x, int y, int height, double low, double high, std::string_view title,
                 Rgb ink, int scale = 1);

// A bar of a round length in metres, at most `max_pixels` long, labelled,
// with its left end at (x, y).
void draw_scale_bar(RgbImage &image, int x, int y, double metres_per_pixel, int max_pixels, Rgb ink, int scale = 1);

// Writes the image as an 8-bit RGB PNG; throws Failure on an error.
void write_png(const std::string &path, const RgbImage &image);
// The same PNG in memory.
std::vector<uint8_t> png_bytes(const RgbImage &image);

}  // namespace ostrel
