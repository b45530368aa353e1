// The drawing layer: text widths, glyphs, objects drawn and turned onto the
// frame, partial flushes, the frame buffer device and PNG pictures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "panel/fbdev.h"
#include "panel/png.h"
#include "panel/ui.h"

using namespace panel;

namespace {

// Reads the logical picture with 64-pixel rows, which holds at Deg90 and Deg270.
uint8_t at(const Display& d, int x, int y) { return d.picture()[y * kScreenWidth + x]; }

// Counts dark pixels in an inclusive rectangle of the picture.
int darkCount(const Display& d, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) n += at(d, x, y) == kDark;
    return n;
}

std::string tempPath(const char* name)
{
    // Files go under TMPDIR when it is set, otherwise under /tmp.
    return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
}

}  // namespace

TEST(PanelFont, WidthsFollowTheTable)
{
    struct Case {
        const char* text;
        int width;
    } cases[] = {{"MENU", 25}, {"DHCP", 23}, {"Loading.  ", 47}, {"TEST", 23}, {"CALIBRATION", 61},
                 {"", 0},      {"i", 1},     {"Qm", 14},         {"f-1I", 15}, {"jlrt", 15}};
    // Widths add the table's advances and one pixel between neighbours: MENU is 7 + 5 + 5 + 5 plus
    // three gaps, 25.
    for (const Case& c : cases) EXPECT_EQ(textWidth(c.text), c.width) << c.text;
    for (int c = 32; c < 127; ++c) {
        const Glyph& g = fontGlyph(char(c));
        EXPECT_EQ(g.width, charWidth(char(c))) << char(c);
        // Nothing is drawn outside the advance, and the base line leaves the
        // bottom three rows to descenders only.
        for (int r = 0; r < kFontLineHeight; ++r) EXPECT_EQ(g.rows[r] >> g.width, 0) << char(c) << " row " << r;
        EXPECT_EQ(g.rows[11], 0) << char(c);
    }
    // Characters outside printable ASCII get the very glyph object of '?', not a copy.
    EXPECT_EQ(&fontGlyph('\x01'), &fontGlyph('?'));
    // Row 9 lies below the base line (12 - 3): a capital leaves it empty, while a descender such
    // as g reaches it.
    EXPECT_NE(fontGlyph('A').rows[2], 0);
    EXPECT_EQ(fontGlyph('A').rows[9], 0);
    EXPECT_NE(fontGlyph('g').rows[9], 0);
}

TEST(PanelDisplay, LabelsSizeToTheirTextAndDraw)
{
    Display d;
    Obj* l = d.createLabel();
    l->setText("MENU");
    l->setPos(19, 3);
    // setText sets the width from the font and the height to the line height before any pass.
    EXPECT_EQ(l->width(), 25);
    EXPECT_EQ(l->height(), 12);
    EXPECT_TRUE(d.timerHandler());
    // "M" starts with a full-height stroke at x 19, rows 2..8 of its cell.
    for (int r = 2; r <= 8; ++r) EXPECT_EQ(at(d, 19, 3 + r), kDark) << r;
    EXPECT_EQ(at(d, 19, 3 + 1), kLight);
    // Nothing is inked left of the label or right of x 43 (19 + 25 - 1).
    EXPECT_EQ(darkCount(d, 0, 0, 18, 127), 0);
    EXPECT_EQ(darkCount(d, 44, 0, 63, 127), 0);
    EXPECT_EQ(d.dump(), "label x=19 y=3 w=25 h=12 hidden=0 value=0 text=\"MENU\"\n");

    // A long text is cut to the field and to the screen.
    std::string longText(100, 'W');
    l->setText(longText.c_str());
    // The text is cut to 47 characters, and the pass clips the far wider label to the screen.
    EXPECT_EQ(std::strlen(l->text()), Obj::kMaxText - 1);
    d.timerHandler();
}

