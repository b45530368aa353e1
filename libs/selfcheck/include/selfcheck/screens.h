// The panel's screens during a self-test run: the running test's name, the
// checkerboards of the display test and arrow prompts for the panel keys,
// drawn on the panel's drawing layer (landscape, 128 x 64, as the frame
// stands), and the key test's reading of "/dev/input/event0".
//
// An update thread draws what changed every 300 ms while the screens are
// changed from the test's thread: both hold one lock around the drawing
// layer.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "panel/images.h"

#define SELFTEST_FB_PATH "/dev/fb0"
#define SELFTEST_KEYS_PATH "/dev/input/event0"

// Key codes of the panel.
constexpr int kPanelKeyUp = 103;
constexpr int kPanelKeyEnter = 28;
constexpr int kPanelKeyDown = 108;

// 0 when the display runs (also when it already ran); 76 (missing display)
// without "/dev/fb0".
int displayInit();
// Stops the update thread when it runs.
void displayDeinit();
// Each draws one screen; nothing when the display does not run.
void sendTestName(const char* name);
void sendCheckerboardToDisplay();
void sendInversedCheckerboardToDisplay();
void sendPressUpButton();
void sendPressEnterButton();
void sendPressDownButton();
// 0 when that key was pressed and released, 79 when no key came, 80 when
// another key came first.
int getDisplayButtonInput(int keyCode);
// The update thread's body (argument unused).
void* threadDispUpdate(void* unused);
// Draws and flushes what changed now, without waiting for the update
// thread (for tests that read the frame).
void displayRefresh();

// x of a text centred on the panel's width by the panel font's widths.
int8_t textCenterX(const char* text);

// Handle of the update thread while it runs.
extern pthread_t thrDispUpd;

// The screens' images (a set bit is dark).
extern const panel::Image img_CheckerBoard;     // 128x64, 8x8 squares, top-left light
extern const panel::Image img_CheckerBoardInv;  // the same, top-left dark
extern const panel::Image img_ArrowPointer;     // 25x23, points down at a key
