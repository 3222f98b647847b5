// The mark's geometry and a small anti-aliased rasteriser for the icon generators: the Windows
// host's make_icon (.ico built into vornell.exe) and tools/icons/make_icons (the tray .ico files
// and the application's PNGs). Header-only and standard C++17, so either can be compiled with a
// bare compiler command on the build machine.
//
// The mark is the outline and stroke the alarm card paints, in its 48-unit design space.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace markArt {

struct Point {
    double x;
    double y;
};
using Polygon = std::vector<Point>;
using Span = std::pair<double, double>;

struct Rgb {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

// Straight (not premultiplied) RGBA, rows top-down.
struct Image {
    int size = 0;
    std::vector<std::uint8_t> rgba;
};

// Vertical samples per pixel; horizontal coverage is exact.
constexpr int kSubRows = 8;

inline void quad(Polygon& out, Point control, Point end, int steps = 8)
{
    const Point start = out.back();
    for (int i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const double a = (1 - t) * (1 - t), b = 2 * (1 - t) * t, c = t * t;
        out.push_back({a * start.x + b * control.x + c * end.x, a * start.y + b * control.y + c * end.y});
    }
}

inline Polygon markOutline()
{
    Polygon p{{24, 0}, {2.236, 43.528}};
    quad(p, {0, 48}, {5, 48});
    p.push_back({43, 48});
    quad(p, {48, 48}, {45.764, 43.528});
    p.insert(p.end(), {{31, 14}, {24.6, 17.2}, {35.606, 39.211}});
    quad(p, {36.5, 41}, {34.5, 41});
    p.push_back({13.5, 41});
    quad(p, {11.5, 41}, {12.394, 39.211});
    p.push_back({28, 8});
    return p;
}

// A butt-ended stroke is the rectangle around its segment.
inline Polygon stroke(Point a, Point b, double width)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    const double nx = -dy / length * width / 2, ny = dx / length * width / 2;
    return {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
}

// The mark's one stroke across the outline.
inline Polygon markStroke()
{
    return stroke({23, 34}, {46, 21}, 3.4);
}

inline Polygon roundedSquare(double size, double radius, int steps = 12)
{
    const double pi = std::acos(-1.0);
    const Point centres[] = {{size - radius, radius}, {size - radius, size - radius}, {radius, size - radius}, {radius, radius}};
    Polygon p;
    for (int corner = 0; corner < 4; ++corner) {
        for (int i = 0; i <= steps; ++i) {
            const double angle = (-90 + 90 * corner + 90.0 * i / steps) * pi / 180;
            p.push_back({centres[corner].x + radius * std::cos(angle), centres[corner].y + radius * std::sin(angle)});
        }
    }
    return p;
}

// Inside intervals of a polygon on the horizontal line y, by the non-zero winding rule.
inline void spans(const Polygon& polygon, double y, std::vector<Span>& out)
{
    std::vector<std::pair<double, int>> crossings;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const Point a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        if ((a.y <= y && y < b.y) || (b.y <= y && y < a.y))
            crossings.push_back({a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y), b.y > a.y ? 1 : -1});
    }
    std::sort(crossings.begin(), crossings.end());
    int winding = 0;
    double start = 0;
    for (const auto& [x, direction] : crossings) {
        if (winding == 0)
            start = x;
        winding += direction;
        if (winding == 0)
            out.push_back({start, x});
    }
}

// How much of each pixel of a size × size grid the union of the polygons covers, 0..1.
inline std::vector<double> coverage(const std::vector<Polygon>& polygons, int size)
{
    std::vector<double> cover(static_cast<size_t>(size * size), 0.0);
    for (int py = 0; py < size; ++py) {
        double* row = &cover[static_cast<size_t>(py * size)];
        for (int s = 0; s < kSubRows; ++s) {
            const double y = py + (s + 0.5) / kSubRows;
            std::vector<Span> found;
            for (const Polygon& polygon : polygons)
                spans(polygon, y, found);
            std::sort(found.begin(), found.end());
            std::vector<Span> merged;
            for (const Span& span : found) {
                if (!merged.empty() && span.first <= merged.back().second)
                    merged.back().second = std::max(merged.back().second, span.second);
                else
                    merged.push_back(span);
            }
            for (auto [a, b] : merged) {
                a = std::max(a, 0.0);
                b = std::min(b, static_cast<double>(size));
                if (b <= a)
                    continue;
                const int ia = static_cast<int>(a), ib = static_cast<int>(b);
                if (ia == ib) {
                    row[ia] += (b - a) / kSubRows;
                    continue;
                }
                row[ia] += (ia + 1 - a) / kSubRows;
                for (int x = ia + 1; x < std::min(ib, size); ++x)
                    row[x] += 1.0 / kSubRows;
                if (ib < size)
                    row[ib] += (b - ib) / kSubRows;
            }
        }
    }
    for (double& value : cover)
        value = std::min(value, 1.0);
    return cover;
}

