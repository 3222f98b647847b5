// Draws the application icon (the mark, white on an accent tile) into a multi-size .ico.
//
//   make_icon OUT.ico
//
// Built and run on the build machine while the host is cross-compiled. The mark is the outline
// and stroke the alarm card paints, in its 48-unit design space. Every size is a 32-bit DIB
// with an AND mask, which all Windows versions (and Wine) read, 256 px included.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Point {
    double x;
    double y;
};
using Polygon = std::vector<Point>;
using Span = std::pair<double, double>;

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr std::uint8_t kAccent[3] = {0x0B, 0x5F, 0xD0};
constexpr std::uint8_t kMark[3] = {0xFF, 0xFF, 0xFF};
// Vertical samples per pixel; horizontal coverage is exact.
constexpr int kSubRows = 8;

void quad(Polygon& out, Point control, Point end, int steps = 8)
{
    const Point start = out.back();
    for (int i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const double a = (1 - t) * (1 - t), b = 2 * (1 - t) * t, c = t * t;
        out.push_back({a * start.x + b * control.x + c * end.x, a * start.y + b * control.y + c * end.y});
    }
}

Polygon markOutline()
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
Polygon stroke(Point a, Point b, double width)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length = std::hypot(dx, dy);
    const double nx = -dy / length * width / 2, ny = dx / length * width / 2;
    return {{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}};
}

Polygon roundedSquare(double size, double radius, int steps = 12)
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
void spans(const Polygon& polygon, double y, std::vector<Span>& out)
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

std::vector<double> coverage(const std::vector<Polygon>& polygons, int size)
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

void put16(std::vector<std::uint8_t>& out, unsigned value)
{
    out.push_back(value & 0xFF);
    out.push_back((value >> 8) & 0xFF);
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// One icon image: BITMAPINFOHEADER (height doubled for the mask), BGRA rows bottom-up, then
// the 1-bit AND mask, rows padded to 32 bits.
std::vector<std::uint8_t> drawImage(int size)
{
    const double scale = size * 0.62 / 48;
    const double offset = (size - 48 * scale) / 2;
    auto place = [&](Polygon polygon) {
        for (Point& p : polygon)
            p = {offset + p.x * scale, offset + p.y * scale};
        return polygon;
    };
    const std::vector<double> tile = coverage({roundedSquare(size, size * 0.22)}, size);
    const std::vector<double> mark = coverage({place(markOutline()), place(stroke({23, 34}, {46, 21}, 3.4))}, size);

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
            const size_t i = static_cast<size_t>(y * size + x);
            const double m = std::min(mark[i], tile[i]);
            for (int c = 2; c >= 0; --c)
                out.push_back(static_cast<std::uint8_t>(std::lround(kAccent[c] + (kMark[c] - kAccent[c]) * m)));
            out.push_back(static_cast<std::uint8_t>(std::lround(tile[i] * 255)));
        }
    }
    const int stride = (size + 31) / 32 * 4;
    for (int y = size - 1; y >= 0; --y) {
        std::vector<std::uint8_t> line(static_cast<size_t>(stride), 0);
        for (int x = 0; x < size; ++x) {
            if (std::lround(tile[static_cast<size_t>(y * size + x)] * 255) == 0)
                line[static_cast<size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUT.ico\n");
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> images;
    for (int size : kSizes)
        images.push_back(drawImage(size));

    std::vector<std::uint8_t> file;
    put16(file, 0);
    put16(file, 1);
    put16(file, static_cast<unsigned>(images.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        file.push_back(static_cast<std::uint8_t>(kSizes[i] % 256));  // 0 means 256
        file.push_back(static_cast<std::uint8_t>(kSizes[i] % 256));
        file.push_back(0);
        file.push_back(0);
        put16(file, 1);
        put16(file, 32);
        put32(file, static_cast<std::uint32_t>(images[i].size()));
        put32(file, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images)
        file.insert(file.end(), image.begin(), image.end());

    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