TEST(PanelDisplay, BarsFillByValueAndHiddenObjectsAreNotDrawn)
{
    Display d;
    Obj* b = d.createBar();
    b->setSize(64, 6);
    b->setPos(0, 91);
    struct Case {
        int value;
        int filled;  // columns filled inside the outline
    } cases[] = {{0, 0}, {50, 30}, {100, 60}, {150, 60}, {-5, 0}, {62, 37}};
    for (const Case& c : cases) {
        b->setValue(c.value);
        d.timerHandler();
        // Rows 93..94 are the only fill rows of a 6-tall bar at y 91 (91 + 2 to 96 - 2), so the
        // count is twice the filled columns.
        EXPECT_EQ(darkCount(d, 2, 93, 61, 94), 2 * c.filled) << c.value;
        EXPECT_EQ(darkCount(d, 0, 91, 63, 91), 64) << c.value;  // outline
        EXPECT_EQ(at(d, 2, 92), kLight) << c.value;             // the gap inside it
    }
    b->setHidden(true);
    d.timerHandler();
    // Hiding marks the bar's area, so this pass erases it.
    EXPECT_EQ(darkCount(d, 0, 0, 63, 127), 0);
    b->setHidden(false);
    d.timerHandler();
    EXPECT_GT(darkCount(d, 0, 91, 63, 96), 0);

    // The top rule: a 64x2 bar is two solid lines.
    Obj* rule = d.createBar();
    rule->setSize(64, 2);
    rule->setPos(0, 14);
    d.timerHandler();
    // At height 2 the top and bottom outline rows cover every pixel and no fill rows exist: 2 x 64
    // = 128.
    EXPECT_EQ(darkCount(d, 0, 14, 63, 15), 128);
}

TEST(PanelDisplay, LinesAndImages)
{
    Display d;
    Obj* line = d.createLine();
    line->setPoints(22, 36, 22, 99);
    Obj* img = d.createImage();
    img->setPos(3, 38);
    img->setImage(&images::cross);
    d.timerHandler();
    // A vertical line from y 36 to 99 inks 64 pixels.
    EXPECT_EQ(darkCount(d, 22, 36, 22, 99), 64);
    EXPECT_EQ(img->width(), 18);
    int dark = 0;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) dark += images::cross.dark(x, y);
    // The image is drawn opaque at its position, so the screen's dark count equals the image's own
    // dark pixels.
    EXPECT_EQ(darkCount(d, 3, 38, 20, 55), dark);
    img->setImage(nullptr);
    d.timerHandler();
    // Removing the picture empties the box, and the old area is redrawn light.
    EXPECT_EQ(darkCount(d, 3, 38, 20, 55), 0);

    int count = 0;
    const Image* const* all = allImages(&count);
    // allImages lists all 15 images declared in the images namespace.
    ASSERT_EQ(count, 15);
    struct Size {
        const Image* image;
        int w, h;
    } sizes[] = {{&images::logo, 56, 28},
                 {&images::alert, 58, 59},
                 {&images::hit, 32, 32},
                 {&images::transferSwitch, 32, 32},
                 {&images::nought, 18, 18}};
    for (const Size& s : sizes) {
        EXPECT_EQ(s.image->width, s.w) << s.image->name;
        EXPECT_EQ(s.image->height, s.h) << s.image->name;
    }
    for (int i = 0; i < count; ++i) EXPECT_NE(all[i], nullptr);
}

TEST(PanelDisplay, RotationAndFrameLayout)
{
    struct Case {
        Rotation rotation;
        int fx, fy;
    } cases[] = {{Rotation::Deg90, 0, 63}, {Rotation::Deg270, 127, 0}};
    for (const Case& c : cases) {
        Display d(c.rotation);
        Obj* dot = d.createLine();
        dot->setPoints(0, 0, 0, 0);
        d.timerHandler();
        for (int y = 0; y < kFrameHeight; ++y)
            for (int x = 0; x < kFrameWidth; ++x)
                ASSERT_EQ(framePixel(d.frame(), x, y), !(x == c.fx && y == c.fy)) << x << "," << y;
        // The lowest bit of a byte is its leftmost pixel.
        EXPECT_EQ(d.frame()[c.fy * kFrameStride + c.fx / 8], uint8_t(~(1u << (c.fx % 8))));
    }
    // The picture taken from a frame drawn at 90 degrees is the logical screen.
    Display d;
    Obj* l = d.createLabel();
    l->setText("PDU 1.5");
    l->setPos(7, 50);
    d.timerHandler();
    uint8_t picture[kScreenPixels];
    frameToPicture(d.frame(), picture);
    // frameToPicture reverses the Deg90 mapping, so it gives back the display's own picture.
    EXPECT_EQ(std::memcmp(picture, d.picture(), sizeof picture), 0);
    // Turned by 270 the same page is upside down.
    d.setRotation(Rotation::Deg270);
    d.timerHandler();
    frameToPicture(d.frame(), picture);
    // At 270 the picture seen is the logical screen turned half a turn: picture (x, y) is logical
    // (63 - x, 127 - y).
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x)
            ASSERT_EQ(picture[y * kScreenWidth + x], at(d, kScreenWidth - 1 - x, kScreenHeight - 1 - y));
}

