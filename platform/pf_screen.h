// A view that redraws itself in place on a terminal (a POSIX tty) or a
// Windows console, and leaves it as it found it: gradewell-report --watch.
//
// Text is code page 949, shown through the console layer (pf_console.h) as
// every other text. When standard output is no terminal (a pipe, a file) the
// calls change nothing, and each frame is written after the last.
#pragma once

#include <cstddef>

// Takes the terminal over: keeps its modes to put back, stops the echo of
// typed keys, hides the cursor (on a POSIX tty it also switches to the
// alternate screen, so the shell's screen comes back at the end). From now
// on Ctrl-C (and a TERM or HUP signal, or closing the console window) only
// asks the view to end: see pf_screen_interrupted.
void pf_screen_begin();
// Draws one frame, lines ending in '\n', from the top left of the window,
// and clears what the last frame left beside and below it. A line wider than
// the window takes as many rows as it wraps to; rows beyond the window's
// height are left out (pf_screen_size tells the caller what fits).
void pf_screen_draw(const char *text, std::size_t len);
// The window's height and width in rows and columns, both 0 when standard
// output is no terminal. A change is a resize, which wants a new frame.
void pf_screen_size(int *rows, int *columns);
// True once the view has been asked to end.
bool pf_screen_interrupted();
// Sleeps ms milliseconds, or less once the view has been asked to end.
void pf_screen_wait(int ms);
// Puts back the modes that pf_screen_begin found, the cursor shown.
void pf_screen_end();
