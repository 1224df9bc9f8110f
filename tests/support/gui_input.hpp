#pragma once
// The test display as a person meets it: pictures of the screen, and keys, text and clicks
// sent through the X test extension (xdotool), as a keyboard and a mouse would. Windows are
// named by their X id as xdotool prints it.
#include <filesystem>
#include <string>

namespace ks::test {

// Keeps a picture of the window (by default the whole screen) in the file.
void screenshot(const std::filesystem::path& picture, const std::string& window = "root");

// The number of pixels of the picture within `fuzz_percent` of the colour ("#rrggbb"); -1 when
// the picture cannot be read.
long pixels_of(const std::filesystem::path& picture, const std::string& colour, int fuzz_percent);

// Gives the window the keyboard and waits until X has done so.
void focus(const std::string& window);

// The window that has the keyboard.
std::string focused_window();

// Asks for the window to become the active one, then gives it the keyboard.
void activate(const std::string& window);

// Brings the window above the others (there is no window manager under Xvfb to do it).
void raise(const std::string& window);

// Gives the window the keyboard, then presses the keys (xdotool names, space-separated), 250 ms
// apart.
void keys(const std::string& window, const std::string& sequence);

// Presses the keys in the window that has the keyboard.
void press(const std::string& sequence);

// Types the text into the window that has the keyboard, `delay_ms` between characters.
void type_text(const std::string& text, int delay_ms);

// A left click at a point of the window's client area.
void click(const std::string& window, int x, int y);

// Two left clicks at a point of the window's client area, `gap_ms` apart: a double-click.
void double_click(const std::string& window, int x, int y, int gap_ms);

} // namespace ks::test