TEST(PanelDisplay, OnlyChangedRowsAreFlushed)
{
    Display d;
    int flushes = 0, first = -1, last = -1;
    d.setFlush([&](const uint8_t*, int a, int b) {
        ++flushes;
        first = a;
        last = b;
    });
    Obj* l = d.createLabel();
    l->setText("ON");
    l->setPos(50, 100);
    d.timerHandler();
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(first, 0);
    // The constructor's invalidateAll makes the first pass cover the whole screen, frame rows
    // 0..63.
    EXPECT_EQ(last, 63);  // the first pass draws the whole screen
    EXPECT_FALSE(d.timerHandler());
    EXPECT_EQ(flushes, 1);
    l->setText("ON");  // the same text changes nothing
    EXPECT_FALSE(d.timerHandler());
    l->setText("OFF");
    EXPECT_TRUE(d.timerHandler());
    // Logical x 50..63 is frame rows 0..13 at 90 degrees.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 13);
    // clean() marks the removed label's area, so the next pass redraws it light and flushes it.
    d.clean();
    EXPECT_EQ(d.objectCount(), 0);
    EXPECT_TRUE(d.timerHandler());
    EXPECT_EQ(darkCount(d, 0, 0, 63, 127), 0);
}

TEST(PanelDisplay, PoolEndsAndCleanDetachesHandles)
{
    Display d;
    Obj* first = nullptr;
    for (int i = 0; i < Display::kMaxObjects; ++i) {
        Obj* o = d.createLabel();
        ASSERT_NE(o, nullptr);
        if (!first) first = o;
    }
    // The 65th object finds the pool used up.
    EXPECT_EQ(d.createBar(), nullptr);
    d.clean();
    // The reset slot has no owner, so this change marks nothing; the pass still runs because the
    // constructor's full-screen mark has not been drawn yet.
    first->setText("stale");  // a detached object draws nowhere
    EXPECT_TRUE(d.timerHandler());
    EXPECT_EQ(darkCount(d, 0, 0, 63, 127), 0);
    // After clean() the pool starts over, so creation succeeds again.
    EXPECT_NE(d.createBar(), nullptr);
    EXPECT_EQ(Display::objectMemory(), sizeof(Obj) * Display::kMaxObjects);
}

TEST(PanelFiles, FrameBufferDeviceMappedOrWritten)
{
    Display d;
    Obj* l = d.createLabel();
    l->setText("fb");
    d.timerHandler();
    struct Case {
        const char* name;
        size_t initialSize;
        bool mapped;
    } cases[] = {{"fb-mapped", kFrameBytes, true}, {"fb-written", 0, false}};
    for (const Case& c : cases) {
        const std::string path = tempPath(c.name);
        {
            std::ofstream f(path, std::ios::binary);
            std::string zeros(c.initialSize, '\0');
            f << zeros;
        }
        FrameBufferDevice fb(path);
        ASSERT_TRUE(fb.flush(d.frame(), 5, 6)) << c.name;  // the first flush writes all rows
        EXPECT_EQ(fb.mapped(), c.mapped) << c.name;
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), kFrameBytes) << c.name;
        // Either way the file ends up holding exactly the frame's bytes.
        EXPECT_EQ(std::memcmp(bytes.data(), d.frame(), kFrameBytes), 0) << c.name;
    }
    FrameBufferDevice missing(tempPath("no-such-dir/fb0"));
    // A path that cannot be opened makes flush return false.
    EXPECT_FALSE(missing.flush(d.frame(), 0, 63));
}

TEST(PanelFiles, PngRoundTrip)
{
    Display d;
    Obj* l = d.createLabel();
    l->setText("PNG 64x128");
    d.timerHandler();
    const std::string path = tempPath("panel.png");
    std::string error;
    ASSERT_TRUE(pngWrite(path, d.picture(), kScreenWidth, kScreenHeight, &error)) << error;
    std::vector<uint8_t> back;
    int w = 0, h = 0;
    ASSERT_TRUE(pngRead(path, back, w, h, &error)) << error;
    EXPECT_EQ(w, kScreenWidth);
    EXPECT_EQ(h, kScreenHeight);
    ASSERT_EQ(back.size(), kScreenPixels);
    // Picture values 1 and 0 survive the one-bit file unchanged.
    EXPECT_EQ(std::memcmp(back.data(), d.picture(), kScreenPixels), 0);
    // The temporary file is gone after a successful rename.
    EXPECT_EQ(access((path + ".part").c_str(), F_OK), -1);
    // A missing directory fails already at creating the temporary file.
    EXPECT_FALSE(pngWrite(tempPath("no-such-dir/x.png"), d.picture(), kScreenWidth, kScreenHeight, &error));
    EXPECT_FALSE(pngRead(tempPath("no-such.png"), back, w, h, &error));
}
