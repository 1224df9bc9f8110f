#include <ks/shell/window.hpp>

namespace ks::shell {

std::string_view page_load_phase_name(PageLoadPhase phase) noexcept {
    return phase == PageLoadPhase::Started ? "started" : "finished";
}

} // namespace ks::shell
