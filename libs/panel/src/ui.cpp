/*
 * Implements the retained drawing layer: objects live in a fixed pool inside the Display and
 * report each change as a box on the logical screen, which the display unites into a single dirty
 * rectangle. timerHandler clears that rectangle to the light background, then redraws each visible
 * object clipped to it in pool order, so later objects paint over earlier ones. It then copies the
 * rectangle bit by bit onto the frame through toFrame and passes the range of frame rows it
 * touched to the flush callback. Setters return early when nothing changes, so repeating a value
 * causes no redraw.
 */
#include "panel/ui.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace panel {

namespace {

// Boxes hold inclusive corners, so {0, 0, -1, -1} is the empty box used throughout.
bool empty(const Obj::Box& b) { return b.x1 < b.x0 || b.y1 < b.y0; }

// Returns the smallest box covering both, ignoring an empty side; dirty_ therefore grows into one
// bounding rectangle rather than a list of areas.
Obj::Box unite(const Obj::Box& a, const Obj::Box& b)
{
    if (empty(a)) {
        return b;
    }
    if (empty(b)) {
        return a;
    }
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The result can be empty; callers test it with empty().
Obj::Box intersect(const Obj::Box& a, const Obj::Box& b)
{
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Coordinates are stored as int16_t; clamping to plus or minus 10000 keeps the cast from wrapping.
int16_t clampCoord(int v) { return int16_t(std::clamp(v, -10000, 10000)); }

}  // namespace

const char* objKindName(ObjKind kind)
{
    switch (kind) {
    case ObjKind::Label: return "label";
    case ObjKind::Bar: return "bar";
    case ObjKind::Line: return "line";
    case ObjKind::Image: return "image";
    }
    return "?";
}

// --- objects ---

Obj::Box Obj::box() const
{
    // A line's box spans both end points in either order; other kinds span w by h from their
    // corner and are empty when w or h is 0.
    if (kind_ == ObjKind::Line) {
        return {std::min(x_, ex_), std::min(y_, ey_), std::max(x_, ex_), std::max(y_, ey_)};
    }
    return {x_, y_, x_ + w_ - 1, y_ + h_ - 1};
}

// Marks both the old and the new area, so a move erases the old place and draws the new one. A
// detached object, whose owner_ is null after clean(), marks nothing.
void Obj::changed(const Box& before)
{
    if (!owner_) {
        return;
    }
    if (!hidden_) {
        owner_->invalidate(box());
    }
    owner_->invalidate(before);
}

void Obj::setPos(int x, int y)
{
    if (x == x_ && y == y_) {
        return;
    }
    // A hidden object had nothing on screen, so its old area is empty.
    const Box before = hidden_ ? Box{0, 0, -1, -1} : box();
    // Moving a line shifts its end point by the same offset: a line from 0,0 to 5,5 moved to 2,1
    // ends at 7,6.
    if (kind_ == ObjKind::Line) {
        ex_ = clampCoord(ex_ + x - x_);
        ey_ = clampCoord(ey_ + y - y_);
    }
    x_ = clampCoord(x);
    y_ = clampCoord(y);
    changed(before);
}

void Obj::setSize(int w, int h)
{
    // Only bars take a size; other kinds get theirs from text, picture or end points.
    if (kind_ != ObjKind::Bar || (w == w_ && h == h_)) {
        return;
    }
    const Box before = hidden_ ? Box{0, 0, -1, -1} : box();
    w_ = clampCoord(std::max(w, 0));
    h_ = clampCoord(std::max(h, 0));
    changed(before);
}

void Obj::setText(const char* text)
{
    if (kind_ != ObjKind::Label) {
        return;
    }
    char next[kMaxText];
    // snprintf cuts the copy to kMaxText - 1 characters and terminates it, and null becomes the
    // empty text, so the comparison also spots a long text that is unchanged after cutting.
    std::snprintf(next, sizeof next, "%s", text ? text : "");
    if (std::strcmp(next, text_) == 0) {
        return;
    }
    const Box before = hidden_ ? Box{0, 0, -1, -1} : box();
    std::memcpy(text_, next, sizeof text_);
    // The width comes from the font for the cut text and can exceed the screen; drawing clips it.
    w_ = clampCoord(textWidth(text_));
    h_ = kFontLineHeight;
    changed(before);
}

void Obj::setValue(int value)
{
    // Clamping comes before the comparison, so 150 on a bar already at 100 changes nothing.
    value = std::clamp(value, 0, 100);
    if (kind_ != ObjKind::Bar || value == value_) {
        return;
    }
    value_ = int16_t(value);
    // A bar's box does not depend on its value, so marking its current area is enough.
    changed(Box{0, 0, -1, -1});
}

void Obj::setImage(const Image* image)
{
    if (kind_ != ObjKind::Image || image == image_) {
        return;
    }
    const Box before = hidden_ ? Box{0, 0, -1, -1} : box();
    image_ = image;
    // With no picture the box becomes empty, and only the old area is redrawn.
    w_ = image ? int16_t(image->width) : 0;
    h_ = image ? int16_t(image->height) : 0;
    changed(before);
}

void Obj::setPoints(int x0, int y0, int x1, int y1)
{
    if (kind_ != ObjKind::Line || (x0 == x_ && y0 == y_ && x1 == ex_ && y1 == ey_)) {
        return;
    }
    const Box before = hidden_ ? Box{0, 0, -1, -1} : box();
    x_ = clampCoord(x0);
    y_ = clampCoord(y0);
    ex_ = clampCoord(x1);
    ey_ = clampCoord(y1);
    // w_ and h_ follow the end points for the dump, while box() for lines reads the points
    // directly.
    w_ = int16_t(std::abs(ex_ - x_) + 1);
    h_ = int16_t(std::abs(ey_ - y_) + 1);
    changed(before);
}

void Obj::setHidden(bool hidden)
{
    if (hidden == hidden_) {
        return;
    }
    // Showing and hiding leave the box as it is, so the same area is marked either way.
    hidden_ = hidden;
    if (owner_) {
        owner_->invalidate(box());
    }
}

// --- display ---

Display::Display(Rotation rotation) : rotation_(rotation)
{
    // The picture starts all light and the frame all unlit; invalidateAll makes the first pass
    // draw and flush the whole screen.
    std::memset(picture_, kLight, sizeof picture_);
    std::memset(frame_, 0, sizeof frame_);
    invalidateAll();
}

void Display::setRotation(Rotation rotation)
{
    if (rotation != rotation_) {
        // Deg0 lays rows out 128 wide instead of 64, so old pixels would sit at the wrong offsets;
        // between 90 and 270 the layout stays and only the frame mapping changes.
        if (screenWidth(rotation) != width()) {
            std::memset(picture_, kLight, sizeof picture_);  // laid out anew
        }
        rotation_ = rotation;
        invalidateAll();
    }
}

Obj* Display::create(ObjKind kind)
{
    if (count_ >= kMaxObjects) {
        return nullptr;
    }
    // Handles point into the pool and slots are reused only after clean(); resetting the slot
    // drops any earlier object's state.
    Obj& o = pool_[count_++];
    o = Obj{};
    o.owner_ = this;
    o.kind_ = kind;
    if (kind == ObjKind::Label) {
        // A new label has its height but zero width, so its box is empty until text is set.
        o.h_ = kFontLineHeight;
    }
    return &o;
}

Obj* Display::createLabel() { return create(ObjKind::Label); }
Obj* Display::createBar() { return create(ObjKind::Bar); }
Obj* Display::createLine() { return create(ObjKind::Line); }
Obj* Display::createImage() { return create(ObjKind::Image); }

void Display::clean()
{
    for (int i = 0; i < count_; ++i) {
        // Each visible object's area is marked before its slot is reset, because a reset object's
        // box is empty.
        if (!pool_[i].hidden_) {
            invalidate(pool_[i].box());
        }
        pool_[i] = Obj{};  // a stale handle now finds a detached object
    }
    count_ = 0;
}

// Boxes are clipped to the screen first, so off-screen parts never widen the dirty area, and a
// change wholly off screen marks nothing.
void Display::invalidate(const Obj::Box& box)
{
    const Obj::Box b = intersect(box, screen());
    if (!empty(b)) {
        dirty_ = unite(dirty_, b);
    }
}

void Display::invalidateAll() { dirty_ = screen(); }

void Display::draw(const Obj& o, const Obj::Box& clip)
{
    // Drawing is limited to the object's part inside the dirty area; ink checks every pixel
    // against it, which also keeps writes inside picture_.
    const Obj::Box area = intersect(o.box(), clip);
    if (empty(area)) {
        return;
    }
    auto ink = [&](int x, int y) {
        if (x >= area.x0 && x <= area.x1 && y >= area.y0 && y <= area.y1) {
            picture_[y * width() + x] = kDark;
        }
    };
    switch (o.kind_) {
    case ObjKind::Label: {
        int pen = o.x_;
        // Each glyph advances the pen by its width plus one pixel, and the loop stops once the pen
        // passes the clip's right edge.
        for (const char* p = o.text_; *p && pen <= area.x1; ++p) {
            const Glyph& g = fontGlyph(*p);
            for (int r = 0; r < kFontLineHeight; ++r) {
                for (int k = 0; k < g.width; ++k) {
                    if (g.rows[r] >> k & 1) {
                        ink(pen + k, o.y_ + r);
                    }
                }
            }
            pen += charWidth(*p) + 1;
        }
        break;
    }
    case ObjKind::Bar: {
        // An outline, and inside it, one pixel apart, the filled part.
        const int x1 = o.x_ + o.w_ - 1, y1 = o.y_ + o.h_ - 1;
        for (int x = o.x_; x <= x1; ++x) {
            ink(x, o.y_);
            ink(x, y1);
        }
        for (int y = o.y_; y <= y1; ++y) {
            ink(o.x_, y);
            ink(x1, y);
        }
        // The fill takes value percent of the w - 4 inner columns, rounded down: width 64 at value
        // 62 gives 60 * 62 / 100 = 37 columns.
        const int inner = o.w_ - 4;
        const int fill = inner > 0 ? inner * o.value_ / 100 : 0;
        // Fill rows run from y0 + 2 to y1 - 2, one pixel inside the outline; a bar 4 or fewer rows
        // tall has no fill rows.
        for (int y = o.y_ + 2; y <= y1 - 2; ++y) {
            for (int x = o.x_ + 2; x < o.x_ + 2 + fill; ++x) {
                ink(x, y);
            }
        }
        break;
    }
    case ObjKind::Line: {
        // Bresenham's all-octant stepping: the error term decides whether x, y or both advance, so
        // each step inks one pixel and the loop ends exactly at (ex_, ey_).
        int x = o.x_, y = o.y_;
        const int dx = std::abs(o.ex_ - x), dy = -std::abs(o.ey_ - y);
        const int sx = x < o.ex_ ? 1 : -1, sy = y < o.ey_ ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            ink(x, y);
            if (x == o.ex_ && y == o.ey_) {
                break;
            }
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y += sy;
            }
        }
        break;
    }
    case ObjKind::Image: {
        const Image* img = o.image_;
        // Images are opaque: every pixel of the clipped area is written light or dark, covering
        // objects drawn earlier. An image object without a picture has an empty box and returns
        // above, so img is non-null here.
        for (int y = area.y0; y <= area.y1; ++y) {
            for (int x = area.x0; x <= area.x1; ++x) {
                picture_[y * width() + x] = img->dark(x - o.x_, y - o.y_) ? kDark : kLight;
            }
        }
        break;
    }
    }
}

