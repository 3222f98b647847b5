// Draws the application icon (the mark, white on an accent tile) into a multi-size .ico.
//
//   make_icon OUT.ico
//
// Built and run on the build machine while the host is cross-compiled. The geometry and the
// rasteriser are shared with tools/icons/make_icons, which draws the same mark for Linux.
#include <cstdio>
#include <vector>

#include "../../tools/icons/mark_art.h"

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr markArt::Rgb kAccent{0x0B, 0x5F, 0xD0};
constexpr markArt::Rgb kMark{0xFF, 0xFF, 0xFF};

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icon OUT.ico\n");
        return 2;
    }
    std::vector<markArt::Image> images;
    for (int size : kSizes)
        images.push_back(markArt::drawTile(size, kAccent, kMark));
    if (!markArt::writeFile(argv[1], markArt::icoFile(images))) {
        std::fprintf(stderr, "make_icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
