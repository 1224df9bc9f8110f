#pragma once
// The project-folder commands of the folders view: the organization's projects with their
// bound folders (`folders`) and binding a project to a folder the user picks (`bind_folder`).
// `unbind_folder` is the router's own inline command. Answers are ordered JSON: the members
// of each object come in the order given here.
#include <ks/base/result.hpp>
#include <ks/desktop/command_refusal.hpp>
#include <ks/desktop/desktop.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace ks::desktop::agent {

// The organization's projects, workspace by workspace in the cell's order, each as
// {"project", "name", "workspace", "folder" (path or null)}. Refuses "signed-out" without an
// organization or session, or when the cell answers 401 or the organization changed during
// the call; "unreachable" for every other failure.
boost::asio::awaitable<ks::Result<nlohmann::ordered_json, Refused>> folders(std::shared_ptr<Desktop> desktop);

// Asks for a folder with the picker titled "Folder for <name>" and binds it to the project of
// the current organization: the new binding {"origin", "project", "name", "path"}, or null
// when no folder was chosen. Refuses "signed-out", "not-a-folder" (the chosen path), "taken"
// (the holder's name) or "unreachable" (the failure's text).
boost::asio::awaitable<ks::Result<nlohmann::ordered_json, Refused>> bind_folder(std::shared_ptr<Desktop> desktop,
                                                                                std::string project, std::string name);

} // namespace ks::desktop::agent