bool Display::timerHandler()
{
    if (empty(dirty_)) {
        return false;
    }
    // dirty_ is cleared before drawing, so changes made during the flush callback are marked for
    // the next pass.
    const Obj::Box area = dirty_;
    dirty_ = {0, 0, -1, -1};
    for (int y = area.y0; y <= area.y1; ++y) {
        // Clearing the area to light first is what erases objects that moved, shrank or were
        // removed.
        std::memset(picture_ + y * width() + area.x0, kLight, size_t(area.x1 - area.x0 + 1));
    }
    for (int i = 0; i < count_; ++i) {
        if (!pool_[i].hidden_) {
            draw(pool_[i], area);
        }
    }
    // The row range starts inverted and closes over the frame rows the area reaches; at 90 degrees
    // logical x lands on frame row 63 - x, so x 50..63 gives rows 0..13.
    int firstRow = kFrameHeight, lastRow = -1;
    for (int y = area.y0; y <= area.y1; ++y) {
        for (int x = area.x0; x <= area.x1; ++x) {
            const FramePoint f = toFrame(rotation_, x, y);
            // A light picture pixel is a set, lit frame bit.
            frameSetPixel(frame_, f.x, f.y, picture_[y * width() + x] == kLight);
            firstRow = std::min(firstRow, f.y);
            lastRow = std::max(lastRow, f.y);
        }
    }
    // Without a callback the frame is still updated and the pass still returns true.
    if (flush_) {
        flush_(frame_, firstRow, lastRow);
    }
    return true;
}

