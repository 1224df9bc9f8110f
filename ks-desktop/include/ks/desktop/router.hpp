#pragma once
// The command router of the app's pages: the nine commands by exact name, with their
// arguments, as the command table of the shell's bridge.
//
// The bridge fails by itself, with a plain error text without a `reason`, a call of an
// unknown command or with a missing or wrongly typed argument; no body runs then.
// connect, folders, open_agent, bind_folder, unbind_folder and retry_sign_in wait on the
// network, a dialog, the agent or a file write and run as tasks on the runtime;
// current_address, open_organization and cancel_sign_in answer at once on the GTK thread.
#include <ks/desktop/command_refusal.hpp>
#include <ks/desktop/desktop.hpp>
#include <ks/shell/commands.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ks::desktop {

// The table the shell's bridge dispatches to (the invoke handler of the shell config).
// Every command finds the shared Desktop in the application's managed state.
ks::shell::CommandTable invoke_handler();

// The bodies of the inline commands.

// The organization address without its trailing "/" ("https://cell.example"), or null.
nlohmann::json current_address(const Desktop& desktop);
// Sends the main window to the organization, or to the connect view without one.
void open_organization(Desktop& desktop);
// Drops the current sign-in attempt when `attempt` is the current number and shows the start
// page; a stale number is logged and ignored.
void cancel_sign_in(Desktop& desktop, std::uint64_t attempt);

// Removes this organization's bindings of the project: "signed-out" without an organization,
// "unreachable" with the error's text when folders.json could not be saved. The write runs on
// the blocking pool and completes before the answer.
boost::asio::awaitable<std::optional<Refused>> unbind_folder(std::shared_ptr<Desktop> desktop, std::string project);

} // namespace ks::desktop
