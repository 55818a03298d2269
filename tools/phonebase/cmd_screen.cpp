// Screen commands: the frame buffer as PNG, pictures to pixel files and
// back, and font files built from GNU Unifont or BDF fonts. IN and OUT are
// workstation paths; outputs replace their file only once whole.
#include <fcntl.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dotScreen.h"
#include "fontBuilder.h"
#include "kivDevice.h"
#include "kivFile.h"
#include "tool.h"

namespace {

// 8-bit RGB pixels, row-major.
struct RgbImage {
    // The three fields are set together: rgb holds width * height * 3 bytes with no padding
    // between rows, which encodePng and pixelFileOf count on.
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// 5 and 6 bits widened so that full scale stays full scale; narrowing
// back with >> 3 and >> 2 gives the same 565 value.
void rgbOf565(uint16_t p, uint8_t* out) {
    // The top bits are repeated in the low ones: red 31 gives 248 + 7 = 255, and green 32 gives
    // 128 + 2 = 130, which >> 2 turns back into 32. A plain shift would leave full white at 248,
    // 252, 248.
    unsigned r = p >> 11, g = (p >> 5) & 0x3F, b = p & 0x1F;
    out[0] = static_cast<uint8_t>((r << 3) | (r >> 2));
    out[1] = static_cast<uint8_t>((g << 2) | (g >> 4));
    out[2] = static_cast<uint8_t>((b << 3) | (b >> 2));
}

// An option the loop did not take (misspelt, or missing its value) must
// not become a file name, least of all the output's.
bool isOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The one way out for pictures and fonts alike. The bytes must be complete before the call, so a
// failed conversion never touches the output.
bool writeOutput(const std::string& path, const std::string& bytes) {
    return kivWriteBinFile(pbtool::libraryPath(path).c_str(), bytes.data(), static_cast<int>(bytes.size()));
}

bool encodePng(const RgbImage& image, std::string& out) {
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t nSize = 0;
    // The first call has no buffer and only finds out the size, the second writes. The row stride
    // of 0 tells libpng that the rows are packed without gaps.
    if (!png_image_write_to_memory(&png, nullptr, &nSize, 0, image.rgb.data(), 0, nullptr))
        return false;
    out.resize(nSize);
    if (!png_image_write_to_memory(&png, &out[0], &nSize, 0, image.rgb.data(), 0, nullptr))
        return false;
    // The second call sets nSize to the bytes it wrote, and the string is cut to that, so no
    // filler follows the picture.
    out.resize(nSize);
    return true;
}

bool decodePng(const std::string& bytes, RgbImage& image, std::string& error) {
    png_image png;
    memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        error = png.message;
        return false;
    }
    png.format = PNG_FORMAT_RGB; // transparency is composited on black
    // The size from the PNG's header is checked before any pixel memory is set aside, so a small
    // file that claims a huge picture costs nothing.
    if (png.width < 1 || png.width > PIXEL_FILE_MAX_WIDTH || png.height < 1 || png.height > PIXEL_FILE_MAX_HEIGHT) {
        error = "a pixel file holds at most " + std::to_string(PIXEL_FILE_MAX_WIDTH) + "x" +
                std::to_string(PIXEL_FILE_MAX_HEIGHT) + " pixels, the picture has " + std::to_string(png.width) +
                "x" + std::to_string(png.height);
        // Needed because the reading is given up between begin and finish. In the other failures
        // libpng has already released its own data.
        png_image_free(&png);
        return false;
    }
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgb.resize(PNG_IMAGE_SIZE(png));
    png_color black = {0, 0, 0};
    if (!png_image_finish_read(&png, &black, image.rgb.data(), 0, nullptr)) {
        error = png.message;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// screen png

bool readScreen(const std::string& device, RgbImage& image, std::string& error) {
    int fd = kivDevOpen(device.c_str(), O_RDWR);
    if (fd < 0) {
        error = "cannot open " + device + ": " + strerror(errno);
        return false;
    }
    kivFbFixScreenInfo fix;
    kivFbVarScreenInfo var;
    memset(&fix, 0, sizeof(fix));
    memset(&var, 0, sizeof(var));
    if (kivDevIoctlPtr(fd, KIV_FBIOGET_FSCREENINFO, &fix) < 0 || kivDevIoctlPtr(fd, KIV_FBIOGET_VSCREENINFO, &var) < 0) {
        error = device + " gives no screen information: " + strerror(errno);
        kivDevClose(fd);
        return false;
    }
    uint32_t bpp = var.bits_per_pixel;
    // Worked out in 64 bits, so that a large offset is not cut off before the comparison. Example:
    // two pages of 240x320 at 16 bits have 480 bytes a line; with yoffset 320 the page ends at 640
    // * 480 = 307200, and smem_len must be at least that.
    uint64_t pageEnd = (static_cast<uint64_t>(var.yoffset) + var.yres) * fix.line_length;
    // These checks are what keeps the copy loop inside the mapping: a row of pixels must fit in
    // line_length and the last row in smem_len. The limit of 16384 also keeps the int arithmetic
    // on x and y below from overflowing.
    if ((bpp != 8 && bpp != 16 && bpp != 32) || var.xres < 1 || var.yres < 1 || var.xres > 16384 ||
        var.yres > 16384 || static_cast<uint64_t>(var.xres) * bpp / 8 > fix.line_length || pageEnd > fix.smem_len) {
        error = device + ": cannot read a " + std::to_string(bpp) + "-bit " + std::to_string(var.xres) + "x" +
                std::to_string(var.yres) + " screen of " + std::to_string(fix.smem_len) + " bytes";
        kivDevClose(fd);
        return false;
    }
    void* p = kivDevMmap(fd, fix.smem_len, KIV_PROT_READ, KIV_MAP_SHARED, 0);
    kivDevClose(fd);
    if (p == nullptr) {
        error = "cannot map " + device + ": " + strerror(errno);
        return false;
    }
    image.width = static_cast<int>(var.xres);
    image.height = static_cast<int>(var.yres);
    image.rgb.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3);
    // Starts at yoffset, so on a screen with several pages the one being shown is saved, not
    // simply the first in memory.
    const uint8_t* page = static_cast<const uint8_t*>(p) + static_cast<size_t>(var.yoffset) * fix.line_length;
    for (int y = 0; y < image.height; ++y) {
        // Rows in memory are line_length apart, which may be more than the pixels need, while the
        // output rows are packed; so the two sides step by different amounts.
        const uint8_t* row = page + static_cast<size_t>(y) * fix.line_length;
        uint8_t* out = &image.rgb[static_cast<size_t>(y) * static_cast<size_t>(image.width) * 3];
        for (int x = 0; x < image.width; ++x, out += 3) {
            if (bpp == 16) {
                uint16_t v;
                // memcpy reads the pixel without asking for any alignment of the row address,
                // which a cast to uint16_t* would.
                memcpy(&v, row + x * 2, 2);
                rgbOf565(v, out);
            } else if (bpp == 32) {
                uint32_t v;
                memcpy(&v, row + x * 4, 4);
                // The top byte is dropped, since the PNG has no alpha: 0x80FF0000 is saved as 255,
                // 0, 0.
                out[0] = static_cast<uint8_t>(v >> 16);
                out[1] = static_cast<uint8_t>(v >> 8);
                out[2] = static_cast<uint8_t>(v);
            } else {
                out[0] = out[1] = out[2] = row[x]; // a transparency plane: one byte per pixel
            }
        }
    }
    kivDevMunmap(p, fix.smem_len);
    return true;
}

int cmdScreenPng(pbtool::Context& ctx) {
    std::vector<std::string>& a = ctx.args;
    std::string fb = "0", out;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--fb" && i + 1 < a.size())
            fb = a[++i];
        else if (out.empty() && !isOption(a[i]))
            out = a[i];
        else
            return pbtool::usageError(ctx);
    }
    if (out.empty() || (fb != "0" && fb != "2"))
        return pbtool::usageError(ctx);
    RgbImage image;
    std::string error, png;
    if (!readScreen("/dev/fb/" + fb, image, error))
        return pbtool::fail(error);
    if (!encodePng(image, png) || !writeOutput(out, png))
        return pbtool::fail("cannot write " + out);
    return 0;
}

const pbtool::Subcommand s_screenVerbs[] = {
    {"png", "[--fb 0|2] OUT", "save a frame buffer as a PNG", cmdScreenPng, 1, 3},
    PBTOOL_SUBCOMMANDS_END,
};

PBTOOL_COMMAND(s_screen, "screen", "", "the virtual phone's screen", nullptr, s_screenVerbs);

// ---------------------------------------------------------------------------
// picture convert

bool isPng(const std::string& bytes) {
    // The length is tested first because png_sig_cmp looks at eight bytes; it returns 0 when they
    // match.
    return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

std::string pixelFileOf(const RgbImage& image) {
    std::string out(8, '\0');
    // Width and height come first, four bytes each with the lowest byte in front: a width of 240
    // is stored as F0 00 00 00. The bytes are written one by one, so the file does not depend on
    // the byte order of the workstation.
    for (int i = 0; i < 4; ++i) {
        out[static_cast<size_t>(i)] = static_cast<char>((image.width >> (8 * i)) & 0xFF);
        out[static_cast<size_t>(4 + i)] = static_cast<char>((image.height >> (8 * i)) & 0xFF);
    }
    out.reserve(8 + static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 2);
    for (size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        fbPixel p = fbRGB(image.rgb[i], image.rgb[i + 1], image.rgb[i + 2]);
        // Low byte first here too: a pixel of 0xF800 is stored as 00 F8.
        out.push_back(static_cast<char>(p & 0xFF));
        out.push_back(static_cast<char>(p >> 8));
    }
    return out;
}

bool imageOfPixelFile(const std::string& bytes, RgbImage& image, std::string& error) {
    if (bytes.size() < 8) {
        error = "not a pixel file (shorter than its header)";
        return false;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // The top byte is widened to unsigned before the shift, because shifting it into an int's sign
    // bit is not sound. A stored size of 0x80000000 or more comes out negative and is refused by
    // the range check.
    int32_t w = static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
    int32_t h = static_cast<int32_t>(p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24));
    if (w < 1 || w > PIXEL_FILE_MAX_WIDTH || h < 1 || h > PIXEL_FILE_MAX_HEIGHT) {
        error = "not a pixel file (size " + std::to_string(w) + "x" + std::to_string(h) + ")";
        return false;
    }
    size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    // Tested only after the range check, so n * 2 is a sensible number. A 2x2 picture needs 8
    // pixel bytes; a file of 14 bytes has 6 and is refused. Bytes after the last pixel are
    // ignored.
    if (bytes.size() - 8 < n * 2) {
        error = "pixel file cut short: " + std::to_string(bytes.size() - 8) + " of " + std::to_string(n * 2) +
                " pixel bytes";
        return false;
    }
    image.width = w;
    image.height = h;
    image.rgb.resize(n * 3);
    for (size_t i = 0; i < n; ++i)
        rgbOf565(static_cast<uint16_t>(p[8 + 2 * i] | (p[9 + 2 * i] << 8)), &image.rgb[i * 3]);
    return true;
}

bool endsWithPng(const std::string& path) {
    std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    for (char& c : ext)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

// The output's extension picks the direction: OUT.png is a PNG made from a
// pixel file, any other OUT a pixel file made from a PNG.
int cmdPictureConvert(pbtool::Context& ctx) {
    const std::string& in = ctx.args[0];
    const std::string& out = ctx.args[1];
    std::string bytes, error, result;
    if (!pbtool::readHostFile(in, bytes, &error))
        return pbtool::fail(error);
    if (std::string sError = pbtool::outputIsInput(in, out); !sError.empty())
        return pbtool::fail(sError);
    bool bToPng = endsWithPng(out);
    RgbImage image;
    if (isPng(bytes)) {
        if (bToPng)
            return pbtool::fail(in + " is a PNG already: name OUT without .png to make a pixel file");
        if (!decodePng(bytes, image, error))
            return pbtool::fail(in + ": " + error);
        result = pixelFileOf(image);
    } else {
        if (!bToPng)
            return pbtool::fail(in + " is no PNG: to make a PNG of a pixel file, name OUT .png");
        if (!imageOfPixelFile(bytes, image, error))
            return pbtool::fail(in + ": " + error);
        if (!encodePng(image, result))
            return pbtool::fail("cannot encode " + out);
    }
    if (!writeOutput(out, result))
        return pbtool::fail("cannot write " + out);
    printf("wrote %s: %s of %dx%d pixels\n", out.c_str(), bToPng ? "PNG" : "pixel file", image.width,
           image.height);
    return 0;
}

const pbtool::Subcommand s_pictureVerbs[] = {
    {"convert", "IN OUT", "a PNG becomes a pixel file, a pixel file OUT.png", cmdPictureConvert, 2, 2},
    PBTOOL_SUBCOMMANDS_END,
};

PBTOOL_COMMAND(s_picture, "picture", "", "PNG to pixel file and back", nullptr, s_pictureVerbs);

// ---------------------------------------------------------------------------
// font build

bool parseRange(const std::string& text, uint32_t& first, uint32_t& last) {
    std::string s = text;
    size_t dash = s.find('-');
    // A single code stands for a range of one: "41" gives 0041 to 0041. With a dash, both sides
    // must hold a number, so "-7E" is refused.
    std::string a = s.substr(0, dash), b = dash == std::string::npos ? a : s.substr(dash + 1);
    auto hex = [](std::string v, uint32_t& out) {
        // One prefix is removed from each side on its own, so "U+4E00-9FA5" is accepted. After
        // that the whole rest must be hex, and codes above FFFF are refused.
        if (v.rfind("U+", 0) == 0 || v.rfind("u+", 0) == 0 || v.rfind("0x", 0) == 0)
            v = v.substr(2);
        char* end = nullptr;
        unsigned long n = strtoul(v.c_str(), &end, 16);
        if (v.empty() || *end != '\0' || n > 0xFFFF)
            return false;
        out = static_cast<uint32_t>(n);
        return true;
    };
    // A reversed range is an error and not an empty one, so it cannot pass unnoticed.
    return hex(a, first) && hex(b, last) && first <= last;
}

int cmdFontBuild(pbtool::Context& ctx) {
    std::vector<std::string>& a = ctx.args;
    std::set<uint32_t> wanted;
    std::vector<std::string> files;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--range" && i + 1 < a.size()) {
            uint32_t first = 0, last = 0;
            if (!parseRange(a[++i], first, last))
                return pbtool::fail("bad range '" + a[i] + "' (hex code points, e.g. 0020-007E)");
            for (uint32_t c = first; c <= last; ++c)
                wanted.insert(c);
        } else if (a[i] == "--ascii") {
            std::set<uint32_t> s = fontBuilder::asciiCodePoints();
            wanted.insert(s.begin(), s.end());
        } else if (a[i] == "--gb2312") {
            std::set<uint32_t> s = fontBuilder::gb2312CodePoints();
            if (s.empty())
                return pbtool::fail("the C library cannot convert GB2312");
            wanted.insert(s.begin(), s.end());
        } else if (isOption(a[i])) {
            return pbtool::usageError(ctx);
        } else {
            files.push_back(a[i]);
        }
    }
    if (files.size() != 2)
        return pbtool::usageError(ctx);
    std::string text, error;
    if (!pbtool::readHostFile(files[0], text, &error))
        return pbtool::fail(error);
    if (std::string sError = pbtool::outputIsInput(files[0], files[1]); !sError.empty())
        return pbtool::fail(sError);
    fontBuilder::GlyphMap glyphs;
    if (!fontBuilder::parseFont(text, glyphs, error))
        return pbtool::fail(files[0] + ": " + error);
    std::string font = fontBuilder::encodeFont(glyphs, wanted);
    if (font.empty())
        return pbtool::fail(files[0] + " has no glyph of the codes asked for");
    if (!writeOutput(files[1], font))
        return pbtool::fail("cannot write " + files[1]);
    printf("wrote %s: %zu bytes\n", files[1].c_str(), font.size());
    return 0;
}

const pbtool::Subcommand s_fontVerbs[] = {
    {"build", "[--range FIRST-LAST]... [--ascii] [--gb2312] IN OUT",
     "font file of the phone's format from a Unifont .hex or BDF font", cmdFontBuild, 2, -1},
    PBTOOL_SUBCOMMANDS_END,
};

PBTOOL_COMMAND(s_font, "font", "", "pixel fonts of the phone's format", nullptr, s_fontVerbs);

} // namespace
