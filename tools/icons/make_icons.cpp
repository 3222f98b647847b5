// Draws the icons the Linux build ships from the mark's geometry (shared with the Windows
// host's make_icon): the tray's listening and muted marks as multi-size .ico files, and the
// application icon as PNGs. The outputs are committed; run this after changing the art:
//
//   c++ -std=c++20 -O2 -o /tmp/make_icons tools/icons/make_icons.cpp && /tmp/make_icons app/assets
//
// Standard C++ only, so the PNGs carry their own small deflate coder.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mark_art.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Tile colour of the listening tray mark and of every application icon.
constexpr markArt::Rgb kAccent{0x0B, 0x5F, 0xD0};
// Tile colour of the muted tray mark.
constexpr markArt::Rgb kMuted{0x56, 0x66, 0x78};
// Colour of the mark drawn on each tile.
constexpr markArt::Rgb kMark{0xFF, 0xFF, 0xFF};
constexpr int kTraySizes[] = {16, 20, 22, 24, 32, 40, 48, 64};
constexpr int kAppSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Table-driven CRC-32 with the reflected polynomial that PNG uses. The table is built once, on
// first call. Passing a previous result as crc continues a checksum across calls, thanks to the
// inversion before and after.
std::uint32_t crc32(const std::uint8_t* data, size_t length, std::uint32_t crc = 0)
{
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t adler32(const Bytes& data)
{
    // a starts at 1 and b at 0, both kept modulo 65521. For the bytes {1, 2}: a goes 2, then 4,
    // and b goes 2, then 6, giving 0x00060004.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Packs a deflate bit stream: bits fill each output byte from its least significant bit upward.
class BitWriter {
public:
    explicit BitWriter(Bytes& out) : _out(out) {}

    // Plain values go least significant bit first.
    void bits(std::uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i)
            _bit((value >> i) & 1);
    }
    // Huffman codes go most significant bit first.
    void code(std::uint32_t value, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            _bit((value >> i) & 1);
    }
    void flush()
    {
        // Pads a partly filled last byte with zero bits. Without this the end-of-block code could
        // be lost.
        if (_count > 0)
            _out.push_back(_byte);
        _byte = 0;
        _count = 0;
    }

private:
    void _bit(std::uint32_t bit)
    {
        _byte |= static_cast<std::uint8_t>(bit << _count);
        if (++_count == 8)
            flush();
    }

    Bytes& _out;
    std::uint8_t _byte = 0;
    int _count = 0;
};

void literal(BitWriter& w, int value)
{
    // Fixed Huffman codes: symbols 0–143 get 8 bits from 0x30, 144–255 get 9 bits from 0x190,
    // 256–279 get 7 bits from 0, and 280–287 get 8 bits from 0xC0.
    if (value < 144)
        w.code(0x30 + value, 8);
    else if (value < 256)
        w.code(0x190 + value - 144, 9);
    else if (value < 280)
        w.code(value - 256, 7);
    else
        w.code(0xC0 + value - 280, 8);
}

void match(BitWriter& w, int length, int distance)
{
    static constexpr int lengthBase[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr int lengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr int distanceBase[] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097,
                                           6145, 8193, 12289, 16385, 24577};
    static constexpr int distanceExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Walks down to the last length base not above the length. Length 12 stops at base 11, index
    // 8, and is sent as symbol 265 with one extra bit holding 1.
    int l = 28;
    while (lengthBase[l] > length)
        --l;
    literal(w, 257 + l);
    w.bits(static_cast<std::uint32_t>(length - lengthBase[l]), lengthExtra[l]);
    // Distance 100 stops at base 97, index 13, and is sent as the 5-bit code 13 followed by 5
    // extra bits holding 3.
    int d = 29;
    while (distanceBase[d] > distance)
        --d;
    w.code(static_cast<std::uint32_t>(d), 5);
    w.bits(static_cast<std::uint32_t>(distance - distanceBase[d]), distanceExtra[d]);
}

// One final block with the fixed Huffman codes and greedy hash-chain matching: icons are long
// runs of a few colours, which this already shrinks well.
Bytes deflate(const Bytes& data)
{
    constexpr int kWindow = 32768, kMaxLength = 258, kMaxChain = 128;
    Bytes out;
    BitWriter w(out);
    // Block header: final-block bit 1, then block type 1, fixed Huffman codes.
    w.bits(1, 1);
    w.bits(1, 2);
    // head maps each 15-bit hash of three bytes to its latest position, and previous links each
    // position to the earlier one with the same hash.
    std::vector<int> head(1 << 15, -1), previous(data.size(), -1);
    auto hash = [&](size_t i) {
        return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & 0x7FFF;
    };
    auto insert = [&](size_t i) {
        // A position with fewer than three bytes left cannot be hashed, so it joins no chain.
        if (i + 2 < data.size()) {
            const int h = hash(i);
            previous[i] = head[h];
            head[h] = static_cast<int>(i);
        }
    };
    size_t i = 0;
    while (i < data.size()) {
        int bestLength = 0, bestDistance = 0;
        if (i + 2 < data.size()) {
            int candidate = head[hash(i)];
            // At most kMaxChain candidates, newest first. Chains end at -1, and the loop also
            // stops once a candidate is farther back than the window.
            for (int chain = 0; candidate >= 0 && chain < kMaxChain; ++chain, candidate = previous[candidate]) {
                const int distance = static_cast<int>(i) - candidate;
                if (distance > kWindow)
                    break;
                int length = 0;
                // A match may run past i into bytes it copies itself, which deflate allows, but
                // never beyond 258 bytes or the end of the data.
                const int limit = static_cast<int>(std::min<size_t>(kMaxLength, data.size() - i));
                while (length < limit && data[candidate + length] == data[i + length])
                    ++length;
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                    if (length == limit)
                        break;
                }
            }
        }
        // Greedy: the longest match here is taken at once. Shorter runs go out as literals, and
        // every covered position is still added to the chains.
        if (bestLength >= 3) {
            match(w, bestLength, bestDistance);
            for (int k = 0; k < bestLength; ++k)
                insert(i + k);
            i += static_cast<size_t>(bestLength);
        } else {
            literal(w, data[i]);
            insert(i);
            ++i;
        }
    }
    // Symbol 256 ends the block.
    literal(w, 256);
    w.flush();
    return out;
}

