// The folders and bind_folder commands of the folders view.
#include <ks/desktop/agent/project_folders.hpp>

#include <ks/base/async.hpp>
#include <ks/base/http_client.hpp>
#include <ks/base/http_status.hpp>
#include <ks/base/json.hpp>
#include <ks/base/utf8.hpp>
#include <ks/desktop/agent/agent.hpp>
#include <ks/desktop/main_window.hpp>
#include <ks/local/service.hpp>
#include <ks/shell/async.hpp>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <vector>

namespace ks::desktop::agent {
namespace {

using Json = nlohmann::ordered_json;
using Outcome = ks::Result<Json, Refused>;

// One workspace or project as the cell lists it.
struct Named {
    std::string id;
    std::string name;
};

using Listed = ks::Result<std::vector<Named>, Refused>;

// The largest list of workspaces or projects taken from the cell.
constexpr std::uint64_t list_max_body = 8 << 20;

Outcome value(Json j) {
    return Outcome(boost::system::in_place_value, std::move(j));
}
Refused signed_out() {
    return Refused::command(Reason::SignedOut);
}
Refused unreachable(std::string detail) {
    return Refused::command(Reason::Unreachable, std::move(detail));
}

// A JSON array of {id, name} objects (other members ignored) or [id, name] pairs.
std::optional<std::vector<Named>> read_named(std::string_view body) {
    auto parsed = ks::json::parse(body);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    static constexpr std::array<ks::json::FieldSpec, 2> fields{{
        {"id", ks::json::Kind::String},
        {"name", ks::json::Kind::String},
    }};
    std::vector<Named> list;
    for (const auto& element : *parsed) {
        auto record = ks::json::read_record(element, fields, "entry");
        if (!record) return std::nullopt;
        list.push_back({(*record)[0]->get<std::string>(), (*record)[1]->get<std::string>()});
    }
    return list;
}

// The outcome of one list request, kept out of the coroutine.
Listed from_answer(const ks::Result<ks::http::ClientResponse, ks::http::Error>& answer) {
    // A failure after the head still has the head's status, which is all an error status needs.
    if (!answer && !answer.error().after_head()) return unreachable(answer.error().message());
    const unsigned status = answer ? answer->status : *answer.error().status;
    if (status == 401) return signed_out();
    if (status >= 400 && status <= 599)
        return unreachable("the organization answered " + ks::http::status_text(status));
    if (!answer) return unreachable(answer.error().message());
    auto list = read_named(answer->body);
    if (!list) return unreachable("error decoding response body");
    return std::move(*list);
}

// The workspace id as one path segment: every byte but the unreserved ones percent-encoded,
// so that no id can reach another route. None for ids that cannot name a segment.
std::optional<std::string> path_segment(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    std::string out;
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// One list request with the main window's session of this organization.
boost::asio::awaitable<Listed> fetch_named(std::shared_ptr<Desktop> desktop, const ks::url::Url& address,
                                           std::string path) {
    Listed listed = signed_out();
    // Only the session of the organization the call began with: after a switch there is none.
    std::optional<std::string> session = co_await main_window_session_for(desktop, address);
    if (!session) co_return listed;
    auto url = address.join(path);
    if (!url) {
        listed = unreachable("the request URL cannot be made from " + path);
        co_return listed;
    }
    ks::http::ClientRequest request;
    request.url = url->href();
    request.headers = {{"Authorization", "Bearer " + *session}};
    request.max_body = list_max_body;
    auto answer = co_await desktop->client->send(std::move(request));
    listed = from_answer(answer);
    co_return listed;
}

Json project_entry(const Named& project, const Named& workspace, const std::vector<ks::local::Binding>& bindings) {
    Json folder = nullptr;
    for (const auto& b : bindings) {
        if (b.project == project.id) {
            folder = ks::utf8::lossy(b.path.native());
            break;
        }
    }
    Json o;
    o["project"] = project.id;
    o["name"] = project.name;
    o["workspace"] = workspace.name;
    o["folder"] = folder;
    return o;
}

} // namespace

boost::asio::awaitable<Outcome> folders(std::shared_ptr<Desktop> desktop) {
    Outcome outcome = signed_out();
    // Read once: every request of this call goes to this organization with its own session.
    const auto address = organization_address(*desktop);
    if (!address) co_return outcome;
    const auto bindings = desktop->service->folders.bindings_for(address->href());

    Listed workspaces = co_await fetch_named(desktop, *address, "/api/workspaces");
    if (!workspaces) {
        outcome = workspaces.error();
        co_return outcome;
    }
    Json entries = Json::array();
    for (const auto& workspace : *workspaces) {
        auto segment = path_segment(workspace.id);
        if (!segment) {
            outcome = unreachable("the workspace id \"" + workspace.id + "\" cannot name a path segment");
            co_return outcome;
        }
        Listed projects = co_await fetch_named(desktop, *address, "/api/workspaces/" + *segment + "/projects");
        if (!projects) {
            outcome = projects.error();
            co_return outcome;
        }
        for (const auto& project : *projects) entries.push_back(project_entry(project, workspace, bindings));
    }
    outcome = value(std::move(entries));
    co_return outcome;
}

boost::asio::awaitable<Outcome> bind_folder(std::shared_ptr<Desktop> desktop, std::string project, std::string name) {
    Outcome outcome = signed_out();
    const auto address = organization_address(*desktop);
    if (!address) co_return outcome;

    ks::shell::FolderPicker picker{"Folder for " + name};
    ks::shell::Result<std::optional<std::filesystem::path>> chosen =
        co_await ks::shell::async_pick_folder(desktop->app, std::move(picker), boost::asio::use_awaitable);
    if (!chosen) {
        outcome = unreachable(chosen.error().message());
        co_return outcome;
    }
    if (!*chosen) {
        outcome = value(nullptr);
        co_return outcome;
    }
    const std::filesystem::path& path = **chosen;
    // Binding reads the folder and syncs folders.json: on the blocking pool.
    auto bind = [service = desktop->service, origin = address->href(), project, name, path] {
        return service->folders.bind(origin, project, name, path);
    };
    auto bound = co_await ks::async::run_blocking(desktop->app->blocking_pool(), std::move(bind));
    if (!bound) {
        const auto& kind = bound.error().kind;
        if (std::holds_alternative<ks::local::BindError::NotAFolder>(kind))
            outcome = Refused::command(Reason::NotAFolder, ks::utf8::lossy(path.native()));
        else if (auto* taken = std::get_if<ks::local::BindError::Taken>(&kind))
            outcome = Refused::command(Reason::Taken, taken->holder);
        else
            outcome = unreachable(bound.error().message());
        co_return outcome;
    }
    Json o;
    o["origin"] = bound->origin;
    o["project"] = bound->project;
    o["name"] = bound->name;
    o["path"] = bound->path.native();
    outcome = value(std::move(o));
    co_return outcome;
}

} // namespace ks::desktop::agent
