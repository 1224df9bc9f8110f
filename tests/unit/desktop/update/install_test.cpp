// The install at exit with a recording launcher: how the bytes are recognised, where they are
// written, which program is started with which arguments; and one real run of a .run installer.
#include "update_support.hpp"

#include "fake_shell.hpp"
#include "ks/desktop/update/install.hpp"
#include "ks/desktop/update/updater.hpp"

#include "ks/base/unique_handle.hpp"
#include "poll.hpp"
#include "system_groups.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

namespace {

using namespace update_test;
using namespace ks::desktop::update;

struct Recording final : Launcher {
    std::string program;
    std::vector<std::string> args;
    fs::path log;
    std::vector<std::string>* order = nullptr;
    bool ended = false;
    Result<void> start(const std::string& p, const std::vector<std::string>& a, const fs::path& l) override {
        if (order) order->push_back("start");
        program = p;
        args = a;
        log = l;
        return {};
    }
    void end_process() override { ended = true; }
};

// The real start of a detached installer, without ending the test.
struct RealStart final : Launcher {
    DetachedLauncher real;
    fs::path log;
    bool ended = false;
    Result<void> start(const std::string& p, const std::vector<std::string>& a, const fs::path& l) override {
        log = l;
        return real.start(p, a, l);
    }
    void end_process() override { ended = true; }
};

// An entry's external attributes: a file type and permissions in the high half, as recorded by
// the zip program of `system`.
struct Recorded {
    Recorded(mode_t mode, zip_uint8_t system = ZIP_OPSYS_UNIX) : mode(mode), system(system) {}
    mode_t mode;
    zip_uint8_t system;
};

// A Unix-made archive; `modes` gives an entry recorded attributes of its own.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::map<std::string, Recorded>& modes = {}) {
    TempDir dir;
    const auto path = dir.path / "a.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    std::vector<std::string> keep; // the buffers live until zip_close
    keep.reserve(entries.size());
    for (const auto& [name, content] : entries) {
        if (name.ends_with("/")) {
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        keep.push_back(content);
        zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0) << name;
        const auto mode = modes.find(name);
        if (mode == modes.end()) continue;
        EXPECT_EQ(zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, mode->second.system,
                                                   static_cast<zip_uint32_t>(mode->second.mode) << 16),
                  0)
            << name;
    }
    EXPECT_EQ(zip_close(archive), 0);
    return read_file(path);
}

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A Unix socket's name at `path`, which stays once the socket is closed.
void bind_socket(const fs::path& path) {
    const ks::unique_fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
}

std::vector<std::string> folders_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Install : public WithKeys {
protected:
    static void SetUpTestSuite() {
        install_log();
        WithKeys::SetUpTestSuite();
    }
    TempDir temp;
    // The .run installation the tests' program runs from, which a .run update replaces.
    TempDir installation;
    RunningProgram running;

    void SetUp() override {
        running = program_at("run", installation.path / "bin" / "kestrune");
        record_prefix(installation.path);
    }

    InstallOptions options(const fs::path& temp_dir) const { return {.temp_dir = temp_dir, .running = running}; }

    Update update_for(const std::string& bytes, InstallMode mode = InstallMode::Passive,
                      std::vector<std::string> extra = {}) {
        Update u;
        u.release.version = "0.2.0";
        u.release.signature = keys->sign(bytes, "version:0.2.0");
        u.settings.pubkey = keys->pubkey();
        u.settings.require_signed_version = true;
        u.settings.install_mode = mode;
        u.settings.installer_args = std::move(extra);
        u.package_name = "Kestrune";
        return u;
    }

    std::optional<std::string> install_bytes(const std::string& bytes, Recording& launcher,
                                             InstallMode mode = InstallMode::Passive,
                                             std::vector<std::string> extra = {}) {
        return error_text(
            install(update_for(bytes, mode, std::move(extra)), bytes_of(bytes), launcher, options(temp.path)));
    }
};