void put32be(Bytes& out, std::uint32_t value)
{
    // Big-endian, as PNG and zlib want: 0x0000000D becomes 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(Bytes& png, const char* type, const Bytes& data)
{
    // The length counts only the data, while the CRC covers the four type bytes and the data.
    put32be(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32be(png, crc32(body.data(), body.size()));
}

std::uint8_t paeth(int a, int b, int c)
{
    // Picks whichever of left, up and upper-left is closest to left + up - upper-left, with ties
    // going to left, then up. For a=10, b=20, c=15, p is 15 and c wins.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// RGBA, 8 bits per channel; each row gets the filter with the smallest sum of magnitudes.
Bytes png(const markArt::Image& image)
{
    const size_t stride = static_cast<size_t>(image.size) * 4;
    Bytes raw;
    Bytes zero(stride, 0);
    for (int y = 0; y < image.size; ++y) {
        const std::uint8_t* row = &image.rgba[static_cast<size_t>(y) * stride];
        const std::uint8_t* up = y > 0 ? row - stride : zero.data();
        Bytes best;
        long bestScore = -1;
        // Tries filter types 0 to 4: none, left, up, average and Paeth. The first filter with the
        // lowest score is kept.
        for (int filter = 0; filter < 5; ++filter) {
            Bytes line{static_cast<std::uint8_t>(filter)};
            long score = 0;
            for (size_t x = 0; x < stride; ++x) {
                // a is the same channel one pixel left, b is the byte above, and c is the one
                // above and left. All are 0 outside the image, and the first row uses the zero row
                // as the row above.
                const int a = x >= 4 ? row[x - 4] : 0, b = up[x], c = x >= 4 ? up[x - 4] : 0;
                const int predicted = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
                const auto value = static_cast<std::uint8_t>(row[x] - predicted);
                line.push_back(value);
                // Scores each byte as a signed difference, so 255 counts as 1; values near zero
                // compress best.
                score += value < 128 ? value : 256 - value;
            }
            if (bestScore < 0 || score < bestScore) {
                best = std::move(line);
                bestScore = score;
            }
        }
        raw.insert(raw.end(), best.begin(), best.end());
    }

    // zlib stream header, then the deflate data, then the Adler-32 of the filtered rows,
    // big-endian.
    Bytes zlib{0x78, 0x01};
    const Bytes compressed = deflate(raw);
    zlib.insert(zlib.end(), compressed.begin(), compressed.end());
    put32be(zlib, adler32(raw));

    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32be(header, static_cast<std::uint32_t>(image.size));
    put32be(header, static_cast<std::uint32_t>(image.size));
    // Bit depth 8, colour type 6 (RGBA), then default compression, filter and interlace methods.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", zlib);
    chunk(out, "IEND", {});
    return out;
}

bool writeTray(const std::string& path, markArt::Rgb tile, bool muted)
{
    std::vector<markArt::Image> images;
    // One image per tray size, all packed into a single .ico.
    for (int size : kTraySizes)
        images.push_back(markArt::drawTile(size, tile, kMark, muted));
    return markArt::writeFile(path, markArt::icoFile(images));
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons ASSETS_DIR   (writes tray/*.ico and icons/vornell-*.png)\n");
        return 2;
    }
    const std::string assets = argv[1];
    // Every output is attempted even after a failure, and all failures are reported together at
    // the end.
    std::vector<std::string> failed;
    if (!writeTray(assets + "/tray/mark.ico", kAccent, false))
        failed.push_back("tray/mark.ico");
    if (!writeTray(assets + "/tray/mark-muted.ico", kMuted, true))
        failed.push_back("tray/mark-muted.ico");
    for (int size : kAppSizes) {
        const std::string name = "icons/vornell-" + std::to_string(size) + ".png";
        if (!markArt::writeFile(assets + "/" + name, png(markArt::drawTile(size, kAccent, kMark))))
            failed.push_back(name);
    }
    for (const std::string& name : failed)
        std::fprintf(stderr, "make_icons: cannot write %s/%s\n", assets.c_str(), name.c_str());
    // 1 when any file could not be written; 2 is kept for wrong usage.
    return failed.empty() ? 0 : 1;
}
