#pragma once
// The connect command: makes a typed address the organization of this computer.
//
// It normalises the text, asks the server whether it is an organization at all (GET
// /auth/providers must answer 2xx with a JSON array), then remembers the address in
// settings.json, drops any sign-in attempt, points the local service and the main window's
// kept sign-in at the organization, makes sure the agent runs and sends the main window there.
//
// Calls may overlap: their checks run side by side, but everything from saving settings.json
// to the navigation runs for one call at a time, in the order the calls came, so the saved
// address, the desktop's address, the local service and the window always end on the same
// organization.
#include <ks/base/url.hpp>
#include <ks/desktop/command_refusal.hpp>
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace ks::desktop {

// The organization check of an address: none when GET /auth/providers answered 2xx with a JSON
// array, else the refusal ("unreachable" after INFO "no answer", or "not-an-organization").
boost::asio::awaitable<std::optional<Refused>> check_organization(std::shared_ptr<ks::http::Client> client,
                                                                  ks::url::Url address);

// The command's body: none when the organization was taken, else the refusal (connect shape).
// The call takes its place among overlapping calls when it is made; the task it returns runs
// on the runtime, never on the GTK thread.
boost::asio::awaitable<std::optional<Refused>> connect(std::shared_ptr<Desktop> desktop, std::string address);

} // namespace ks::desktop
