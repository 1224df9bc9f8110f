/*
 * Drives the X test display by building xdotool and ImageMagick (import, convert) command lines
 * and running them through shell_output, whose text is the result for focused_window and
 * pixels_of. Window arguments are X ids as xdotool prints them, pasted into the commands as given.
 */
#include "gui_input.hpp"

#include "desktop_process.hpp"

namespace ks::test {

void screenshot(const std::filesystem::path& picture, const std::string& window) {
    shell_output("import -window " + window + " " + picture.string());
}

long pixels_of(const std::filesystem::path& picture, const std::string& colour, int fuzz_percent) {
    // Recolours pixels within the fuzz of the colour to green, every other pixel black, then the
    // green ones white, so the mean of the picture times its width and height is the count of
    // matching pixels: a 100×100 picture with 2500 matches has mean 0.25 and prints 2500.
    auto out = shell_output(
        "convert " + picture.string() + " -fuzz " + std::to_string(fuzz_percent) + "% -fill '#00ff00' -opaque '" +
        colour + "' -fill black +opaque '#00ff00' -fill white -opaque '#00ff00' -format '%[fx:int(mean*w*h)]' info:");
    try {
        // Any output stod rejects, such as empty text, gives -1.
        return static_cast<long>(std::stod(out)); // large counts come as 1.2e+06
    } catch (...) {
        return -1;
    }
}

void focus(const std::string& window) {
    shell_output("xdotool windowfocus --sync " + window + " 2>/dev/null");
}

std::string focused_window() {
    return shell_output("xdotool getwindowfocus 2>/dev/null");
}

void activate(const std::string& window) {
    // Activation is followed by an explicit focus so the keyboard lands on the window.
    shell_output("xdotool windowactivate --sync " + window + " 2>/dev/null");
    focus(window);
}

void raise(const std::string& window) {
    shell_output("xdotool windowraise " + window + " 2>/dev/null");
}

void keys(const std::string& window, const std::string& sequence) {
    // Focuses first so the keys go to this window rather than to whichever one has the keyboard.
    focus(window);
    shell_output("xdotool key --delay 250 " + sequence);
}

void press(const std::string& sequence) {
    shell_output("xdotool key " + sequence);
}

void type_text(const std::string& text, int delay_ms) {
    shell_output("xdotool type --delay " + std::to_string(delay_ms) + " '" + text + "'");
}

void click(const std::string& window, int x, int y) {
    // mousemove --window makes x and y relative to the window; button 1 is the left one.
    shell_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                 " click 1");
}

void double_click(const std::string& window, int x, int y, int gap_ms) {
    shell_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                 " click --repeat 2 --delay " + std::to_string(gap_ms) + " 1");
}

} // namespace ks::test
