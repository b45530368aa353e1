// A small retained-mode drawing layer for the panel.
//
// A Display holds a pool of objects (labels, bars, lines, images) on the
// 64x128 logical screen. Changing an object marks the area it covered and
// the area it covers now; timerHandler draws those areas again, turns them
// onto the frame by the display's rotation and hands the changed frame rows
// to the flush callback. Objects live until clean(), which removes them all;
// a handle must not be used after that. Nothing is allocated after the
// display is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "panel/font.h"
#include "panel/frame.h"
#include "panel/images.h"

namespace panel {

enum class ObjKind : uint8_t { Label, Bar, Line, Image };
const char* objKindName(ObjKind kind);

class Display;

class Obj {
public:
    static constexpr size_t kMaxText = 48;

    ObjKind kind() const { return kind_; }
    int x() const { return x_; }
    int y() const { return y_; }
    int width() const { return w_; }
    int height() const { return h_; }
    bool hidden() const { return hidden_; }
    int value() const { return value_; }
    const char* text() const { return text_; }
    const Image* image() const { return image_; }

    void setPos(int x, int y);
    // Bars take the size given; labels size themselves to their text and
    // images to their picture, lines to their end points.
    void setSize(int w, int h);
    // Labels: the text (cut to kMaxText - 1 characters).
    void setText(const char* text);
    // Bars: the filled part, 0 to 100 (values outside are clamped).
    void setValue(int value);
    // Images: the picture, nullptr for none.
    void setImage(const Image* image);
    // Lines: from (x0, y0) to (x1, y1), one pixel wide.
    void setPoints(int x0, int y0, int x1, int y1);
    void setHidden(bool hidden);

    // An area of the screen, corners inclusive; empty when x1 < x0.
    struct Box {
        int x0, y0, x1, y1;
    };

private:
    friend class Display;
    Box box() const;
    void changed(const Box& before);

    Display* owner_ = nullptr;
    ObjKind kind_ = ObjKind::Label;
    bool hidden_ = false;
    int16_t x_ = 0, y_ = 0, w_ = 0, h_ = 0;
    int16_t ex_ = 0, ey_ = 0;  // line end
    int16_t value_ = 0;
    const Image* image_ = nullptr;
    char text_[kMaxText] = {};
};

// One object as the dump shows it.
struct ObjectInfo {
    ObjKind kind;
    int x, y, w, h;
    std::string text;  // a label's text, an image's name, a line's end point "x,y"
    bool hidden;
    int value;
};

class Display {
public:
    static constexpr int kMaxObjects = 64;
    // Receives the whole frame and the first and last frame rows that changed.
    using Flush = std::function<void(const uint8_t* frame, int firstRow, int lastRow)>;

    explicit Display(Rotation rotation = Rotation::Deg90);
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    void setFlush(Flush flush) { flush_ = std::move(flush); }
    void setRotation(Rotation rotation);
    Rotation rotation() const { return rotation_; }

    // A new object on the screen, or nullptr when the pool is used up.
    Obj* createLabel();
    Obj* createBar();
    Obj* createLine();
    Obj* createImage();
    // Removes every object (the screen shows the background at the next pass).
    void clean();
    int objectCount() const { return count_; }

    void tickInc(uint32_t ms) { tick_ += ms; }
    uint64_t tick() const { return tick_; }
    // Draws what changed since the last pass; true when the frame changed.
    bool timerHandler();
    // The whole screen is drawn and flushed at the next pass.
    void invalidateAll();

    // The logical screen: screenWidth(rotation()) x screenHeight(rotation()).
    int width() const { return screenWidth(rotation_); }
    int height() const { return screenHeight(rotation_); }
    const uint8_t* picture() const { return picture_; }  // logical, kLight / kDark, width() a row
    const uint8_t* frame() const { return frame_; }

    std::vector<ObjectInfo> objects() const;
    // One line an object: "<kind> x=.. y=.. w=.. h=.. hidden=0|1 value=.. text=\"..\"".
    std::string dump() const;
    // Memory the object pool takes.
    static constexpr size_t objectMemory() { return sizeof(Obj) * kMaxObjects; }

private:
    friend class Obj;
    Obj* create(ObjKind kind);
    void invalidate(const Obj::Box& box);
    void draw(const Obj& obj, const Obj::Box& clip);
    Obj::Box screen() const { return {0, 0, width() - 1, height() - 1}; }

    Rotation rotation_;
    Flush flush_;
    Obj pool_[kMaxObjects];
    int count_ = 0;
    uint64_t tick_ = 0;
    Obj::Box dirty_{0, 0, -1, -1};
    uint8_t picture_[kScreenPixels];
    uint8_t frame_[kFrameBytes];
};

}  // namespace panel