// Maps the 48-unit design space into a size-pixel tile, the mark taking `share` of its side.
inline Polygon placed(Polygon polygon, int size, double share)
{
    const double scale = size * share / 48;
    const double offset = (size - 48 * scale) / 2;
    for (Point& p : polygon)
        p = {offset + p.x * scale, offset + p.y * scale};
    return polygon;
}

// The mark on a rounded tile. muted lays a slash across it, cut out of the mark by a gap of the
// tile's colour, so it still reads at 16 px.
inline Image drawTile(int size, Rgb tileColour, Rgb markColour, bool muted = false)
{
    constexpr double kShare = 0.62;
    const std::vector<double> tile = coverage({roundedSquare(size, size * 0.22)}, size);
    std::vector<double> mark = coverage({placed(markOutline(), size, kShare), placed(markStroke(), size, kShare)}, size);
    if (muted) {
        // From the tile's top-left corner area to its bottom-right, in design units.
        const Point from{-2, 2}, to{46, 50};
        const double width = 3.6, gap = 2.6;
        const std::vector<double> slash = coverage({placed(stroke(from, to, width), size, kShare)}, size);
        const std::vector<double> cut = coverage({placed(stroke(from, to, width + 2 * gap), size, kShare)}, size);
        for (size_t i = 0; i < mark.size(); ++i)
            mark[i] = std::max(mark[i] * (1 - cut[i]), slash[i]);
    }

    Image image;
    image.size = size;
    image.rgba.reserve(static_cast<size_t>(size * size * 4));
    const std::uint8_t tileRgb[3] = {tileColour.r, tileColour.g, tileColour.b};
    const std::uint8_t markRgb[3] = {markColour.r, markColour.g, markColour.b};
    for (size_t i = 0; i < tile.size(); ++i) {
        const double m = std::min(mark[i], tile[i]);
        for (int c = 0; c < 3; ++c)
            image.rgba.push_back(static_cast<std::uint8_t>(std::lround(tileRgb[c] + (markRgb[c] - tileRgb[c]) * m)));
        image.rgba.push_back(static_cast<std::uint8_t>(std::lround(tile[i] * 255)));
    }
    return image;
}

inline void put16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(value & 0xFF);
    out.push_back((value >> 8) & 0xFF);
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA rows bottom-up, then the
// 1-bit AND mask, rows padded to 32 bits. All Windows versions (and Wine) read this, 256 px
// included.
inline std::vector<std::uint8_t> icoImage(const Image& image)
{
    const int size = image.size;
    std::vector<std::uint8_t> out;
    put32(out, 40);
    put32(out, static_cast<std::uint32_t>(size));
    put32(out, static_cast<std::uint32_t>(size * 2));
    put16(out, 1);
    put16(out, 32);
    for (int i = 0; i < 6; ++i)
        put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* p = &image.rgba[static_cast<size_t>((y * size + x) * 4)];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    const int stride = (size + 31) / 32 * 4;
    for (int y = size - 1; y >= 0; --y) {
        std::vector<std::uint8_t> line(static_cast<size_t>(stride), 0);
        for (int x = 0; x < size; ++x) {
            if (image.rgba[static_cast<size_t>((y * size + x) * 4 + 3)] == 0)
                line[static_cast<size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// A multi-size .ico of the images, in the order given.
inline std::vector<std::uint8_t> icoFile(const std::vector<Image>& images)
{
    std::vector<std::vector<std::uint8_t>> encoded;
    for (const Image& image : images)
        encoded.push_back(icoImage(image));

    std::vector<std::uint8_t> file;
    put16(file, 0);
    put16(file, 1);
    put16(file, static_cast<unsigned>(images.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        file.push_back(static_cast<std::uint8_t>(images[i].size % 256)); // 0 means 256
        file.push_back(static_cast<std::uint8_t>(images[i].size % 256));
        file.push_back(0);
        file.push_back(0);
        put16(file, 1);
        put16(file, 32);
        put32(file, static_cast<std::uint32_t>(encoded[i].size()));
        put32(file, offset);
        offset += static_cast<std::uint32_t>(encoded[i].size());
    }
    for (const auto& image : encoded)
        file.insert(file.end(), image.begin(), image.end());
    return file;
}

inline bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return std::fclose(out) == 0 && written;
}

}
