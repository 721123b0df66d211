/*
 * Renders the samples as a reduced grey PNG, either plain or with the crop box and the detected
 * lines in colour. Both writers take their grey from ViewerGrey, which stretches the contrast by
 * percentiles and averages the samples into preview cells. The overlay paints one Canvas in a
 * fixed order, image, then lines, then box sides, so that later strokes cover earlier ones.
 * Positions pass through three scales on the way: input pixels, the half-scale pixels of the
 * candidates, and preview pixels.
 */
#include "cli/overlay.h"

#include <algorithm>
#include <cmath>

#include "boundary/internal_api.h"
#include "io/image_io.h"

namespace quorvel::tool {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
};
// Borders a blade line settled are solid green; borders at the default inset
// or moved to the image edge (no line seen) dashed cyan; corrected by hand,
// solid magenta.
constexpr Rgb kLineBorder{0, 220, 0};
constexpr Rgb kOpenBorder{0, 200, 255};
constexpr Rgb kHandBorder{230, 0, 230};
// Detected lines are yellow when they won a selection step and red otherwise.
constexpr Rgb kChosenLine{255, 210, 0};
constexpr Rgb kOtherLine{230, 40, 40};

// An RGB picture that starts black, stored row by row with three bytes a pixel and no padding, the
// layout handed to WritePngRgb.
class Canvas {
public:
    Canvas(std::int32_t width, std::int32_t height)
        : width_(width), height_(height), pixels_(std::size_t(width) * std::size_t(height) * 3, 0) {}

    void Set(std::int64_t x, std::int64_t y, Rgb c) {
        // Clipping here lets the line and border code pass points beyond the picture without
        // checks of its own.
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        std::uint8_t* p = &pixels_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
    }
    // Both ends are included; nothing is drawn when an end lies before its start.
    void Fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, Rgb c) {
        for (std::int64_t y = y0; y <= y1; ++y)
            for (std::int64_t x = x0; x <= x1; ++x) Set(x, y, c);
    }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    const std::uint8_t* data() const { return pixels_.data(); }

private:
    std::int32_t width_, height_;
    std::vector<std::uint8_t> pixels_;
};

// The source samples [first, last) that each preview cell averages along one
// axis; when upscaling, a cell reads the one sample it falls on.
struct Cells {
    std::vector<std::int64_t> first, last;
};

// Cell i runs from i * source / preview to the start of the next cell, so a reduction leaves no
// gaps or overlaps: 10 samples in 4 cells give [0,2), [2,5), [5,7) and [7,10). The product is
// taken in 64 bits to avoid overflow.
Cells CellRanges(std::int32_t source, std::int32_t preview) {
    Cells cells{std::vector<std::int64_t>(std::size_t(preview)), std::vector<std::int64_t>(std::size_t(preview))};
    for (std::int32_t i = 0; i < preview; ++i) {
        const std::int64_t first = std::int64_t(i) * source / preview;
        cells.first[std::size_t(i)] = first;
        // At least one sample per cell, which keeps the divisor in ViewerGrey above zero: 2
        // samples in 4 cells are read as 0, 0, 1, 1.
        cells.last[std::size_t(i)] = std::max(first + 1, std::int64_t(i + 1) * source / preview);
    }
    return cells;
}

