// Panel test screens (128 x 64 display, "/dev/fb0"; keys on "/dev/input/event0").
#pragma once

// 0 when the display runs (also when it already ran); 76 without "/dev/fb0".
int displayInit(void);
void displayDeinit(void);
void sendTestName(const char* name);
void sendCheckerboardToDisplay(void);
void sendInversedCheckerboardToDisplay(void);
void sendPressUpButton(void);
void sendPressEnterButton(void);
void sendPressDownButton(void);
// 0 when that key was pressed and released; 79 no key; 80 another key.
int getDisplayButtonInput(int keyCode);