TEST_F(Install, RecognisesThePackageByItsFirstBytes) {
    struct Case {
        std::string bytes;
        std::optional<PackageKind> kind;
    };
    const std::vector<Case> cases = {
        {"PK\x03\x04rest", PackageKind::Zip},
        {"PK\x05\x06", PackageKind::Zip},
        {"PK\x07\x08", PackageKind::Zip},
        {"PK00PK\x03\x04", PackageKind::Zip},
        {"!<arch>\ndebian-binary", PackageKind::Deb},
        {"!<arch>", std::nullopt},
        {"#!/bin/sh\n", PackageKind::Run},
        {"#!", PackageKind::Run},
        {"\x7f"
         "ELF\x02\x01",
         PackageKind::Run},
        {"MZ\x90\x00", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recognise(bytes_of(c.bytes)), c.kind) << testing::PrintToString(c.bytes);

    Recording launcher;
    EXPECT_EQ(install_bytes("MZ not ours", launcher), "invalid updater binary format");
    EXPECT_TRUE(launcher.program.empty());
}

TEST_F(Install, WritesTheInstallerIntoANewPrivateFolderAndStartsIt) {
    const std::string run = "#!/bin/sh\necho installing\n";
    Recording first, second;
    ASSERT_EQ(install_bytes(run, first), std::nullopt);
    ASSERT_EQ(install_bytes(run, second), std::nullopt);
    EXPECT_TRUE(first.ended);

    // Two installs, two folders: none is ever reused.
    const auto folders = folders_in(temp.path);
    ASSERT_EQ(folders.size(), 2u);
    for (const auto& name : folders) {
        EXPECT_TRUE(std::regex_match(name, std::regex("Kestrune-0\\.2\\.0-updater-[A-Za-z0-9]{6}"))) << name;
        struct stat info {};
        ASSERT_EQ(::stat((temp.path / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << name;
    }
    const fs::path file = fs::path(first.program);
    EXPECT_EQ(file.filename(), "Kestrune-0.2.0-installer.run");
    EXPECT_EQ(read_file(file), run);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_NE(first.program, second.program);
    EXPECT_EQ(first.args, (std::vector<std::string>{"--noprogress", "--", "--prefix", installation.path.string()}));
    EXPECT_EQ(first.log, file.parent_path() / "install.log");

    const std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
    Recording package;
    ASSERT_EQ(install_bytes(deb, package, InstallMode::Quiet, {"-o", "Dpkg::Options::=--force-confold"}), std::nullopt);
    EXPECT_EQ(package.program, "pkexec");
    ASSERT_EQ(package.args.size(), 7u);
    EXPECT_EQ(fs::path(package.args[4]).filename(), "Kestrune-0.2.0-installer.deb");
    EXPECT_EQ(read_file(package.args[4]), deb);
    EXPECT_EQ(package.args, (std::vector<std::string>{"apt-get", "install", "-y", "-qq", package.args[4], "-o",
                                                      "Dpkg::Options::=--force-confold"}));
}

TEST_F(Install, MapsTheInstallModesAndArgumentsOntoTheInstallersSwitches) {
    struct Case {
        PackageKind kind;
        InstallMode mode;
        std::vector<std::string> extra;
        std::string program;
        std::vector<std::string> args;
    };
    const fs::path file = "/tmp/K/Kestrune-0.2.0-installer.x";
    // A .run goes where the running program is installed: its prefix comes last, after "--"
    // once, so that no prefix among the arguments wins over it.
    const std::string prefix = "/home/a b/.local";
    const std::vector<Case> cases = {
        {PackageKind::Run, InstallMode::Passive, {}, file, {"--noprogress", "--", "--prefix", prefix}},
        {PackageKind::Run, InstallMode::Quiet, {}, file, {"--quiet", "--", "--prefix", prefix}},
        {PackageKind::Run, InstallMode::BasicUi, {}, file, {"--", "--prefix", prefix}},
        {PackageKind::Run, InstallMode::BasicUi, {"--nox11"}, file, {"--nox11", "--", "--prefix", prefix}},
        {PackageKind::Run,
         InstallMode::Quiet,
         {"--", "--prefix", "/opt/a b"},
         file,
         {"--quiet", "--", "--prefix", "/opt/a b", "--prefix", prefix}},
        {PackageKind::Deb, InstallMode::Passive, {}, "pkexec", {"apt-get", "install", "-y", "-q", file}},
        {PackageKind::Deb,
         InstallMode::BasicUi,
         {"--no-install-recommends"},
         "pkexec",
         {"apt-get", "install", "-y", file, "--no-install-recommends"}},
    };
    Settings settings;
    for (const auto& c : cases) {
        settings.install_mode = c.mode;
        settings.installer_args = c.extra;
        const auto [program, args] = installer_command(c.kind, file, settings, prefix);
        EXPECT_EQ(program, c.program);
        EXPECT_EQ(args, c.args);
    }
}

TEST_F(Install, TakesTheFirstTopLevelInstallerOfAZipArchive) {
    const std::string run = "#!/bin/sh\necho from the archive\n";
    const std::string elf = std::string("\x7f"
                                        "ELF\x02\x01\x01\0",
                                        8) +
                            std::string(56, '\0');
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::optional<std::string> error;
        std::string chosen; // file name of the program started
    };
    const std::string not_found = "binary for the current target not found in the archive";
    const std::vector<Case> cases = {
        {"top level", {{"README.txt", "hi"}, {"docs/", ""}, {"Kestrune.run", run}}, std::nullopt, "Kestrune.run"},
        {"an ELF program", {{"Kestrune.run", elf}}, std::nullopt, "Kestrune.run"},
        {"top level deb", {{"k.deb", "!<arch>\n"}}, std::nullopt, "pkexec"},
        {"in a subfolder", {{"sub/Kestrune.run", run}}, not_found, ""},
        {"capital extension", {{"Kestrune.RUN", run}}, not_found, ""},
        {"dot file", {{".run", run}}, not_found, ""},
        {"escaping",
         {{"../Kestrune.run", run}},
         "the archive's entry `../Kestrune.run` would land outside the update folder",
         ""},
        {"escaping deeper",
         {{"a/../../x.run", run}},
         "the archive's entry `a/../../x.run` would land outside the update folder",
         ""},
        {"absolute",
         {{"/tmp/x.run", run}},
         "the archive's entry `/tmp/x.run` would land outside the update folder",
         ""},
    };
    for (const auto& c : cases) {
        TempDir scratch;
        const std::string archive = zip_of(c.entries);
        Recording launcher;
        const auto result =
            error_text(install(update_for(archive), bytes_of(archive), launcher, options(scratch.path / "")));
        EXPECT_EQ(result, c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(c.chosen == "pkexec" ? launcher.program : fs::path(launcher.program).filename().string(),
                      c.chosen)
                << c.name;
            if (c.chosen != "pkexec") {
                const auto entry = std::find_if(c.entries.begin(), c.entries.end(),
                                                [&](const auto& e) { return e.first == c.chosen; });
                ASSERT_NE(entry, c.entries.end()) << c.name;
                EXPECT_EQ(read_file(launcher.program), entry->second) << c.name;
                EXPECT_EQ(fs::status(launcher.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
            }
        } else {
            EXPECT_TRUE(launcher.program.empty()) << c.name;
        }
        // Nothing is ever written beside the update folder.
        for (const auto& e : fs::directory_iterator(scratch.path))
            EXPECT_TRUE(e.path().filename().string().starts_with("Kestrune-0.2.0-updater-"))
                << c.name << ": " << e.path();
    }
}

TEST_F(Install, ChecksTheSignatureAgainAndRunsTheHookBeforeTheStart) {
    const std::string run = "#!/bin/sh\necho installing\n";
    std::vector<std::string> order;
    Update u = update_for(run);
    u.before_exit = [&] { order.push_back("before exit"); };
    Recording launcher;
    launcher.order = &order;

    std::string changed = run;
    changed[3] = 'X';
    EXPECT_EQ(error_text(install(u, bytes_of(changed), launcher, options(temp.path))),
              "The signature verification failed");
    EXPECT_TRUE(fs::is_empty(temp.path)) << "nothing is written before the bytes verify";
    EXPECT_TRUE(order.empty());

    EXPECT_EQ(error_text(install(u, bytes_of(run), launcher, options(temp.path))), std::nullopt);
    EXPECT_EQ(order, (std::vector<std::string>{"before exit", "start"}));
}

TEST_F(Install, ThePendingUpdateIsTakenOutAndLogged) {
    const std::string run = "#!/bin/sh\n";
    Pending pending;
    Recording launcher;
    auto nothing = logged([&] { install_pending(pending, launcher, options(temp.path)); });
    EXPECT_TRUE(nothing.empty());

    pending.slot.emplace(update_for(run), run);
    auto lines = logged([&] { install_pending(pending, launcher, options(temp.path)); });
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("INFO ks_desktop::update: installing the update version=0.2.0"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("update installed version=0.2.0"), std::string::npos) << lines[1];
    EXPECT_FALSE(pending.slot);

    pending.slot.emplace(update_for(run), "MZ");
    lines = logged([&] { install_pending(pending, launcher, options(temp.path)); });
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[1].find("ERROR ks_desktop::update: the update did not install version=0.2.0 err="),
              std::string::npos)
        << lines[1];
    EXPECT_FALSE(pending.slot);
}

// A real self-extracting installer, started detached, replaces the program of the .run
// installation that runs, also when the installer arguments name another prefix.
TEST_F(Install, ARealRunInstallerReplacesTheInstallationThatRuns) {
    TempDir work;
    const fs::path payload = work.path / "payload";
    fs::create_directories(payload / "bin");
    write_file(payload / "bin" / "kestrune", "#!/bin/sh\necho 0.2.0\n");
    fs::copy_file(fs::path(KS_SOURCE_DIR) / "scripts" / "package-install.sh", payload / "install.sh");
    fs::create_directories(payload / "share" / "applications");
    fs::copy_file(fs::path(KS_SOURCE_DIR) / "ks-desktop" / "packaging" / "app.kestrune.desktop.desktop",
                  payload / "share" / "applications" / "app.kestrune.desktop.desktop");
    const fs::path run_file = work.path / "k.run";
    ASSERT_EQ(run("makeself --nox11 --quiet " + quote(payload.string()) + " " + quote(run_file.string()) +
                  " Kestrune ./install.sh"),
              0);
    const std::string bytes = read_file(run_file);
    const fs::path prefix = work.path / "prefix";
    const fs::path installed = prefix / "bin" / "kestrune";
    const RunningProgram program = program_at("run", installed);
    record_prefix(prefix);
    const fs::path elsewhere = work.path / "elsewhere";
    RealStart launcher;
    Update u = update_for(bytes, InstallMode::Quiet, {"--", "--prefix", elsewhere.string()});
    ASSERT_EQ(error_text(install(u, bytes_of(bytes), launcher, {.temp_dir = temp.path, .running = program})),
              std::nullopt);
    EXPECT_TRUE(launcher.ended);
    // The watcher's last line says how the installer ended. On a loaded machine that takes many
    // seconds; the bound stays within the test's own time limit.
    const auto last_line = [&] {
        const std::string log = read_file(launcher.log);
        if (!log.ends_with('\n')) return std::string();
        const std::size_t start = log.rfind('\n', log.size() - 2);
        return log.substr(start == std::string::npos ? 0 : start + 1);
    };
    ASSERT_TRUE(ks::test::poll_until([&] { return last_line().starts_with("the installer `"); },
                                     std::chrono::seconds(100), std::chrono::milliseconds(25)))
        << read_file(launcher.log);
    EXPECT_TRUE(last_line().ends_with("` ended: exit code 0\n")) << read_file(launcher.log);
    EXPECT_EQ(read_file(installed), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_FALSE(fs::exists(elsewhere));
    const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
    // The path is quoted, as the desktop entry format wants for any path.
    EXPECT_NE(entry.find("Exec=\"" + installed.string() + "\"\n"), std::string::npos) << entry;
}

// A .run update is started only over the .run installation that runs, as its own record names
// it: over a build, the system package or a program elsewhere it would install beside it, leave
// the running program as it was and still end well. A program marked as the .run's installs no
// package at all without that installation, as the start decided: a program moved or copied
// out of it is none. The update is refused before the hook runs, and the update folder says why;
// a package given directly is not even written.
TEST_F(Install, NoUpdateStartsWithoutTheRecordedInstallationThatRuns) {
    const std::string run = "#!/bin/sh\necho installing\n";
    const std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
    TempDir place;
    const fs::path& at = place.path;
    const std::string none = ", so a .run update has no installation to replace";
    // A program out of its installation is told how to get updates again: installed anew where
    // it is, with a command to paste that names the prefix as one word when it is in a bin folder.
    const std::string command = install_again_advice();
    const auto again = [&](const fs::path& prefix) { return command + "'" + prefix.string() + "'"; };
    const std::string again_somewhere = command + "<the folder to install into>";
    const auto unrecorded = [](const fs::path& program, const std::string& advice) {
        return "the running program `" + program.string() + "` was not installed there by a .run package: `" +
               (program.parent_path() / ".kestrune.prefix").string() + "` does not exist" + advice;
    };
    const auto another = [](const fs::path& prefix, const fs::path& program, const std::string& advice) {
        return "the installation record `" + (program.parent_path() / ".kestrune.prefix").string() +
               "` names the prefix " + prefix.string() + ", whose bin/kestrune is not the running program `" +
               program.string() + "`" + advice;
    };
    struct Case {
        const char* name;
        std::function<RunningProgram()> program;
        std::function<std::string(const RunningProgram&)> error;
    };
    const std::vector<Case> cases = {
        {"a build", [&] { return program_at("unknown", at / "build" / "kestrune"); },
         [&](const RunningProgram&) {
             return "the running program is not a .run installation (its bundle type is unknown)" + none;
         }},
        {"the system package", [&] { return program_at("deb", at / "usr" / "bin" / "kestrune"); },
         [&](const RunningProgram&) {
             return "the running program is not a .run installation (its bundle type is deb)" + none;
         }},
        {"a .run's program put elsewhere by hand, without its record",
         [&] { return program_at("run", at / "home" / "bin" / "kestrune"); },
         [&](const RunningProgram& p) { return unrecorded(p.executable, again(at / "home")); }},
        {"a .run's program moved into a prefix whose name holds a space",
         [&] { return program_at("run", at / "my apps" / "bin" / "kestrune"); },
         [&](const RunningProgram& p) { return unrecorded(p.executable, command + "'" + at.string() + "/my apps'"); }},
        {"a .run's program moved into a prefix whose name holds quotes",
         [&] { return program_at("run", at / "Ada's \"apps\"" / "bin" / "kestrune"); },
         [&](const RunningProgram& p) {
             return unrecorded(p.executable, command + "'" + at.string() + "/Ada'\\''s \"apps\"'");
         }},
        {"a .run's program put in a folder not named bin, without its record",
         [&] { return program_at("run", at / "apps" / "kestrune"); },
         [&](const RunningProgram& p) { return unrecorded(p.executable, again_somewhere); }},
        {"a bin folder moved with its record",
         [&] {
             RunningProgram p = program_at("run", at / "old" / "bin" / "kestrune");
             record_prefix(at / "old");
             fs::create_directories(at / "moved");
             fs::rename(at / "old" / "bin", at / "moved" / "bin");
             p.executable = at / "moved" / "bin" / "kestrune";
             return p;
         },
         [&](const RunningProgram& p) { return another(at / "old", p.executable, again(at / "moved")); }},
        {"a program moved with its record into a folder not named bin",
         [&] {
             RunningProgram p = program_at("run", at / "before" / "bin" / "kestrune");
             record_prefix(at / "before");
             fs::rename(at / "before" / "bin", at / "flat");
             p.executable = at / "flat" / "kestrune";
             return p;
         },
         [&](const RunningProgram& p) { return another(at / "before", p.executable, again_somewhere); }},
        {"a copy beside the installed program",
         [&] { return program_at("run", installation.path / "bin" / "kestrune-0.1.0"); },
         [&](const RunningProgram& p) { return another(installation.path, p.executable, again(installation.path)); }},
        // The installer would replace the link and leave the program it leads to as it was.
        {"a recorded bin/kestrune that is a link to the program",
         [&] {
             RunningProgram p = program_at("run", at / "real" / "bin" / "kestrune");
             fs::create_directories(at / "linked" / "bin");
             fs::create_symlink(p.executable, at / "linked" / "bin" / "kestrune");
             write_file(at / "real" / "bin" / ".kestrune.prefix", (at / "linked").string() + "\n");
             return p;
         },
         [&](const RunningProgram& p) { return another(at / "linked", p.executable, again(at / "real")); }},
        {"a file where the installer makes a folder",
         [&] {
             RunningProgram p = program_at("run", at / "share-is-a-file" / "bin" / "kestrune");
             record_prefix(at / "share-is-a-file");
             write_file(at / "share-is-a-file" / "share", "");
             return p;
         },
         [&](const RunningProgram&) {
             return "the installation in " + (at / "share-is-a-file").string() +
                    " cannot be replaced safely: " + (at / "share-is-a-file" / "share").string() +
                    " is not a folder, where the installer needs one: move it away and install again";
         }},
    };
    for (const auto& c : cases) {
        const RunningProgram program = c.program();
        const std::string error = c.error(program);
        // The start's decision, for a program marked as the .run's, is the same.
        if (program.bundle_type == "run") {
            EXPECT_EQ(error_text(updates_can_install(program)), error) << c.name;
        }
        std::vector<std::pair<const char*, std::string>> packages = {
            {"the .run itself", run}, {"a .run in an archive", zip_of({{"k.run", run}})}};
        if (program.bundle_type == "run") packages.emplace_back("a .deb", deb);
        for (const auto& [package, bytes] : packages) {
            SCOPED_TRACE(std::string(c.name) + ", " + package);
            TempDir scratch;
            Recording launcher;
            bool hook = false;
            Update u = update_for(bytes);
            u.before_exit = [&] { hook = true; };
            EXPECT_EQ(error_text(install(u, bytes_of(bytes), launcher, {.temp_dir = scratch.path, .running = program})),
                      error);
            EXPECT_TRUE(launcher.program.empty());
            EXPECT_FALSE(launcher.ended);
            EXPECT_FALSE(hook);
            const auto folders = folders_in(scratch.path);
            ASSERT_EQ(folders.size(), 1u);
            const fs::path folder = scratch.path / folders[0];
            EXPECT_EQ(read_file(folder / "install.log"), "the installer was not started: " + error + "\n");
            if (bytes != run && bytes != deb) continue;
            EXPECT_EQ(folders_in(folder), std::vector<std::string>{"install.log"});
        }
    }
}

// A .run update goes to the prefix the installation recorded, which the program's own path need
// not show: a ~/.local/bin that is a link into a dotfiles folder would otherwise get the update's
// menu entry and icon in the dotfiles folder, and leave the entry in ~/.local as it was.
TEST_F(Install, ARunUpdateGoesToThePrefixTheInstallationRecorded) {
    TempDir home;
    const fs::path& h = home.path;
    struct Case {
        const char* name;
        fs::path prefix;     // as the installer was given it
        fs::path executable; // as the running program's own file names it
    };
    fs::create_directories(h / "dotfiles" / "bin");
    fs::create_directories(h / ".local");
    fs::create_directory_symlink(h / "dotfiles" / "bin", h / ".local" / "bin");
    fs::create_directories(h / "opt-1.0" / "bin");
    fs::create_directory_symlink(h / "opt-1.0", h / "opt");
    const std::vector<Case> cases = {
        {"~/.local/bin a link into a dotfiles folder", h / ".local", h / "dotfiles" / "bin" / "kestrune"},
        {"the prefix a link to a versioned folder", h / "opt", h / "opt-1.0" / "bin" / "kestrune"},
    };
    const std::string run = "#!/bin/sh\necho installing\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunningProgram program = program_at("run", c.executable);
        record_prefix(c.prefix);
        EXPECT_EQ(error_text(updates_can_install(program)), std::nullopt);
        Recording launcher;
        ASSERT_EQ(
            error_text(install(update_for(run), bytes_of(run), launcher, {.temp_dir = temp.path, .running = program})),
            std::nullopt);
        EXPECT_EQ(launcher.args, (std::vector<std::string>{"--noprogress", "--", "--prefix", c.prefix.string()}));
    }
}

// The record is read as the installer writes it, one absolute path and its newline; anything
// else names no installation, with the reason.
TEST_F(Install, AnInstallationRecordThatIsNotOneAbsolutePathIsRefused) {
    const fs::path record = installation.path / "bin" / ".kestrune.prefix";
    const std::string prefix = installation.path.string();
    const auto unusable = [&](const std::string& why) {
        return "the installation record `" + record.string() + "` is not usable: " + why;
    };
    // What is not a file at all, the installer replaces when it runs again: the reason says how.
    const auto not_a_file = [&](const std::string& why) {
        return unusable(why) + install_again_advice() + "'" + prefix + "'";
    };
    const std::string control = "it holds a control character or more than one line";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string error; // none: the installation is found
    };
    const auto text = [&](const std::string& t) { return [&, t] { write_file(record, t); }; };
    const std::vector<Case> cases = {
        {"the installer's record", text(prefix + "\n"), ""},
        {"empty", text(""), unusable("it is empty")},
        {"cut short", text(prefix), unusable("it does not end in a newline")},
        {"relative", text("prefix\n"), unusable("it names no absolute folder")},
        {"two lines", text(prefix + "\n" + prefix + "\n"), unusable(control)},
        {"a tab", text(prefix + "\tx\n"), unusable(control)},
        {"a zero byte", text(prefix + std::string(1, '\0') + "\n"), unusable(control)},
        {"a delete", text(prefix + "\x7f\n"), unusable(control)},
        {"longer than a path", text("/" + std::string(5000, 'a') + "\n"), unusable("it is longer than a path")},
        {"a folder", [&] { fs::create_directory(record); }, not_a_file("it is not a regular file")},
        // Read without waiting for a writer.
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, not_a_file("it is not a regular file")},
        // Which no open reaches.
        {"a socket", [&] { bind_socket(record); }, not_a_file("it is a socket")},
        {"a link to a good record",
         [&] {
             write_file(installation.path / "elsewhere", prefix + "\n");
             fs::create_symlink(installation.path / "elsewhere", record);
         },
         not_a_file("it is a link")},
        {"a link to nothing", [&] { fs::create_symlink(installation.path / "nothing", record); },
         not_a_file("it is a link")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(record);
        c.make();
        const auto found = run_installation_prefix(running);
        if (c.error.empty())
            EXPECT_EQ(found ? found->string() : found.error().message(), prefix);
        else
            EXPECT_EQ(found ? found->string() : found.error().message(), c.error);
    }
}

// Whatever the package, no installer starts once the program's path names another file or none:
// it would put back a program the person removed, or put this update over a version installed
// since. The hook does not run, and the update folder says why.
TEST_F(Install, NoInstallerStartsOnceTheInstallationChangedWhileTheAppRan) {
    const std::string run = "#!/bin/sh\necho installing\n";
    const std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
    const std::vector<std::pair<const char*, std::string>> runs = {{"a .run", run},
                                                                   {"a .run in an archive", zip_of({{"k.run", run}})}};
    const std::vector<std::pair<const char*, std::string>> debs = {{"a .deb", deb},
                                                                   {"a .deb in an archive", zip_of({{"k.deb", deb}})}};
    const auto removed = [](const fs::path& program) {
        fs::remove_all(program.parent_path());
        fs::remove_all(program.parent_path().parent_path() / "share");
    };
    // Installed anew as a package installer does: a new file renamed over the old one.
    const auto replaced = [](const fs::path& program) {
        write_file(program.string() + ".new", "#!/bin/sh\necho 0.3.0\n");
        fs::rename(program.string() + ".new", program);
    };
    const auto gone = [](const fs::path& p) {
        return "the installation changed while the app ran: `" + p.string() + "` was removed";
    };
    const auto another = [](const fs::path& p) {
        return "the installation changed while the app ran: `" + p.string() + "` is no longer the program that runs";
    };
    struct Case {
        const char* name;
        std::string bundle_type;
        std::string at; // the program's path below a fresh folder
        std::function<void(const fs::path&)> change;
        std::function<std::string(const fs::path&)> error;
        bool file_known = true;
    };
    const std::vector<Case> cases = {
        {"the .run installation removed", "run", "prefix/bin/kestrune", removed, gone},
        {"another version installed over the .run installation", "run", "prefix/bin/kestrune", replaced, another},
        {"the system package removed", "deb", "usr/bin/kestrune", [](const fs::path& p) { fs::remove(p); }, gone},
        {"the system package upgraded", "deb", "usr/bin/kestrune", replaced, another},
        {"the running file unknown", "run", "prefix/bin/kestrune", [](const fs::path&) {},
         [](const fs::path&) {
             return std::string("the installation cannot be checked: the running program's file cannot be read");
         },
         false},
    };
    for (const auto& c : cases) {
        auto packages = debs;
        if (c.bundle_type == "run") packages.insert(packages.end(), runs.begin(), runs.end());
        for (const auto& [package, bytes] : packages) {
            SCOPED_TRACE(std::string(c.name) + ", " + package);
            TempDir scratch;
            RunningProgram program = program_at(c.bundle_type, scratch.path / c.at);
            if (c.bundle_type == "run") record_prefix(scratch.path / "prefix");
            if (!c.file_known) program.file.reset();
            c.change(program.executable);
            Recording launcher;
            bool hook = false;
            Update u = update_for(bytes);
            u.before_exit = [&] { hook = true; };
            const fs::path temp_dir = scratch.path / "tmp";
            fs::create_directories(temp_dir);
            const std::string error = c.error(program.executable);
            EXPECT_EQ(error_text(install(u, bytes_of(bytes), launcher, {.temp_dir = temp_dir, .running = program})),
                      error);
            EXPECT_TRUE(launcher.program.empty());
            EXPECT_FALSE(launcher.ended);
            EXPECT_FALSE(hook);
            const auto folders = folders_in(temp_dir);
            ASSERT_EQ(folders.size(), 1u);
            EXPECT_EQ(read_file(temp_dir / folders[0] / "install.log"),
                      "the installer was not started: " + error + "\n");
        }
    }
}

// What `f` returns in a child process that runs as `user`, or as this process's user when none.
std::string in_child(std::optional<uid_t> user, const std::function<std::string()>& f) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(*user, *user, *user) != 0 ||
                     ::setresuid(*user, *user, *user) != 0))
            ::_exit(2);
        const std::string text = f();
        (void)!::write(pipe_ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; child > 0 && (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    EXPECT_TRUE(child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status;
    return text;
}

// The installation is replaced only when this user can write the folders its installer writes
// into (or, for one not made yet, the folder above it). Root may write anywhere, so the check
// then runs as another user, whose folders they are.
TEST_F(Install, ARunInstallationThisUserCannotWriteIsNotReplaced) {
    const fs::path prefix = installation.path;
    const fs::path bin = prefix / "bin";
    const std::optional<uid_t> user = ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
    if (user) {
        ASSERT_EQ(::chown(prefix.c_str(), *user, *user), 0);
        ASSERT_EQ(::chown(bin.c_str(), *user, *user), 0);
    }
    const auto denied = [&](const fs::path& folder) {
        return "the installation in " + prefix.string() + " cannot be replaced: the folder " + folder.string() +
               " cannot be written: Permission denied (os error 13)";
    };
    struct Case {
        const char* name;
        fs::perms prefix_mode, bin_mode;
        std::string expected; // the prefix, or the error
    };
    const std::vector<Case> cases = {
        {"both writable", fs::perms(0755), fs::perms(0755), prefix.string()},
        {"the bin folder read-only", fs::perms(0755), fs::perms(0555), denied(bin)},
        {"the prefix read-only, its share folder not made yet", fs::perms(0555), fs::perms(0755), denied(prefix)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(prefix, c.prefix_mode);
        fs::permissions(bin, c.bin_mode);
        EXPECT_EQ(in_child(user,
                           [&] {
                               const auto found = run_installation_prefix(running);
                               return found ? found->string() : found.error().message();
                           }),
                  c.expected);
    }
}

// The immutable flag of a file, set for the object's life.
struct Immutable {
    fs::path path;
    bool held;
    explicit Immutable(fs::path file) : path(std::move(file)), held(set(true)) {}
    ~Immutable() { set(false); }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set(bool on) const {
        ks::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        int flags = 0;
        if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
};

// Writing into the bin folder is not enough to replace the program: in a sticky folder only the
// owner of an entry, or of the folder, may rename over it, and nobody over an immutable entry.
// The installer would fail there and leave the old program, so the start refuses such an
// installation. Each decision is held against the system's own answer, a rename over the
// program and over its record tried by the same user. No other user may write the bin folder,
// but root's folder lets this user write it by its access control list. Only root can make
// another user's files.
TEST_F(Install, AnInstallationWhoseProgramThisUserCannotRenameOverIsNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files can only be made by root";
    constexpr uid_t user = 65534, other = 65533;
    const std::string sticky = " belongs to another user in a sticky folder, where only its owner may replace it";
    struct Case {
        const char* name;
        mode_t bin_mode;
        uid_t bin_owner, program_owner, record_owner;
        bool as_root = false;
        bool immutable = false;
        std::string refused = ""; // the entry that cannot be replaced
        std::string why = "";
    };
    const std::vector<Case> cases = {
        {"another user's program in a sticky folder", 01755, 0, other, user, false, false, "kestrune", sticky},
        {"another user's record in a sticky folder", 01755, 0, user, other, false, false, ".kestrune.prefix", sticky},
        {"the user's own program in a sticky folder", 01755, 0, user, user},
        {"another user's program in the user's own sticky folder", 01755, user, other, other},
        {"another user's program in the user's own folder, not sticky", 0755, user, other, other},
        {"another user's program in a sticky folder, for root", 01755, 0, other, other, true},
        {"an immutable program, for root", 0755, 0, 0, 0, true, true, "kestrune", " is immutable or append-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        fs::permissions(scratch.path, fs::perms(0755));
        const fs::path prefix = scratch.path / "prefix";
        const fs::path bin = prefix / "bin";
        const RunningProgram program = program_at("run", bin / "kestrune");
        record_prefix(prefix);
        ASSERT_EQ(::chmod(prefix.c_str(), 01777), 0);
        ASSERT_EQ(::chown(bin.c_str(), c.bin_owner, c.bin_owner), 0);
        ASSERT_EQ(::chmod(bin.c_str(), c.bin_mode), 0);
        if (c.bin_owner != user && !c.as_root) {
            ASSERT_EQ(std::system(("setfacl -m u:65534:rwx '" + bin.string() + "'").c_str()), 0);
        }
        ASSERT_EQ(::chown((bin / "kestrune").c_str(), c.program_owner, c.program_owner), 0);
        ASSERT_EQ(::chown((bin / ".kestrune.prefix").c_str(), c.record_owner, c.record_owner), 0);
        std::optional<Immutable> immutable;
        if (c.immutable) {
            ASSERT_TRUE(immutable.emplace(bin / "kestrune").held);
        }

        const std::string found = in_child(c.as_root ? std::nullopt : std::optional<uid_t>(user), [&] {
            std::string answer = error_text(updates_can_install(program)).value_or("") + "|";
            for (const char* name : {"kestrune", ".kestrune.prefix"}) {
                const fs::path probe = bin / ".probe";
                ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                if (::rename(probe.c_str(), (bin / name).c_str()) != 0) {
                    answer += name;
                    ::unlink(probe.c_str());
                }
            }
            return answer;
        });
        const std::string expected = c.refused.empty()
                                         ? ""
                                         : "the installation in " + prefix.string() +
                                               " cannot be replaced: " + (bin / c.refused).string() + c.why;
        EXPECT_EQ(found, expected + "|" + c.refused);
    }
}

// The installer refuses folders that other users can change, so the start refuses such an
// installation too: every folder on the way to those it writes, as the system finds it, must be
// this user's or root's, and sticky when other users may write it, by its mode or its access
// control list; those it writes no other user may write at all. Only root can make another
// user's folders.
TEST_F(Install, AnInstallationInAFolderOtherUsersCanChangeIsNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders can only be made by root";
    constexpr uid_t user = 65534, other = 65533;
    const auto own = [](const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
        ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
        if (!fs::is_symlink(path)) {
            ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
        }
    };
    // The bin folder moved to `target`, in its place a link to it by way of "..", whose owner is
    // `owner`.
    const auto bin_a_link = [&](const fs::path& prefix, const fs::path& target, uid_t owner) {
        fs::rename(prefix / "bin", target);
        fs::create_directory_symlink(fs::relative(target, prefix), prefix / "bin");
        own(prefix / "bin", owner, owner, 0);
    };
    const std::string changes = ", another user, who can change what is written there";
    const ks::test::ListedMember listed("ks-install");
    ASSERT_TRUE(listed.made());
    const auto acl = [](const std::string& entries, const fs::path& path) {
        ASSERT_EQ(std::system(("setfacl -m " + entries + " '" + path.string() + "'").c_str()), 0);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& above, const fs::path& prefix)> arrange;
        std::function<std::string(const fs::path& above, const fs::path& prefix)> refusal; // none: replaced
        const char* path = nullptr; // the check's PATH, when not the test's
    };
    const std::vector<Case> cases = {
        {"the prefix, a sticky folder of another user's",
         [&](const fs::path&, const fs::path& prefix) { own(prefix, other, other, 01777); },
         [&](const fs::path&, const fs::path& prefix) {
             return "the folder " + prefix.string() + " belongs to uid 65533" + changes;
         }},
        {"a folder above the prefix, another user's",
         [&](const fs::path& above, const fs::path&) { own(above, other, other, 0755); },
         [&](const fs::path& above, const fs::path&) {
             return "the folder " + above.string() + " belongs to uid 65533" + changes;
         }},
        {"the bin folder, root's, which every user may write",
         [&](const fs::path&, const fs::path& prefix) { own(prefix / "bin", 0, 0, 0777); },
         [&](const fs::path&, const fs::path& prefix) {
             return "every user may write the folder " + (prefix / "bin").string() +
                    ", of root (uid 0), and it is not sticky: any of them can change what is written there";
         }},
        {"the bin folder, root's, which every user may write, sticky",
         [&](const fs::path&, const fs::path& prefix) { own(prefix / "bin", 0, 0, 01777); },
         [&](const fs::path&, const fs::path& prefix) {
             return "every user may write the folder " + (prefix / "bin").string() +
                    ", of root (uid 0), where the installer puts its files: any of them can change what is written "
                    "there";
         }},
        {"the prefix, writable by the user's own group",
         [&](const fs::path&, const fs::path& prefix) { own(prefix, user, ks::test::group_without_members(), 0775); },
         nullptr},
        {"the prefix, writable by a group with another member",
         [&](const fs::path&, const fs::path& prefix) { own(prefix, user, ks::test::group_of_daemon(), 0775); },
         [&](const fs::path&, const fs::path& prefix) {
             return "the group daemon (gid " + std::to_string(ks::test::group_of_daemon()) + ") may write the folder " +
                    prefix.string() +
                    ", of nobody (uid 65534), and it is not sticky: its other members can change what is written there";
         }},
        {"the prefix, writable by a group that lists another user as its member",
         [&](const fs::path&, const fs::path& prefix) { own(prefix, user, listed.gid(), 0775); },
         [&](const fs::path&, const fs::path& prefix) {
             return "the group " + listed.group_name() + " (gid " + std::to_string(listed.gid()) +
                    ") may write the folder " + prefix.string() +
                    ", of nobody (uid 65534), and it is not sticky: its other members can change what is written there";
         }},
        {"a folder above the prefix, root's, whose access control list lets another user write it",
         [&](const fs::path& above, const fs::path&) {
             ASSERT_EQ(std::system(("setfacl -m u:65533:rwx '" + above.string() + "'").c_str()), 0);
         },
         [&](const fs::path& above, const fs::path&) {
             return "uid 65533, another user, may write the folder " + above.string() +
                    ", of root (uid 0), by its access control list, and it is not sticky: that user can change what "
                    "is written there";
         }},
        {"a folder above the prefix, root's, whose access control list lets a group listing another user write it",
         [&](const fs::path& above, const fs::path&) { acl("g:" + std::to_string(listed.gid()) + ":rwx", above); },
         [&](const fs::path& above, const fs::path&) {
             return "the group " + listed.group_name() + " (gid " + std::to_string(listed.gid()) +
                    ") may write the folder " + above.string() +
                    ", of root (uid 0), by its access control list, and it is not sticky: its other members can "
                    "change what is written there";
         }},
        // A team's folder that a web server may read.
        {"the prefix, of a group with another member, its own group writing beside a user who only reads",
         [&](const fs::path&, const fs::path& prefix) {
             own(prefix, user, ks::test::group_of_daemon(), 0775);
             acl("u:65533:r-x", prefix);
         },
         [&](const fs::path&, const fs::path& prefix) {
             return "the group daemon (gid " + std::to_string(ks::test::group_of_daemon()) + ") may write the folder " +
                    prefix.string() +
                    ", of nobody (uid 65534), and it is not sticky: its other members can change what is written there";
         }},
        // A folder made chmod 755 after its list was given: the mask takes the other user's write.
        {"a folder above the prefix whose access control list lets another user write it, beyond its mask",
         [&](const fs::path& above, const fs::path&) {
             acl("u:65533:rwx", above);
             own(above, 0, 0, 0755);
         },
         nullptr},
        // The installer reads a list with getfacl and stops without it, harmless as the list is.
        {"a folder above the prefix whose access control list lets another user read it, without getfacl",
         [&](const fs::path& above, const fs::path&) { acl("u:65533:r-x", above); },
         [&](const fs::path& above, const fs::path&) {
             return "the folder " + above.string() +
                    " has an access control list, which the installer reads with getfacl: install it (Debian's "
                    "package acl) and install again";
         },
         "/nonexistent"},
        // The menu's folders are missing, and would take the prefix's default list when made.
        {"the prefix, whose default access control list lets another user write the folders made in it",
         [&](const fs::path&, const fs::path& prefix) { acl("d:u:65533:rwx", prefix); },
         [&](const fs::path&, const fs::path& prefix) {
             return "uid 65533, another user, may write the folders made in " + prefix.string() +
                    ", of nobody (uid 65534), by its default access control list: that user can change what is "
                    "written there";
         }},
        {"another user's file at the name of the menu's folders",
         [&](const fs::path&, const fs::path& prefix) {
             write_file(prefix / "share", "theirs\n");
             own(prefix / "share", other, other, 0644);
         },
         [&](const fs::path&, const fs::path& prefix) {
             return (prefix / "share").string() +
                    " belongs to uid 65533, another user, and is not a folder, where the installer needs one";
         }},
        {"the prefix, writable by a group with another member, sticky",
         [&](const fs::path&, const fs::path& prefix) { own(prefix, user, ks::test::group_of_daemon(), 01775); },
         nullptr},
        {"the bin folder, another user's link to a folder of the user's",
         [&](const fs::path& above, const fs::path& prefix) { bin_a_link(prefix, above / "real-bin", other); },
         [&](const fs::path&, const fs::path& prefix) {
             return "the link " + (prefix / "bin").string() +
                    " belongs to uid 65533, another user, who can lead it elsewhere";
         }},
        {"the bin folder, root's link to a folder of the user's",
         [&](const fs::path& above, const fs::path& prefix) { bin_a_link(prefix, above / "real-bin", 0); }, nullptr},
        {"the bin folder, root's link by way of .. to a folder of another user's",
         [&](const fs::path& above, const fs::path& prefix) {
             bin_a_link(prefix, above / "real-bin", 0);
             own(above / "real-bin", other, other, 0755);
         },
         [&](const fs::path& above, const fs::path&) {
             return "the folder " + (above / "real-bin").string() + " belongs to uid 65533" + changes;
         }},
        {"the menu's folder, root's link by its absolute path to a folder of another user's",
         [&](const fs::path& above, const fs::path& prefix) {
             fs::create_directories(above / "theirs");
             own(above / "theirs", other, other, 0755);
             fs::create_directories(prefix / "share");
             own(prefix / "share", user, user, 0755);
             fs::create_directory_symlink(above / "theirs", prefix / "share" / "applications");
         },
         [&](const fs::path& above, const fs::path&) {
             return "the folder " + (above / "theirs").string() + " belongs to uid 65533" + changes;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        fs::permissions(scratch.path, fs::perms(0755));
        const fs::path above = scratch.path / "above";
        const fs::path prefix = above / "prefix";
        const RunningProgram program = program_at("run", prefix / "bin" / "kestrune");
        record_prefix(prefix);
        own(above, 0, 0, 0755);
        own(prefix, user, user, 0755);
        for (const char* name : {"bin", "bin/kestrune", "bin/.kestrune.prefix"}) own(prefix / name, user, user, 0755);
        c.arrange(above, prefix);

        const std::string found = in_child(user, [&] {
            if (c.path) ::setenv("PATH", c.path, 1);
            return error_text(updates_can_install(program)).value_or("installs");
        });
        EXPECT_EQ(found, c.refusal ? "the installation in " + prefix.string() +
                                         " cannot be replaced safely: " + c.refusal(above, prefix)
                                   : "installs");
    }
}

// Two entries that land on one file, and contents beyond the bound, are refused; nothing is
// started.
TEST_F(Install, RefusesArchivesThatOverwriteOrOverflow) {
    const std::string run = "#!/bin/sh\necho from the archive\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::uint64_t bound;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one file twice",
         {{"Kestrune.run", run}, {"./Kestrune.run", "#!/bin/sh\necho planted\n"}},
         1 << 20,
         "the file Kestrune.run cannot be created: File exists"},
        {"one file twice in a folder",
         {{"a/k.txt", "x"}, {"a//k.txt", "y"}, {"k.run", run}},
         1 << 20,
         "the file k.txt cannot be created: File exists"},
        {"contents beyond the bound",
         {{"Kestrune.run", run}, {"data.bin", std::string(4000, 'z')}},
         4000,
         "the archive's contents are larger than 4000 bytes"},
    };
    for (const auto& c : cases) {
        TempDir scratch;
        const std::string archive = zip_of(c.entries);
        Recording launcher;
        const auto result =
            error_text(install(update_for(archive), bytes_of(archive), launcher,
                               {.temp_dir = scratch.path, .max_extracted = c.bound, .running = running}));
        ASSERT_TRUE(result) << c.name;
        EXPECT_NE(result->find(c.error), std::string::npos) << c.name << ": " << *result;
        EXPECT_TRUE(launcher.program.empty()) << c.name;
    }
    // Contents of exactly the bound are taken.
    const std::string archive = zip_of({{"Kestrune.run", run}, {"data.bin", std::string(4000 - run.size(), 'z')}});
    Recording launcher;
    EXPECT_EQ(error_text(install(update_for(archive), bytes_of(archive), launcher,
                                 {.temp_dir = temp.path, .max_extracted = 4000, .running = running})),
              std::nullopt);
    EXPECT_FALSE(launcher.program.empty());
}

// Only regular files and folders are taken from an archive: a link named like the installer
// would otherwise become a file holding the link's target, made executable and run. Whatever
// the archive's entries, only a program is started.
TEST_F(Install, RefusesEntriesThatAreNeitherRegularFilesNorFolders) {
    const std::string run_text = "#!/bin/sh\necho from the archive\n";
    // A link as the zip program stores it.
    TempDir made;
    write_file(made.path / "README.txt", "hi");
    fs::create_symlink("/bin/true", made.path / "Kestrune.run");
    ASSERT_EQ(run("cd " + quote(made.path.string()) + " && zip -q --symlinks a.zip README.txt Kestrune.run"), 0);
    const std::string zipped_link = read_file(made.path / "a.zip");

    struct Case {
        const char* name;
        std::string archive;
        std::string refused; // the entry refused; none: the archive is taken
        std::string error;   // the error when it is not the entry's kind
    };
    const std::vector<Case> cases = {
        {"a link made by zip", zipped_link, "Kestrune.run"},
        {"a link to a file beside it",
         zip_of({{"payload.sh", run_text}, {"Kestrune.run", "payload.sh"}}, {{"Kestrune.run", S_IFLNK | 0777}}),
         "Kestrune.run"},
        {"a link in a folder",
         zip_of({{"Kestrune.run", run_text}, {"lib/", ""}, {"lib/x", "/etc"}}, {{"lib/x", S_IFLNK | 0777}}), "lib/x"},
        {"a link made on macOS",
         zip_of({{"payload.sh", run_text}, {"Kestrune.run", "payload.sh"}},
                {{"Kestrune.run", {S_IFLNK | 0777, ZIP_OPSYS_OS_X}}}),
         "Kestrune.run"},
        {"a link in a folder made on macOS",
         zip_of({{"Kestrune.run", run_text}, {"lib/", ""}, {"lib/x", "/etc"}},
                {{"lib/x", {S_IFLNK | 0777, ZIP_OPSYS_OS_X}}}),
         "lib/x"},
        {"a link made on AtheOS",
         zip_of({{"payload.sh", run_text}, {"Kestrune.run", "payload.sh"}}, {{"Kestrune.run", {S_IFLNK | 0777, 30}}}),
         "Kestrune.run"},
        {"a link recorded under MS-DOS with a Unix mode",
         zip_of({{"payload.sh", run_text}, {"Kestrune.run", "payload.sh"}},
                {{"Kestrune.run", {S_IFLNK | 0777, ZIP_OPSYS_DOS}}}),
         "Kestrune.run"},
        {"a pipe", zip_of({{"Kestrune.run", run_text}, {"fifo", ""}}, {{"fifo", S_IFIFO | 0600}}), "fifo"},
        {"a device", zip_of({{"Kestrune.run", run_text}, {"dev", ""}}, {{"dev", S_IFCHR | 0600}}), "dev"},
        {"a folder named as a file", zip_of({{"Kestrune.run", run_text}, {"docs", ""}}, {{"docs", S_IFDIR | 0755}}),
         "docs"},
        {"a .run that is text, not a program", zip_of({{"payload.sh", run_text}, {"Kestrune.run", "payload.sh"}}), "",
         "the archive's installer `Kestrune.run` is not a program: it starts with neither #! nor an ELF header"},
        {"regular files and folders",
         zip_of({{"docs/", ""}, {"docs/a.txt", "a"}, {"Kestrune.run", run_text}}, {{"Kestrune.run", S_IFREG | 0755}}),
         ""},
        {"regular files made on macOS",
         zip_of({{"docs/", ""}, {"docs/a.txt", "a"}, {"Kestrune.run", run_text}},
                {{"docs/a.txt", {S_IFREG | 0644, ZIP_OPSYS_OS_X}}, {"Kestrune.run", {S_IFREG | 0755, ZIP_OPSYS_OS_X}}}),
         ""},
        {"no type recorded", zip_of({{"Kestrune.run", run_text}}, {{"Kestrune.run", 0644}}), ""},
    };
    for (const auto& c : cases) {
        TempDir scratch;
        Recording launcher;
        const auto result =
            error_text(install(update_for(c.archive), bytes_of(c.archive), launcher, options(scratch.path)));
        if (c.refused.empty() && c.error.empty()) {
            EXPECT_EQ(result, std::nullopt) << c.name;
            EXPECT_EQ(read_file(launcher.program), run_text) << c.name;
            continue;
        }
        EXPECT_EQ(result, c.error.empty() ? "the archive's entry `" + c.refused + "` is not a regular file or a folder"
                                          : c.error)
            << c.name;
        EXPECT_TRUE(launcher.program.empty()) << c.name;
        if (c.refused.empty()) continue;
        // Refused before anything of it is written.
        const auto folders = folders_in(scratch.path);
        ASSERT_EQ(folders.size(), 1u) << c.name;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path / folders[0] / c.refused, ec))) << c.name;
    }
}

// A program named by its path that is no program is not handed to the shell instead: nothing
// of it runs, and the start fails with the system's reason.
TEST_F(Install, AProgramNamedByItsPathStartsWithoutTheShellsFallback) {
    TempDir work;
    const fs::path marker = work.path / "ran";
    const fs::path text = work.path / "Kestrune.run";
    write_file(text, "touch " + quote(marker.string()) + "\n");
    fs::permissions(text, fs::perms::owner_all);
    DetachedLauncher launcher;
    const fs::path log = work.path / "install.log";
    const auto error = error_text(launcher.start(text.string(), {"--quiet"}, log));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("cannot be started: Exec format error"), std::string::npos) << *error;
    EXPECT_NE(read_file(log).find("` could not be started: " + *error + "\n"), std::string::npos) << read_file(log);
    EXPECT_FALSE(fs::exists(marker));
}

// The installer's log is always a new file: an archive that brings its own `install.log` cannot
// put lines into it ahead of the installer's, and nothing is started.
TEST_F(Install, AnArchiveCannotPlantTheInstallersLog) {
    const std::string planted = "the installer `Kestrune.run --noprogress` ended: exit code 0\n";
    const std::string archive = zip_of({{"install.log", planted}, {"Kestrune.run", "#!/bin/sh\nexit 0\n"}});
    RealStart launcher;
    const auto result = error_text(install(update_for(archive), bytes_of(archive), launcher, options(temp.path)));
    ASSERT_TRUE(result);
    EXPECT_NE(result->find("install.log cannot be created: File exists"), std::string::npos) << *result;
    EXPECT_FALSE(launcher.ended);
    EXPECT_EQ(read_file(launcher.log), planted);
}

// The privileged runner and the package installer, first on PATH. The runner refuses, as the
// real one does, when the process that started it has gone (its parent is then init or a
// subreaper: this test process is one); otherwise it runs the installer, noting its parent and
// session. The package installer waits until the test lets it go, then installs or fails.
class StandIns : public Install {
protected:
    TempDir place;
    fs::path bin = place.path / "bin";
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

    void SetUp() override {
        fs::create_directories(bin);
        write_script("pkexec", R"sh(#!/bin/sh
parent() { cut -d' ' -f4 /proc/$$/stat; }
first=$(parent)
sleep 0.3
now=$(parent)
if [ "$now" != "$first" ] || [ "$now" = 1 ] || [ "$now" = "$KS_TEST_REAPER" ]; then
  echo "Refusing to render service to dead parents." >&2
  exit 127
fi
echo "$now" > "$KS_TEST_DIR/runner-parent"
cut -d' ' -f6 /proc/$$/stat > "$KS_TEST_DIR/runner-session"
exec "$@"
)sh");
        write_script("apt-get", R"sh(#!/bin/sh
i=0
while [ ! -e "$KS_TEST_DIR/go" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
if [ -e "$KS_TEST_DIR/fail" ]; then
  echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2
  exit 100
fi
for a; do case $a in *.deb) cp "$a" "$KS_TEST_DIR/installed.deb";; esac; done
echo "installed"
)sh");
        ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
        ::setenv("KS_TEST_DIR", place.path.c_str(), 1);
        ::setenv("KS_TEST_REAPER", std::to_string(::getpid()).c_str(), 1);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        // The watchers became children of this process when their first parent ended.
        (void)ks::test::poll_until([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                                   std::chrono::seconds(10), std::chrono::milliseconds(20));
    }
    void write_script(const std::string& name, const std::string& text) {
        write_file(bin / name, text);
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    static bool eventually(const std::function<bool()>& condition) {
        return ks::test::poll_until(condition, std::chrono::seconds(20), std::chrono::milliseconds(25));
    }
    static std::string deb() { return "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n"; }
};

TEST_F(StandIns, ADebInstallsThroughThePrivilegedRunnerWhileItsParentLives) {
    const std::string bytes = deb();
    RealStart launcher;
    ASSERT_EQ(error_text(install(update_for(bytes), bytes_of(bytes), launcher, {temp.path})), std::nullopt);
    EXPECT_TRUE(launcher.ended);
    // The app ends at once: the installer is still waiting for the test.
    EXPECT_FALSE(fs::exists(place.path / "installed.deb"));
    write_file(place.path / "go", "");

    ASSERT_TRUE(eventually([&] { return read_file(launcher.log).find("ended: exit code 0") != std::string::npos; }))
        << read_file(launcher.log);
    EXPECT_EQ(read_file(place.path / "installed.deb"), bytes);
    const std::string log = read_file(launcher.log);
    EXPECT_NE(log.find("installed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("the installer `pkexec apt-get install -y -q " +
                       (launcher.log.parent_path() / "Kestrune-0.2.0-installer.deb").string() +
                       "` ended: exit code 0\n"),
              std::string::npos)
        << log;
    // The runner's parent is the watcher, not this process; the installer runs in a session of
    // its own, so closing the app's terminal or session does not end it.
    const std::string parent = read_file(place.path / "runner-parent");
    EXPECT_NE(std::stoi(parent), ::getpid());
    EXPECT_NE(std::stoi(read_file(place.path / "runner-session")), ::getsid(0));
}

TEST_F(StandIns, AnInstallerThatFailsOrCannotStartLeavesALineInTheUpdateFolder) {
    const std::string bytes = deb();
    write_file(place.path / "go", "");
    write_file(place.path / "fail", "");
    RealStart failing;
    ASSERT_EQ(error_text(install(update_for(bytes), bytes_of(bytes), failing, {temp.path})), std::nullopt);
    ASSERT_TRUE(eventually([&] { return read_file(failing.log).find("failed: exit code 100") != std::string::npos; }))
        << read_file(failing.log);
    const std::string log = read_file(failing.log);
    EXPECT_NE(log.find("E: Sub-process /usr/bin/dpkg returned an error code (1)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("the installer `pkexec apt-get install -y -q "), std::string::npos) << log;
    EXPECT_EQ(fs::status(failing.log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // No runner on PATH: the install fails with its error, and the same text is in the file.
    const Update update = update_for(bytes);
    ::setenv("PATH", (place.path / "empty").c_str(), 1);
    RealStart missing;
    const auto error = error_text(install(update, bytes_of(bytes), missing, {temp.path}));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("the installer pkexec cannot be started: No such file or directory"), std::string::npos)
        << *error;
    EXPECT_FALSE(missing.ended);
    EXPECT_NE(read_file(missing.log).find("` could not be started: " + *error + "\n"), std::string::npos)
        << read_file(missing.log);
}

// The exit callback installs only on the exit event.
TEST_F(Install, TheExitCallbackActsOnlyOnTheExitEvent) {
    auto app = ks::test::FakeApp::create();
    const std::string run = "#!/bin/sh\n";
    auto pending = std::make_shared<Pending>();
    // Bytes that do not verify: the install fails before it writes or starts anything.
    pending->slot.emplace(update_for(run), "#!/bin/sh\necho changed\n");
    ASSERT_TRUE(app->manage(pending));

    auto lines = logged([&] { on_run_event(app, {ks::shell::RunEventKind::Ready}); });
    EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    EXPECT_TRUE(pending->slot);

    lines = logged([&] { on_run_event(app, {ks::shell::RunEventKind::Exit}); });
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[1].find("the update did not install version=0.2.0 err=The signature verification failed"),
              std::string::npos)
        << lines[1];
    EXPECT_FALSE(pending->slot);
}

} // namespace