// The grey of a radiograph viewer: unexposed bright, stretched between the
// 0.5 % and 99.5 % points of the samples; previewWidth x previewHeight bytes.
std::vector<std::uint8_t> ViewerGrey(const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height,
                                     std::int32_t previewWidth, std::int32_t previewHeight) {
    std::vector<std::uint64_t> histogram(65536, 0);
    for (std::uint16_t v : samples) ++histogram[v];
    const std::uint64_t total = samples.size();
    std::uint64_t seen = 0;
    double low = 0, high = 65535;
    bool haveLow = false;
    for (std::size_t v = 0; v < histogram.size(); ++v) {
        seen += histogram[v];
        // The percentages are compared in whole numbers, without rounding: of 1000 samples, low is
        // the value of the 6th smallest and high that of the 995th.
        if (!haveLow && seen * 200 > total) {
            low = double(v);
            haveLow = true;
        }
        if (seen * 200 >= total * 199) {
            high = double(v);
            break;
        }
    }
    // A flat image puts both points on one value; a gap of 1 keeps the division below defined.
    if (high <= low) high = low + 1;

    const Cells xs = CellRanges(width, previewWidth);
    const Cells ys = CellRanges(height, previewHeight);
    std::vector<std::uint8_t> grey(std::size_t(previewWidth) * std::size_t(previewHeight));
    std::vector<double> sums(static_cast<std::size_t>(previewWidth));
    for (std::int32_t py = 0; py < previewHeight; ++py) {
        const std::size_t j = std::size_t(py);
        // One row of cells is summed at a time, so the source is read in memory order and a single
        // line of sums is enough.
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::int64_t y = ys.first[j]; y < ys.last[j]; ++y) {
            const std::uint16_t* row = samples.data() + std::size_t(y) * std::size_t(width);
            for (std::size_t i = 0; i < sums.size(); ++i)
                for (std::int64_t x = xs.first[i]; x < xs.last[i]; ++x) sums[i] += row[x];
        }
        for (std::size_t i = 0; i < sums.size(); ++i) {
            const double count = double(ys.last[j] - ys.first[j]) * double(xs.last[i] - xs.first[i]);
            // Means outside the two points are clamped, so a few extreme samples cannot flatten
            // the contrast of the rest.
            const double level = std::clamp((sums[i] / count - low) / (high - low), 0.0, 1.0);
            // Turned over, so low samples come out bright: with low 100 and high 300, a mean of
            // 150 is level 0.25 and grey 191.
            grey[j * sums.size() + i] = std::uint8_t(std::lround(255.0 * (1.0 - level)));
        }
    }
    return grey;
}

// The canvas size sets the preview size, so each grey value maps to exactly one canvas pixel.
void DrawImage(Canvas& canvas, const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height) {
    const std::vector<std::uint8_t> grey = ViewerGrey(samples, width, height, canvas.width(), canvas.height());
    for (std::int32_t y = 0; y < canvas.height(); ++y)
        for (std::int32_t x = 0; x < canvas.width(); ++x) {
            const std::uint8_t g = grey[std::size_t(y) * std::size_t(canvas.width()) + std::size_t(x)];
            canvas.Set(x, y, {g, g, g});
        }
}

// A candidate satisfies x cos(a) - y sin(a) = s * distance in half-scale
// pixels, s = +1 in the right and bottom bands and -1 in the top and left ones;
// the half-scale pixel k covers the input's pixels 2k and 2k + 1.
void DrawLine(Canvas& canvas, const BorderCandidate& line, double scale, Rgb colour) {
    // The band supplies the sign and the axis to step along; an angle without one leaves the line
    // undrawn.
    const Band* band = ScoredBand(line.angle);
    if (band == nullptr) return;
    const double sign = band->far ? 1.0 : -1.0;
    const double a = double(line.angle) * 3.14159265358979323846 / 180.0;
    const double c = std::cos(a), s = std::sin(a), d = sign * double(line.distance);
    // Works from pixel centres, as half-scale pixel k has its centre at 2k + 1 in the input. At
    // scale 0.5, preview pixel 10 has its centre at input 21, which is half-scale 10; toPreview
    // takes that back to 10.
    const auto toWork = [&](std::int32_t p) { return ((double(p) + 0.5) / scale - 1.0) / 2.0; };
    const auto toPreview = [&](double w) { return std::int64_t(std::floor((2.0 * w + 1.0) * scale)); };
    // The equation is solved for x once per row, so a steep line has no gaps. At angle 0 with sign
    // +1, x is simply the distance.
    if (!band->horizontal) {
        for (std::int32_t py = 0; py < canvas.height(); ++py) {
            const double y = toWork(py);
            canvas.Set(toPreview((d + y * s) / c), py, colour);
        }
    } else {
        // Here it is solved for y once per column instead, dividing by the sine. At angle 90 with
        // sign -1, y is the distance.
        for (std::int32_t px = 0; px < canvas.width(); ++px) {
            const double x = toWork(px);
            canvas.Set(px, toPreview((x * c - d) / s), colour);
        }
    }
}

}  // namespace