std::vector<ObjectInfo> Display::objects() const
{
    std::vector<ObjectInfo> out;
    out.reserve(size_t(count_));
    for (int i = 0; i < count_; ++i) {
        const Obj& o = pool_[i];
        // Each entry copies the raw fields; text holds a detail that depends on the kind, and a
        // bar has none.
        ObjectInfo info{o.kind_, o.x_, o.y_, o.w_, o.h_, "", o.hidden_, o.value_};
        if (o.kind_ == ObjKind::Label) {
            info.text = o.text_;
        } else if (o.kind_ == ObjKind::Image) {
            info.text = o.image_ ? o.image_->name : "";
        } else if (o.kind_ == ObjKind::Line) {
            info.text = std::to_string(o.ex_) + "," + std::to_string(o.ey_);
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::string Display::dump() const
{
    std::string out;
    char line[160];
    for (const ObjectInfo& o : objects()) {
        // snprintf cuts a line longer than the buffer; a label's text is at most 47 characters.
        std::snprintf(line, sizeof line, "%s x=%d y=%d w=%d h=%d hidden=%d value=%d text=\"%s\"\n", objKindName(o.kind),
                      o.x, o.y, o.w, o.h, o.hidden ? 1 : 0, o.value, o.text.c_str());
        out += line;
    }
    return out;
}

}  // namespace panel
