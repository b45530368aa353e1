// The hidden noughts-and-crosses game: against the controller or between
// two players at the same keys.
#include <cstdio>

#include "displayd.h"

namespace displayd {

namespace {

// The eight winning lines as cell indices: three rows, three columns and two diagonals. Cells are
// numbered row by row, so cell = row * 3 + column, matching kCellX[i % 3] and kCellY[i / 3].
constexpr int kLines[8][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {0, 3, 6}, {1, 4, 7}, {2, 5, 8}, {0, 4, 8}, {2, 4, 6}};
// Left edges of the three columns, 21 px apart. Both the cell images and the cursor frame use
// them; for example, cell 5 sits at x 45, y 59.
constexpr int kCellX[3] = {3, 24, 45};
constexpr int kCellY[3] = {38, 59, 80};
// labelSet places any align other than 0 with textAlignX(text, align == 1), so this value passes
// true.
constexpr int kCentre = 1;

}  // namespace

// -1 marks an empty cell and a game still running. Turn 0 means mark 0, the nought, moves first.
// vsCpu is left alone, so the mode must be set before this call, as gameEnter does.
void Displayd::gameReset()
{
    for (int8_t& c : game.cells) c = -1;
    game.status = -1;
    game.turn = 0;
}

// Gives the mark (0 or 1) of the first full line in kLines order, -1 while no line is full and a
// cell is empty, and 2 for a full board without a line. Lines are checked before fullness, so a
// winning last move counts as a win, not a draw.
int Displayd::gameWinnerCheck() const
{
    for (const auto& l : kLines) {
        const int8_t m = game.cells[l[0]];
        if (m != -1 && m == game.cells[l[1]] && m == game.cells[l[2]]) {
            return m;
        }
    }
    for (int8_t c : game.cells) {
        if (c == -1) {
            return -1;
        }
    }
    return 2;
}

// The CPU plays mark 1. The first pass looks for a cell that wins for 1; the second looks for one
// that would win for 0, so it can be blocked. Example: noughts in 0 and 1 and no winning cell for
// 1 gives cell 2. Returns -1 only on a full board.
int Displayd::gameCpuMoveChoose()
{
    // Win, then block, each tried cell by cell.
    for (int8_t mark : {int8_t(1), int8_t(0)}) {
        for (int cell = 0; cell < 9; ++cell) {
            if (game.cells[cell] != -1) {
                continue;
            }
            game.cells[cell] = mark;
            const bool completes = gameWinnerCheck() == mark;
            // Each probe is undone before the result is used, so the board leaves this method
            // unchanged.
            game.cells[cell] = -1;
            if (completes) {
                return cell;
            }
        }
    }
    // Without a win or a block, the CPU takes the centre, then the corners, then the edges.
    for (int cell : {4, 0, 2, 6, 8, 1, 3, 5, 7}) {
        if (game.cells[cell] == -1) {
            return cell;
        }
    }
    return -1;
}

// An out-of-range or taken cell is ignored, and the turn is not passed.
void Displayd::gameMovePlay(int cell)
{
    if (cell < 0 || cell >= 9 || game.cells[cell] != -1) {
        return;
    }
    // The mover's mark is the turn's low bit.
    game.cells[cell] = int8_t(game.turn & 1);
    int r = gameWinnerCheck();
    if (r == -1) {
        game.turn ^= 1;
        // The CPU answers inside the same call. Turn goes back to 0 only if its move leaves the
        // game open; a CPU win leaves turn at 1.
        if (game.vsCpu && game.turn == 1) {
            const int answer = gameCpuMoveChoose();
            if (answer >= 0) {
                game.cells[answer] = 1;
                r = gameWinnerCheck();
                if (r == -1) {
                    game.turn = 0;
                }
            }
        }
    }
    game.boardChanged = 1;
    // Status is the result after the CPU's answer, if there was one.
    game.status = r;
}

// Back (-1) moves the frame to the next cell, forward (+1) to the previous one.
void Displayd::gameStep(int step)
{
    switch (page.item) {
    case ITEM_GAME_MODE:
    case ITEM_GAME_END:
        page.cursor ^= 1;
        page.update = true;
        break;
    case ITEM_GAME_BOARD:
        // Steps are ignored while it is the CPU's turn. That state lasts only after a CPU win,
        // since a CPU answer otherwise resets turn to 0.
        if (!(game.turn == 1 && game.vsCpu)) {
            // Back adds 1 and forward adds 8, which is -1 modulo 9. For example, back from 8 gives
            // (8 + 1) % 9 = 0, and forward from 0 gives (0 + 8) % 9 = 8.
            page.cursor = uint8_t((page.cursor + (step < 0 ? 1 : 8)) % 9);
            page.update = true;
            game.boardChanged = 1;
        }
        break;
    default: break;
    }
}

void Displayd::gameStepBack() { gameStep(-1); }

void Displayd::gameStepForward() { gameStep(1); }

void Displayd::gameEnter()
{
    switch (page.item) {
    case ITEM_GAME_MODE:
        // Cursor 0 is the left-hand "CPU" choice; its frame is drawn at x 6.
        game.vsCpu = page.cursor == 0 ? 1 : 0;
        page.item = ITEM_GAME_BOARD;
        gameReset();
        // The cursor starts on the centre cell.
        page.cursor = 4;
        page.redraw = page.update = true;
        break;
    case ITEM_GAME_BOARD:
        if (!(game.turn == 1 && game.vsCpu)) {
            gameMovePlay(page.cursor % 9);
            if (game.status != -1) {
                page.cursor = 0;
            }
            page.update = true;
        }
        break;
    // Cursor 0 is YES, which goes back to mode selection. NO leaves the game for the overview's
    // INFO page.
    case ITEM_GAME_END:
        if (page.cursor == 0) {
            page.item = ITEM_GAME_MODE;
        } else {
            page.kind = KIND_OVERVIEW;
            page.item = ITEM_INFO;
            page.cursor = 0;
        }
        page.redraw = page.update = true;
        break;
    default: break;
    }
}

void Displayd::gameTick(uint64_t idle)
{
    // An ended game stays on the board until no key has been pressed for longer than
    // kGameEndIdleMs. Any press restarts that count, because the key code resets idleMs.
    if (game.status != -1 && page.item == ITEM_GAME_BOARD) {
        if (idle > timing::kGameEndIdleMs) {
            page.item = ITEM_GAME_END;
            page.cursor = 0;
            page.redraw = page.update = true;
        }
        return;
    }
    // While a game runs, and on the mode and end pages, every pass rebuilds the whole page.
    page.redraw = page.update = true;
}

void Displayd::gameModeDraw()
{
    if (page.redraw) {
        for (int i = 0; i < 3; ++i) newLabel(i);
        labelSet(0, "SELECT", kCentre, 14);
        labelSet(1, "MODE", kCentre, 25);
        labelSet(2, "CPU   PvP", kCentre, 58);
        newFrame(23, 12);
    }
    if (page.update && obj.frame) {
        obj.frame->setPos(page.cursor == 0 ? 6 : 39, 57);
    }
}

void Displayd::gameBoardDraw()
{
    if (page.redraw) {
        topRuleCreate();
        newLabel(0);
        for (int i = 0; i < 9; ++i) {
            obj.cells[i] = display.createImage();
            if (obj.cells[i]) {
                obj.cells[i]->setPos(kCellX[i % 3], kCellY[i / 3]);
            }
        }
        // Each row is x1, y1, x2, y2. There are two vertical lines at x 22 and 43 and two
        // horizontal lines at y 57 and 78, all lying between the 21 px cell positions.
        static const int kGrid[4][4] = {{22, 36, 22, 99}, {43, 36, 43, 99}, {2, 57, 62, 57}, {2, 78, 62, 78}};
        for (int i = 0; i < 4; ++i) {
            obj.lines[i] = display.createLine();
            if (obj.lines[i]) {
                obj.lines[i]->setPoints(kGrid[i][0], kGrid[i][1], kGrid[i][2], kGrid[i][3]);
            }
        }
        newFrame(18, 18);
    }
    if (page.update) {
        const char* title = "DRAW";
        // A status of 2, a draw, keeps the "DRAW" default. A nought win shows "GAME ENDED".
        switch (game.status) {
        case -1: title = game.turn == 0 ? "PLAYER 1" : game.vsCpu ? "CPU" : "PLAYER 2"; break;
        case 0: title = "GAME ENDED"; break;
        case 1: title = game.vsCpu ? "CPU WON" : "GAME ENDED"; break;
        default: break;
        }
        labelSet(0, title, kCentre, 3);
    }
    // Images are set again after a redraw, because the objects are new. boardChanged covers moves
    // and cursor steps in between.
    if (page.redraw || game.boardChanged) {
        for (int i = 0; i < 9; ++i) {
            if (obj.cells[i]) {
                obj.cells[i]->setImage(game.cells[i] == 0       ? &panel::images::nought
                                           : game.cells[i] == 1 ? &panel::images::cross
                                                                : nullptr);
            }
        }
        game.boardChanged = 0;
    }
    if (obj.frame) {
        // The frame is hidden once the game is over, but its position is still computed on every
        // call.
        obj.frame->setHidden(game.status != -1);
        obj.frame->setPos(kCellX[page.cursor % 3], kCellY[(page.cursor % 9) / 3]);
    }
}

void Displayd::gameEndDraw()
{
    if (page.redraw) {
        for (int i = 0; i < 4; ++i) newLabel(i);
        // After a draw, label 0 is created but given no text.
        if (game.status == 0 || game.status == 1) {
            labelSet(0, game.status == 0 ? "PLAYER 1" : game.vsCpu ? "CPU" : "PLAYER 2", kCentre, 3);
            labelSet(1, "WON", kCentre, 14);
        } else {
            labelSet(1, "DRAW", kCentre, 14);
        }
        labelSet(2, "RESTART?", kCentre, 36);
        labelSet(3, "YES    NO", kCentre, 58);
        newFrame(21, 12);
    }
    if (page.update && obj.frame) {
        obj.frame->setPos(page.cursor == 0 ? 7 : 42, 57);
    }
}

}  // namespace displayd
