// What GUI tests share: a display started once by their main (zvguitest_main.cpp), events run
// until the windows settle, shots of a window drawn by GTK into an image and saved as PNG, and a
// temporary folder for each test. Programs that use it link zv_gui_test_main and run through
// scripts/xvfb-test (zv_gui_tests in the top CMakeLists.txt sets that up).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class wxWindow;

namespace ZVGuiTest {

// Runs pending GTK and wx events, idle handlers included, until nothing is left or `rounds`
// passes were made; windows are shown and laid out afterwards.
void Settle(int rounds = 50);

// Runs a wx event loop for about `ms` milliseconds: timers fire, modal hooks answer dialogs.
void RunLoopFor(int ms);

// A window's drawing as 32-bit pixels.
struct Shot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
    std::string path;              // the PNG it was saved to; empty when saving failed

    bool Empty() const { return width <= 0 || height <= 0; }
    // Colour at (x, y) as 0xRRGGBB; 0xFF000000 outside the image.
    uint32_t At(int x, int y) const;
    // How many different colours the rectangle holds (a blank area holds one).
    size_t ColourCount(int x, int y, int w, int h) const;
    // Share of the rectangle's pixels that have exactly this colour, 0..1.
    double Share(uint32_t rgb, int x, int y, int w, int h) const;
};

// Draws the window (a frame, a dialog or any child) through GTK into an image surface of the
// window's size and saves it as <TempDir()>/<name>.png. The window must be shown; Settle first.
Shot Take(wxWindow* window, const std::string& name);

// The running test's own temporary folder, made on first use; removed when the test passes, kept
// (and named on standard error) when it fails, for the shots to be looked at.
std::string TempDir();

// Called by the GUI tests' main at the end of each test.
void TestEnded(bool passed);

}  // namespace ZVGuiTest
