// End to end: the real executable, built with a feed on this machine and a test key and installed
// from its own .run package, finds the newer version on the feed, downloads and verifies it, and
// quitting installs its .run installer over that installation, unless the person removed,
// replaced or moved it meanwhile, under a throwaway home.
#include "desktop_process.hpp"
#include "file_contents.hpp"
#include "gui_input.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#ifdef KS_UPDATE_E2E_BINARY

namespace {

namespace fs = std::filesystem;
using ks::test::DesktopProcess;
using ks::test::eventually;
using ks::test::read_file;
using ks::test::shell_output;

std::string quote(const std::string& s) {
    return "'" + s + "'";
}

// A static feed served by a small HTTP server on the port the test build was given.
class StaticFeed {
public:
    explicit StaticFeed(const fs::path& dir) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("python3", "python3", "-m", "http.server", std::to_string(KS_UPDATE_E2E_PORT).c_str(), "--bind",
                     "127.0.0.1", "--directory", dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~StaticFeed() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool serving() const {
        int status = 0;
        shell_output("curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(KS_UPDATE_E2E_PORT) + "/latest.json",
                     &status);
        return status == 0;
    }

private:
    pid_t pid_ = -1;
};

// The update folder's install.log once its last line says how the installer ended, or that it
// was not started.
std::string finished_install_log(const fs::path& temp) {
    std::string found;
    (void)eventually(
        [&] {
            if (!fs::exists(temp)) return false;
            for (const auto& entry : fs::directory_iterator(temp)) {
                if (!entry.path().filename().string().starts_with("Kestrune-0.2.0-updater-")) continue;
                found = read_file(entry.path() / "install.log");
                return (found.find("the installer `") != std::string::npos ||
                        found.starts_with("the installer was not started: ")) &&
                       found.ends_with("\n");
            }
            return false;
        },
        std::chrono::seconds(30));
    return found;
}

// The program a .run of `version` installs: a script that names it.
std::string program_of(const std::string& version) {
    return "#!/bin/sh\necho 'Kestrune " + version + "'\n";
}

// A .run package whose program is program_of(version), with the real package's installer; the
// exit status of makeself.
int make_run(const fs::path& work, const std::string& version, const fs::path& run_file) {
    const fs::path payload = work / ("payload-" + version);
    fs::create_directories(payload / "bin");
    {
        std::ofstream program(payload / "bin" / "kestrune");
        program << program_of(version);
    }
    fs::copy_file(fs::path(KS_SOURCE_DIR) / "scripts" / "package-install.sh", payload / "install.sh");
    fs::create_directories(payload / "share" / "applications");
    fs::copy_file(fs::path(KS_SOURCE_DIR) / "ks-desktop" / "packaging" / "app.kestrune.desktop.desktop",
                  payload / "share" / "applications" / "app.kestrune.desktop.desktop");
    int status = 0;
    shell_output("makeself --nox11 --quiet " + quote(payload.string()) + " " + quote(run_file.string()) +
                     " Kestrune ./install.sh >/dev/null 2>&1",
                 &status);
    return status;
}

// The executable is installed from its own .run package (so it is marked as one), into the home's
// ~/.local and started through a link elsewhere, into a ~/.local whose bin folder is a link into
// a dotfiles folder, or into a folder of its own with --prefix. An update downloaded while it
// runs replaces the program of the installation that runs, at the prefix it was installed
// under, and nothing else, while that installation is as it was; once the person removed it,
// installed another version over it, or moved the program out of it, the quit starts no
// installer and leaves it as the person left it.
TEST(UpdateEndToEnd, QuittingInstallsTheVerifiedNewerVersionOnlyOverTheUnchangedInstallationThatRuns) {
    char pattern[] = "/tmp/ks-update-e2e-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    const fs::path feed = work / "feed";
    fs::create_directories(feed);
    const fs::path run_file = feed / "kestrune-0.2.0.run";
    ASSERT_EQ(make_run(work, "0.2.0", run_file), 0);
    // The version the person installs by hand while the app runs.
    const fs::path by_hand = work / "kestrune-0.3.0.run";
    ASSERT_EQ(make_run(work, "0.3.0", by_hand), 0);
    int status = 0;
    shell_output("minisign -S -s " + quote(KS_UPDATE_E2E_SECKEY) + " -m " + quote(run_file.string()) + " -x " +
                     quote((work / "sig").string()) + " -t 'timestamp:1\tversion:0.2.0' >/dev/null 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    const std::string signature = shell_output("base64 -w0 " + quote((work / "sig").string()));
    const std::string base = "http://127.0.0.1:" + std::to_string(KS_UPDATE_E2E_PORT);
    {
        std::ofstream latest(feed / "latest.json");
        latest << R"({"version":"0.2.0","pub_date":"2026-12-01T12:00:00Z","platforms":{"linux-x86_64":{"url":")" << base
               << "/kestrune-0.2.0.run\",\"signature\":\"" << signature << "\"}}}";
    }
    // The running version's own packages, around the test build's executable.
    const std::string packaged =
        shell_output(quote(std::string(KS_SOURCE_DIR) + "/scripts/package-assemble.sh") + " " +
                         quote(KS_UPDATE_E2E_BINARY) + " " + quote((work / "packages").string()) + " 2>&1",
                     &status);
    ASSERT_EQ(status, 0) << packaged;
    fs::path own_run;
    for (const auto& file : fs::directory_iterator(work / "packages"))
        if (file.path().extension() == ".run") own_run = file.path();
    ASSERT_FALSE(own_run.empty()) << packaged;

    StaticFeed server(feed);
    ASSERT_TRUE(eventually([&] { return server.serving(); }));

    enum class Layout { Local, LinkedBin, OwnPrefix };
    enum class Change { None, Removed, Replaced, Moved };
    const struct {
        const char* name;
        // ~/.local, ~/.local with its bin folder a link into a dotfiles folder, or a folder of its
        // own given with --prefix
        Layout layout;
        Change change; // what the person does to the installation once the update is downloaded
    } rows[] = {{"~/.local, started through a link", Layout::Local, Change::None},
                {"~/.local/bin a link into a dotfiles folder", Layout::LinkedBin, Change::None},
                {"a prefix of its own", Layout::OwnPrefix, Change::None},
                {"removed while the app ran", Layout::OwnPrefix, Change::Removed},
                {"another version installed over it while the app ran", Layout::OwnPrefix, Change::Replaced},
                {"moved into ~/bin while the app ran", Layout::Local, Change::Moved}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path place = work / ("row-" + std::to_string(&row - rows));
        fs::create_directories(place);
        const bool own_prefix = row.layout == Layout::OwnPrefix;
        const fs::path own = place / "prefix";
        DesktopProcess app(own_prefix ? own / "bin" / "kestrune" : place / "kestrune");
        const fs::path prefix = own_prefix ? own : app.home() / ".local";
        if (row.layout == Layout::LinkedBin) {
            fs::create_directories(app.home() / "dotfiles" / "bin");
            fs::create_directories(prefix);
            fs::create_directory_symlink(app.home() / "dotfiles" / "bin", prefix / "bin");
        }
        const auto install_run = [&](const fs::path& package) {
            return shell_output("HOME=" + quote(app.home().string()) + " TMPDIR=" + quote(place.string()) + " sh " +
                                    quote(package.string()) + " --quiet" +
                                    (own_prefix ? " -- --prefix " + quote(prefix.string()) : "") + " 2>&1",
                                &status);
        };
        const std::string installing = install_run(own_run);
        ASSERT_EQ(status, 0) << installing;
        const fs::path program = prefix / "bin" / "kestrune";
        ASSERT_TRUE(fs::exists(program)) << installing;
        if (!own_prefix) fs::create_symlink(program, place / "kestrune");
        const std::string before = read_file(program);

        const fs::path temp = place / "tmp";
        fs::create_directories(temp);
        app.start({{"TMPDIR", temp.string()}});
        // The first check comes 10 s after the start.
        ASSERT_TRUE(app.wait_for_log("update downloaded and verified: it installs when the app quits version=0.2.0",
                                     std::chrono::seconds(60)))
            << app.log();
        if (row.change == Change::Removed) {
            fs::remove_all(prefix / "bin");
            fs::remove_all(prefix / "share");
        } else if (row.change == Change::Replaced) {
            const std::string replacing = install_run(by_hand);
            ASSERT_EQ(status, 0) << replacing;
        } else if (row.change == Change::Moved) {
            fs::create_directories(app.home() / "bin");
            fs::rename(program, app.home() / "bin" / "kestrune");
        }
        const auto windows = app.windows("Kestrune");
        ASSERT_FALSE(windows.empty()) << app.log();
        // Quit from the app menu (its last item).
        ks::test::keys(windows[0], "F10 Up Return");
        const auto code = app.wait_exit(std::chrono::seconds(20));
        ASSERT_TRUE(code) << app.log();
        EXPECT_EQ(*code, 0);
        EXPECT_NE(app.log().find("installing the update version=0.2.0"), std::string::npos) << app.log();
        const std::string log = finished_install_log(temp);

        if (row.change == Change::None) {
            EXPECT_EQ(app.log().find("did not install"), std::string::npos) << app.log();
            // The installer runs on after the app ended; it replaces the program that ran.
            EXPECT_NE(log.find("--prefix " + prefix.string() + "` ended: exit code 0\n"), std::string::npos) << log;
            EXPECT_NE(log.find("Kestrune installed in " + prefix.string() + "\n"), std::string::npos) << log;
            // The installed program before the update is the app itself, far larger than the update's.
            EXPECT_GT(before.size(), program_of("0.2.0").size());
            const std::string after = read_file(program);
            EXPECT_TRUE(after == program_of("0.2.0")) << "the program there holds " << after.size() << " bytes";
            if (own_prefix) {
                EXPECT_FALSE(fs::exists(app.home() / ".local")) << log;
            }
            // The menu entry that names the program is the one the update renewed.
            const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
            EXPECT_NE(entry.find("Exec=\"" + program.string() + "\"\n"), std::string::npos) << entry;
            EXPECT_FALSE(fs::exists(app.home() / "dotfiles" / "share")) << log;
            continue;
        }
        const fs::path moved = app.home() / "bin" / "kestrune";
        const std::string why =
            row.change == Change::Moved
                ? "the running program `" + moved.string() + "` was not installed there by a .run package: `" +
                      (app.home() / "bin" / ".kestrune.prefix").string() +
                      "` does not exist; to get updates again, run the .run package again: sh " +
                      own_run.filename().string() + " -- --prefix '" + app.home().string() + "'"
                : "the installation changed while the app ran: `" + program.string() + "` " +
                      (row.change == Change::Removed ? "was removed" : "is no longer the program that runs");
        EXPECT_NE(app.log().find("ERROR ks_desktop::update: the update did not install version=0.2.0 err=" + why),
                  std::string::npos)
            << app.log();
        EXPECT_EQ(log, "the installer was not started: " + why + "\n");
        if (row.change == Change::Removed) {
            // Neither the program nor its entry and icon came back.
            EXPECT_FALSE(fs::exists(prefix / "bin"));
            EXPECT_FALSE(fs::exists(prefix / "share"));
        } else if (row.change == Change::Moved) {
            // The moved program stays as it was; no entry or icon comes beside it, and nothing
            // comes back where it was.
            EXPECT_TRUE(read_file(moved) == before)
                << "the moved program holds " << read_file(moved).size() << " bytes";
            EXPECT_FALSE(fs::exists(app.home() / "share"));
            EXPECT_FALSE(fs::exists(program));
        } else {
            EXPECT_EQ(read_file(program), program_of("0.3.0"));
        }
    }
    fs::remove_all(work);
}

} // namespace

#endif