void WritePreview(const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height,
                  std::int32_t previewSize, const std::string& path) {
    const PreviewSize size = PreviewSizeOf(width, height, previewSize);
    LoadedImage preview;
    // The sample list starts empty and is filled row by row below, one 8-bit grey value per pixel.
    preview.image = {Format::Png, size.width, size.height, 8, {}, Polarity::Display, ""};
    for (std::uint8_t g : ViewerGrey(samples, width, height, size.width, size.height))
        preview.image.samples.push_back(g);
    WriteImageFile(preview, Format::Png, path);
}

void WriteOverlay(const std::vector<std::uint16_t>& samples, std::int32_t width, std::int32_t height,
                  const CropRect& box, const BorderRules& rules, const PipelineTrace* trace, std::int32_t previewSize,
                  const std::string& path) {
    // One factor serves both axes, taken from the longer side: 4000 x 3000 at a preview size of
    // 1000 gives 0.25. The box and the lines must share it to stay aligned.
    const double scale = double(previewSize) / double(std::max(width, height));
    const PreviewSize size = PreviewSizeOf(width, height, previewSize);
    Canvas canvas(size.width, size.height);
    DrawImage(canvas, samples, width, height);

    // Without a trace, or when detection did not complete, only the image and the box are drawn.
    if (trace != nullptr && trace->detection.completed) {
        for (const BorderCandidate& line : trace->detection.candidates) {
            // Candidates are matched to winning steps by value, and angle, distance and position
            // must all agree.
            const bool chosen = std::any_of(trace->detection.selection.steps.begin(),
                                            trace->detection.selection.steps.end(), [&](const SelectionStep& s) {
                                                return s.won && s.line.angle == line.angle &&
                                                       s.line.distance == line.distance &&
                                                       s.line.position == line.position;
                                            });
            DrawLine(canvas, line, scale, chosen ? kChosenLine : kOtherLine);
        }
    }

    // Border thickness grows with the preview: 1 pixel at size 300, 2 at 1024.
    const std::int64_t t = std::max<std::int32_t>(1, previewSize / 512);
    // Rounded outwards, with right and bottom taken as exclusive edges: at scale 0.25, left 101
    // and right 900 give columns 25 to 224.
    const std::int64_t x0 = std::int64_t(std::floor(box.left * scale));
    const std::int64_t x1 = std::int64_t(std::ceil(box.right * scale)) - 1;
    const std::int64_t y0 = std::int64_t(std::floor(box.top * scale));
    const std::int64_t y1 = std::int64_t(std::ceil(box.bottom * scale)) - 1;
    // One side: a band t pixels wide starting at `across`, running from `from`
    // to `to` along the side, dashed 6t on and 4t off when no line settled it.
    const auto side = [&](bool vertical, std::int64_t across, std::int64_t from, std::int64_t to, BorderRule rule) {
        const Rgb colour = rule == BorderRule::Line   ? kLineBorder
                           : rule == BorderRule::Hand ? kHandBorder
                                                      : kOpenBorder;
        // Colour and dashing are chosen separately, so a further BorderRule value would show as
        // solid cyan unless it is handled in both places.
        const bool dashed = rule == BorderRule::Inset || rule == BorderRule::Edge;
        for (std::int64_t at = from; at <= to; ++at) {
            // Counted from the start of the side, so each dashed side begins with a dash; with t =
            // 2, 12 pixels are drawn and 8 left out.
            if (dashed && (at - from) % (10 * t) >= 6 * t) continue;
            if (vertical)
                canvas.Fill(across, at, across + t - 1, at, colour);
            else
                canvas.Fill(at, across, at, across + t - 1, colour);
        }
    };
    side(true, x0, y0, y1, rules.left);
    // Right and bottom start t - 1 pixels back, so that the border thickens inwards and its outer
    // edge stays on the box: x1 = 224 with t = 2 fills columns 223 and 224. Top and bottom are
    // drawn last and so own the corners.
    side(true, x1 - t + 1, y0, y1, rules.right);
    side(false, y0, x0, x1, rules.top);
    side(false, y1 - t + 1, x0, x1, rules.bottom);
    WritePngRgb(canvas.data(), canvas.width(), canvas.height(), path);
}

}  // namespace quorvel::tool
