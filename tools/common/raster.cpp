/*
 * Draws into a buffer of three bytes a pixel and encodes it as PNG through libpng. Rectangles,
 * lines and glyphs end in RgbImage::set, which drops pixels outside the image, so the legend and
 * scale bar need no clipping of their own. write_png and png_bytes share encode_png and differ
 * only in the sink that receives the encoded bytes.
 */
#include "raster.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "output_file.h"

namespace ostrel {
namespace {

struct Glyph {
    char c;
    uint8_t rows[7];  // five bits each, leftmost column highest
};

// Searched from the front by glyph_of, so the order is free. There is no entry for a space: it
// takes the path of a missing glyph and leaves a gap.
constexpr Glyph kFont[] = {
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {'a', {0b00000, 0b00000, 0b01110, 0b00001, 0b01111, 0b10001, 0b01111}},
    {'b', {0b10000, 0b10000, 0b10110, 0b11001, 0b10001, 0b10001, 0b11110}},
    {'c', {0b00000, 0b00000, 0b01110, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'d', {0b00001, 0b00001, 0b01101, 0b10011, 0b10001, 0b10001, 0b01111}},
    {'e', {0b00000, 0b00000, 0b01110, 0b10001, 0b11111, 0b10000, 0b01110}},
    {'f', {0b00110, 0b01001, 0b01000, 0b11100, 0b01000, 0b01000, 0b01000}},
    {'g', {0b00000, 0b01111, 0b10001, 0b10001, 0b01111, 0b00001, 0b01110}},
    {'h', {0b10000, 0b10000, 0b10110, 0b11001, 0b10001, 0b10001, 0b10001}},
    {'i', {0b00100, 0b00000, 0b01100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'j', {0b00010, 0b00000, 0b00110, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'k', {0b10000, 0b10000, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010}},
    {'l', {0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'m', {0b00000, 0b00000, 0b11010, 0b10101, 0b10101, 0b10001, 0b10001}},
    {'n', {0b00000, 0b00000, 0b10110, 0b11001, 0b10001, 0b10001, 0b10001}},
    {'o', {0b00000, 0b00000, 0b01110, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'p', {0b00000, 0b00000, 0b11110, 0b10001, 0b11110, 0b10000, 0b10000}},
    {'q', {0b00000, 0b00000, 0b01101, 0b10011, 0b01111, 0b00001, 0b00001}},
    {'r', {0b00000, 0b00000, 0b10110, 0b11001, 0b10000, 0b10000, 0b10000}},
    {'s', {0b00000, 0b00000, 0b01110, 0b10000, 0b01110, 0b00001, 0b11110}},
    {'t', {0b01000, 0b01000, 0b11100, 0b01000, 0b01000, 0b01001, 0b00110}},
    {'u', {0b00000, 0b00000, 0b10001, 0b10001, 0b10001, 0b10011, 0b01101}},
    {'v', {0b00000, 0b00000, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'w', {0b00000, 0b00000, 0b10001, 0b10001, 0b10101, 0b10101, 0b01010}},
    {'x', {0b00000, 0b00000, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001}},
    {'y', {0b00000, 0b00000, 0b10001, 0b10001, 0b01111, 0b00001, 0b01110}},
    {'z', {0b00000, 0b00000, 0b11111, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'.', {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b01100, 0b01100}},
    {'-', {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000}},
    {'+', {0b00000, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0b00000}},
    {':', {0b00000, 0b01100, 0b01100, 0b00000, 0b01100, 0b01100, 0b00000}},
    {'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {'/', {0b00000, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b00000}},
};

// Capitals borrow the lower-case shapes. Null means no glyph, and text() then only moves its pen
// on.
const Glyph *glyph_of(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const Glyph &g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

// One decimal below 100 and none from there on: 12.34 gives "12.3", 123.4 gives "123".
std::string label(double value) {
    if (std::fabs(value) < 0.05) value = 0;  // no "-0.0"
    char text[32];
    std::snprintf(text, sizeof text, std::fabs(value) >= 100 ? "%.0f" : "%.1f", value);
    return text;
}

// Frees the libpng structures whether encode_png returns or throws. Both start as null, so a start
// that failed halfway can be released too.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

// Where the PNG's bytes go. No exception may cross libpng: a sink keeps
// its first error for the caller to report.
struct PngSink {
    virtual ~PngSink() = default;
    virtual void put(const png_bytep bytes, size_t n) = 0;
};

struct FileSink : PngSink {
    explicit FileSink(OutputFile &out) : out(out) {}
    void put(const png_bytep bytes, size_t n) override {
        // After the first error later chunks are dropped, so its errno is not replaced by a later
        // one.
        if (!out.failed() && std::fwrite(bytes, 1, n, out.stream()) != n) out.fail(errno);
    }
    OutputFile &out;
};

struct MemorySink : PngSink {
    void put(const png_bytep bytes, size_t n) override { this->bytes.insert(this->bytes.end(), bytes, bytes + n); }
    std::vector<uint8_t> bytes;
};

void write_to_sink(png_structp png, png_bytep bytes, size_t n) {
    static_cast<PngSink *>(png_get_io_ptr(png))->put(bytes, n);
}

// libpng must be given a flush function of its own here: with null it falls back to one that
// treats the sink pointer as a FILE.
void flush_nothing(png_structp) {}

// Throws Failure naming `what` when libpng cannot start or fails.
void encode_png(const RgbImage &image, PngSink &sink, const std::string &what) {
    PngWrite w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (w.png != nullptr) w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) throw Failure("cannot start a PNG for " + what);
    // libpng reports errors by jumping back to this line, so the exception starts in this frame
    // and not inside libpng. `w` exists before the jump point and is destroyed as usual. Objects
    // with destructors must not be created below, because the jump would skip them.
    if (setjmp(png_jmpbuf(w.png))) throw Failure("cannot write " + what);
    png_set_write_fn(w.png, &sink, write_to_sink, flush_nothing);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(image.width()), static_cast<png_uint_32>(image.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    // Rows are packed without padding: a width of 100 pixels makes 300 bytes a row.
    const size_t stride = 3 * static_cast<size_t>(image.width());
    for (int row = 0; row < image.height(); ++row)
        png_write_row(w.png, image.pixels().data() + stride * static_cast<size_t>(row));
    png_write_end(w.png, w.info);
}

}  // namespace

// The sizes are widened before they are multiplied, because the byte count of a large image does
// not fit an int.
RgbImage::RgbImage(int width, int height, Rgb fill)
    : width_(width), height_(height), pixels_(3 * static_cast<size_t>(width) * static_cast<size_t>(height)) {
    for (size_t i = 0; i < pixels_.size(); i += 3) {
        pixels_[i] = fill.r;
        pixels_[i + 1] = fill.g;
        pixels_[i + 2] = fill.b;
    }
}

// The ranges are cut to the image before looping, so a rectangle mostly outside costs only its
// visible pixels; a width or height of zero or less draws nothing.
void RgbImage::fill_rect(int x, int y, int w, int h, Rgb c) {
    for (int yy = std::max(y, 0); yy < std::min(y + h, height_); ++yy)
        for (int xx = std::max(x, 0); xx < std::min(x + w, width_); ++xx) set(xx, yy, c);
}

void RgbImage::line(double x0, double y0, double x1, double y1, Rgb c) {
    // One step per pixel along the longer axis, so neighbouring samples are at most a pixel apart
    // on either axis and the line has no gaps. From (0, 0) to (4, 2) takes 4 steps and passes (2,
    // 1) halfway.
    const double steps = std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
    // A segment far outside the image would cost steps for nothing.
    if (!(steps < 4.0 * (width_ + height_))) return;
    for (int i = 0; i <= static_cast<int>(steps); ++i) {
        // A segment of no length has zero steps; it sets one pixel and must not divide by them.
        const double f = steps > 0 ? i / steps : 0;
        set(static_cast<int>(std::lround(x0 + f * (x1 - x0))), static_cast<int>(std::lround(y0 + f * (y1 - y0))), c);
    }
}

int RgbImage::text(int x, int y, std::string_view s, Rgb c, int scale) {
    int pen = x;
    for (char ch : s) {
        if (const Glyph *g = glyph_of(ch))
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g->rows[row] & (0b10000 >> col)) fill_rect(pen + col * scale, y + row * scale, scale, scale, c);
        // Five columns of glyph and one of space, also for a missing glyph, which keeps the result
        // equal to text_width(): two characters at scale 2 take 24 pixels.
        pen += 6 * scale;
    }
    return pen - x;
}

Rgb colour_map(double t) {
    struct Stop {
        double t;
        double r, g, b;
    };
    static constexpr Stop kStops[] = {{0.0, 40, 30, 120},  {0.2, 30, 110, 220}, {0.4, 30, 190, 170},
                                      {0.6, 120, 220, 60}, {0.8, 250, 200, 30}, {1.0, 220, 40, 30}};
    // Written as a negation so that NaN becomes 0 as well.
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    // Finds the pair of stops around t and mixes them linearly. For t = 0.5, i ends at 3, the
    // stops are 0.4 and 0.6, f is 0.5 and the colour is (75, 205, 115).
    size_t i = 1;
    while (i + 1 < std::size(kStops) && t > kStops[i].t) ++i;
    const Stop &a = kStops[i - 1], &b = kStops[i];
    const double f = (t - a.t) / (b.t - a.t);
    auto mix = [f](double u, double v) { return static_cast<uint8_t>(std::lround(u + f * (v - u))); };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

void draw_legend(RgbImage &image, int x, int y, int height, double low, double high, std::string_view title,
                 Rgb ink, int scale) {
    const int bar_width = 8 * scale;
    // The title and a small gap come out of `height`: at scale 1 and height 100 the bar starts 10
    // pixels down and is 90 tall.
    const int top = y + RgbImage::text_height(scale) + 3 * scale;
    const int bar_height = height - (top - y);
    image.text(x, y, title, ink, scale);
    // The top row gets t = 1 and the last one t = 0; the max() avoids dividing by zero for a bar
    // of one row.
    for (int row = 0; row < bar_height; ++row)
        image.fill_rect(x, top + row, bar_width, 1, colour_map(1.0 - static_cast<double>(row) / std::max(bar_height - 1, 1)));
    image.text(x + bar_width + 2 * scale, top, label(high), ink, scale);
    image.text(x + bar_width + 2 * scale, top + bar_height - RgbImage::text_height(scale), label(low), ink, scale);
}

void draw_scale_bar(RgbImage &image, int x, int y, double metres_per_pixel, int max_pixels, Rgb ink, int scale) {
    // Takes the largest power of ten up to `longest`, then tries 5 and 2 times that. At 0.3 metres
    // a pixel and 200 pixels, `longest` is 60, so 10 becomes 50 m, drawn 167 pixels wide.
    double length = 1;
    const double longest = max_pixels * metres_per_pixel;
    while (length * 10 <= longest) length *= 10;
    if (length * 5 <= longest)
        length *= 5;
    else if (length * 2 <= longest)
        length *= 2;
    const int pixels = static_cast<int>(std::lround(length / metres_per_pixel));
    image.fill_rect(x, y - 2 * scale, pixels, 2 * scale, ink);
    // The end ticks rise 6 * scale above y; the label's bottom lies at 8 * scale, clear of them.
    image.fill_rect(x, y - 6 * scale, scale, 6 * scale, ink);
    image.fill_rect(x + pixels - scale, y - 6 * scale, scale, 6 * scale, ink);
    char text[32];
    std::snprintf(text, sizeof text, "%g m", length);
    image.text(x + pixels / 2 - RgbImage::text_width(text, scale) / 2, y - 8 * scale - RgbImage::text_height(scale), text,
               ink, scale);
}

void write_png(const std::string &path, const RgbImage &image) {
    OutputFile out(path);
    FileSink sink(out);
    encode_png(image, sink, path);
    // Reached only when encode_png did not throw.
    out.commit();
}

std::vector<uint8_t> png_bytes(const RgbImage &image) {
    MemorySink sink;
    encode_png(image, sink, "an image in memory");
    // A member is not moved out by a plain return, so without the move the whole PNG would be
    // copied.
    return std::move(sink.bytes);
}

}  // namespace ostrel
