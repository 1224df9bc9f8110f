// The installer packages made around the test build's executable: the .deb as lintian and dpkg
// read it, the .run as another user of a shared prefix meets it.
#include "desktop_process.hpp"
#include "file_contents.hpp"
#include "ks/desktop/update/install.hpp"
#include "system_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using ks::test::eventually;
using ks::test::read_file;
using ks::test::shell_output;

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The permission bits in octal, as ls and chmod write them; "none" when the path is missing.
std::string mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

// The arguments of a desktop entry's Exec value, undone in the format's order: the escapes of a
// string value, then the quoting of arguments, then the field codes (only %% is expected here).
// nullopt for a value a reader must reject.
std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
        case 's': text += ' '; break;
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case '\\': text += '\\'; break;
        default: return std::nullopt;
        }
    }
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string unquoted;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i == text.size()) return std::nullopt;
                char c = text[i];
                if (c == '"') break;
                if (c == '`' || c == '$') return std::nullopt;
                if (c == '\\') {
                    if (++i == text.size() || std::string_view("\"`$\\").find(text[i]) == std::string_view::npos)
                        return std::nullopt;
                    c = text[i];
                }
                unquoted += c;
            }
            ++i;
        } else {
            for (; i < text.size() && text[i] != ' '; ++i) {
                if (reserved.find(text[i]) != std::string_view::npos) return std::nullopt;
                unquoted += text[i];
            }
        }
        if (i < text.size() && text[i++] != ' ') return std::nullopt;
        std::string argument;
        for (std::size_t j = 0; j < unquoted.size(); ++j) {
            if (unquoted[j] == '%' && (++j == unquoted.size() || unquoted[j] != '%')) return std::nullopt;
            argument += unquoted[j];
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// The values of every Exec line of an entry.
std::vector<std::string> exec_values(const std::string& entry) {
    std::vector<std::string> values;
    std::size_t start = 0;
    while (start < entry.size()) {
        std::size_t end = entry.find('\n', start);
        if (end == std::string::npos) end = entry.size();
        const std::string_view line(entry.data() + start, end - start);
        if (line.starts_with("Exec=")) values.emplace_back(line.substr(5));
        start = end + 1;
    }
    return values;
}

class Packages : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ks-packages-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        int status = -1;
        const std::string log = shell_output(quote(std::string(KS_SOURCE_DIR) + "/scripts/package-assemble.sh") + " " +
                                                 quote(KS_BINARY) + " " + quote((dir / "out").string()) + " 2>&1",
                                             &status);
        ASSERT_EQ(status, 0) << log;
        for (const auto& file : fs::directory_iterator(dir / "out")) {
            if (file.path().extension() == ".deb") deb = file.path();
            if (file.path().extension() == ".run") run = file.path();
        }
        ASSERT_FALSE(deb.empty()) << log;
        ASSERT_FALSE(run.empty()) << log;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Runs the .run as a person would, with the usual umask, from the folder `from`, with the
    // installer's own arguments; its exit status.
    int install_from(const fs::path& from, const std::vector<std::string>& args, const std::string& before = "") {
        std::string words;
        for (const auto& arg : args) words += " " + quote(arg);
        int status = -1;
        output = shell_output("cd " + quote(from.string()) + " && umask 022 && TMPDIR=" + quote(temp().string()) +
                                  " sh -c " + quote(before + "exec sh \"$0\" --quiet -- \"$@\"") + " " +
                                  quote(run.string()) + words + " 2>&1",
                              &status);
        return status;
    }
    int install(const fs::path& prefix, const std::string& before = "") {
        return install_from(dir, {"--prefix", prefix.string()}, before);
    }
    // Runs the .run as the user `user` with the group `group` (their own when not given), from a
    // temporary folder shared by all, with the variable assignments `env`; its exit status. An
    // installer that waits on what another user left is ended after two minutes. Only root can
    // start it so.
    int install_as(uid_t user, const fs::path& prefix, std::optional<gid_t> group = std::nullopt,
                   const std::string& env = "") {
        fs::permissions(dir, fs::perms(0755));
        const fs::path shared_temp = dir / "shared-tmp";
        fs::create_directories(shared_temp);
        EXPECT_EQ(::chmod(shared_temp.c_str(), 01777), 0);
        const std::string id = std::to_string(user);
        int status = -1;
        output = shell_output("cd " + quote(shared_temp.string()) + " && umask 022 && TMPDIR=" +
                                  quote(shared_temp.string()) + " " + env + " timeout -k 5 120 setpriv --reuid=" + id +
                                  " --regid=" + std::to_string(group.value_or(user)) + " --clear-groups sh " +
                                  quote(run.string()) + " --quiet -- --prefix " + quote(prefix.string()) + " 2>&1",
                              &status);
        return status;
    }
    fs::path temp() {
        fs::create_directories(dir / "tmp");
        return dir / "tmp";
    }

    fs::path dir, deb, run;
    std::string output;
};

TEST_F(Packages, TheDebCarriesItsDocumentsAndLintianFindsNoError) {
    EXPECT_LT(fs::file_size(deb), 3u * 1024 * 1024);

    int status = -1;
    const std::string lintian = shell_output("lintian --fail-on error " + quote(deb.string()) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << lintian;
    EXPECT_EQ(lintian.find("E: "), std::string::npos) << lintian;

    const fs::path root = dir / "root";
    ASSERT_EQ(std::system(("dpkg-deb -x " + quote(deb.string()) + " " + quote(root.string())).c_str()), 0);
    const fs::path doc = root / "usr" / "share" / "doc" / "kestrune";
    EXPECT_TRUE(read_file(doc / "copyright")
                    .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    // The changelog is in Debian's format: dpkg's own parser reads the package's version from it.
    const std::string version = shell_output("dpkg-deb -f " + quote(deb.string()) + " Version");
    ASSERT_FALSE(version.empty());
    const std::string changelog =
        shell_output("zcat " + quote((doc / "changelog.gz").string()) + " | dpkg-parsechangelog -l - -S Version 2>&1");
    EXPECT_EQ(changelog, version);

    // The HTTP client opens libcurl at run time, so no link names it; the package still must.
    const std::string depends = shell_output("dpkg-deb -f " + quote(deb.string()) + " Depends");
    EXPECT_NE(depends.find("libcurl4 (>= 7.85.0)"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
    // An update is installed at exit through pkexec, which Debian 12 ships on its own.
    EXPECT_EQ(shell_output("dpkg-deb -f " + quote(deb.string()) + " Recommends"), "pkexec");
}

TEST_F(Packages, TheRunInstallsForEveryUserOfThePrefixAndPastAFolderPlantedUnderItsName) {
    const fs::path prefix = dir / "shared";
    ASSERT_EQ(install(prefix), 0) << output;
    const struct {
        const char* path;
        const char* mode;
    } modes[] = {
        {"", "0755"},
        {"bin", "0755"},
        {"bin/kestrune", "0755"},
        {"bin/.kestrune.prefix", "0644"},
        {"share", "0755"},
        {"share/applications", "0755"},
        {"share/applications/app.kestrune.desktop.desktop", "0644"},
        {"share/icons", "0755"},
        {"share/icons/hicolor", "0755"},
        {"share/icons/hicolor/256x256", "0755"},
        {"share/icons/hicolor/256x256/apps", "0755"},
        {"share/icons/hicolor/256x256/apps/kestrune.png", "0644"},
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(prefix / path), mode) << path;
    // The prefix it installed into, for the program's updates.
    EXPECT_EQ(read_file(prefix / "bin" / ".kestrune.prefix"), prefix.string() + "\n");
    const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
    EXPECT_EQ(exec_values(entry), std::vector<std::string>{'"' + (prefix / "bin" / "kestrune").string() + '"'})
        << entry;
    EXPECT_NE(entry.find("\nStartupWMClass=app.kestrune.desktop\n"), std::string::npos) << entry;

    // Another user can make, in the shared temporary folder, the folder named after the
    // installer's process id before it starts; the installer still extracts and installs.
    const fs::path second = dir / "second";
    ASSERT_EQ(install(second, "mkdir \"$TMPDIR/selfgz$$\" && "), 0) << output;
    EXPECT_TRUE(fs::exists(second / "bin" / "kestrune")) << output;
    // Its own extraction folder is gone again; only the planted one is left.
    int left = 0;
    for (const auto& entry : fs::directory_iterator(temp())) {
        ++left;
        EXPECT_TRUE(entry.path().filename().string().starts_with("selfgz")) << entry.path();
    }
    EXPECT_EQ(left, 1);
}

// A relative prefix names a folder below the one the .run was started in, not below the
// folder it unpacks into and removes again. The prefix is recorded as one absolute path without
// "." or ".." (".." of the root is the root) and without doubled slashes: a ".." after a folder
// that does not exist would otherwise leave that folder made, empty, and the record would name
// the installation only while it stays. A link on the way stays as it was given: the record and
// the entry name the prefix through it, not the folder it leads to.
TEST_F(Packages, TheRunRecordsItsPrefixAsOneAbsolutePathAndTakesARelativeOneFromTheFolderItWasStartedIn) {
    const fs::path from = dir / "started here";
    fs::create_directories(from / "real");
    fs::create_directory_symlink("real", from / "via");
    const struct {
        std::vector<std::string> args;
        const char* folder; // the prefix, below `from`
    } cases[] = {
        {{"--prefix", "rel"}, "rel"},
        {{"--prefix=rel2"}, "rel2"},
        {{"--prefix", "./a/../deeper/rel3"}, "deeper/rel3"},
        {{"--prefix", "rel4/./b/..//"}, "rel4"},
        {{"--prefix", "/../.." + from.string() + "//c/../abs/./d/.."}, "abs"},
        {{"--prefix", "via/link"}, "via/link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ASSERT_EQ(install_from(from, c.args), 0) << output;
        const fs::path prefix = from / c.folder;
        const fs::path program = prefix / "bin" / "kestrune";
        EXPECT_EQ(mode_of(program), "0755") << output;
        const std::string entry = read_file(prefix / "share" / "applications" / "app.kestrune.desktop.desktop");
        const std::vector<std::string> values = exec_values(entry);
        ASSERT_EQ(values.size(), 1u) << entry;
        EXPECT_EQ(exec_arguments(values[0]), std::vector<std::string>{program.string()}) << values[0];
        EXPECT_EQ(read_file(prefix / "bin" / ".kestrune.prefix"), prefix.string() + "\n");
        EXPECT_TRUE(output.ends_with("Kestrune installed in " + prefix.string())) << output;
    }
    // No folder was made for a name that a ".." took back.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(from)) made.push_back(entry.path().filename().string());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"abs", "deeper", "real", "rel", "rel2", "rel4", "via"}));
}

// An empty prefix would name the system's own /bin, and a ~ that no shell replaced (as in
// --prefix=~/apps) would become a folder named ~: both are refused before anything is written.
TEST_F(Packages, TheRunRefusesAnEmptyPrefixAndOneThatBeginsWithATilde) {
    const std::string home = "write the home folder out, as in --prefix \"$HOME/apps\"";
    // Another user's home is not the person's: the advice names no folder of theirs.
    const std::string in_full = "write the folder out in full, from its leading /";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--prefix", ""}, "the prefix is empty"},
        {{"--prefix="}, "the prefix is empty"},
        {{"--prefix=~/apps"},
         "the prefix ~/apps begins with ~, which the shell did not replace by the home folder: " + home},
        {{"--prefix", "~"}, "the prefix ~ begins with ~, which the shell did not replace by the home folder: " + home},
        {{"--prefix", "~other/apps"},
         "the prefix ~other/apps begins with ~other, which the shell did not replace by a home folder: " + in_full},
        {{"--prefix=~other"},
         "the prefix ~other begins with ~other, which the shell did not replace by a home folder: " + in_full},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const fs::path empty = dir / "empty";
        fs::create_directories(empty);
        EXPECT_NE(install_from(empty, c.args), 0) << output;
        EXPECT_EQ(output, "install.sh: " + c.says);
        EXPECT_TRUE(fs::is_empty(empty)) << output;
    }
}

// In a sticky bin folder of root's, which the person may write by their own group, another
// user's program cannot be renamed over: the installer says so before it writes anything, and
// leaves the old program as it was, with no new copy beside it. Only root can make another
// user's files.
TEST_F(Packages, TheRunThatCannotReplaceTheProgramLeavesNoNewCopyBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files can only be made by root";
    const fs::path prefix = dir / "shared";
    const fs::path bin = prefix / "bin";
    fs::create_directories(bin);
    const gid_t own_group = ks::test::group_without_members();
    ASSERT_EQ(::chmod(prefix.c_str(), 01777), 0);
    ASSERT_EQ(::chown(bin.c_str(), 0, own_group), 0);
    ASSERT_EQ(::chmod(bin.c_str(), 01775), 0);
    std::ofstream(bin / "kestrune") << "the other user's program\n";
    ASSERT_EQ(::chown((bin / "kestrune").c_str(), 65533, 65533), 0);

    EXPECT_NE(install_as(65534, prefix, own_group), 0) << output;
    EXPECT_EQ(output,
              "install.sh: " + (bin / "kestrune").string() +
                  " belongs to uid 65533, another user, in a sticky folder, where only its owner may replace it");
    EXPECT_EQ(read_file(bin / "kestrune"), "the other user's program\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(bin)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"kestrune"});
    EXPECT_FALSE(fs::exists(prefix / "share"));
}

// In a shared prefix, which other users may write, another user can leave a link, a pipe or a
// folder before the person installs. The folders that hold the installer's files are the
// person's alone, even sticky, so nothing another user left is written through or waited on: a
// name of theirs in the way, or a folder of files that they may write, is refused before
// anything is written, and the person's own files stay as they were. Only root can act as two
// users.
TEST_F(Packages, TheRunWritesThroughNothingAnotherUserLeftInASharedPrefix) {
    if (::geteuid() != 0) GTEST_SKIP() << "two users can only be made by root";
    constexpr uid_t person = 65534, other = 65533;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), person, person), 0);
    const fs::path notes = home / "notes.txt";
    const auto folders = [](const fs::path& prefix, uid_t owner, gid_t group, mode_t mode) {
        for (const char* folder : {"", "bin", "share", "share/applications", "share/icons", "share/icons/hicolor",
                                   "share/icons/hicolor/256x256", "share/icons/hicolor/256x256/apps"}) {
            fs::create_directories(prefix / folder);
            ASSERT_EQ(::chown((prefix / folder).c_str(), owner, group), 0);
            ASSERT_EQ(::chmod((prefix / folder).c_str(), mode), 0);
        }
    };
    // The prefix, sticky, and its folders, root's and open to every user, but for the bin folder
    // of the person's: the menu's folder is the first one the installer refuses.
    const auto open_menu = [&](const fs::path& prefix) {
        folders(prefix, 0, 0, 01777);
        ASSERT_EQ(::chown((prefix / "bin").c_str(), person, person), 0);
        ASSERT_EQ(::chmod((prefix / "bin").c_str(), 0755), 0);
    };
    // The other user's link to the person's notes, or their pipe or folder, at `at`.
    const auto leave = [&](const fs::path& at, char kind) {
        if (kind == 'l') fs::create_symlink(notes, at);
        if (kind == 'p') {
            ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
        }
        if (kind == 'd') fs::create_directory(at);
        ASSERT_EQ(::lchown(at.c_str(), other, other), 0);
    };
    const std::string advice = ". Install where only you can write, for example with --prefix \"$HOME/.local\"";
    const std::string entry = "share/applications/app.kestrune.desktop.desktop";
    const auto open_to_all = [&](const fs::path& prefix) {
        return "every user may write the folder " + (prefix / "share" / "applications").string() +
               ", of root (uid 0), where the installer puts its files: any of them can change what is written there" +
               advice;
    };
    const struct {
        const char* name;
        const char* prefix; // below the test's folder
        std::function<void(const fs::path& prefix)> arrange;
        std::function<std::string(const fs::path& prefix)> refusal; // after "install.sh: "; none: installs
    } rows[] = {
        {"a link at the program's name, in a bin folder that a group with another member may write, sticky", "group",
         [&](const fs::path& prefix) {
             folders(prefix, person, ks::test::group_of_daemon(), 01775);
             leave(prefix / "bin" / "kestrune", 'l');
         },
         [&](const fs::path& prefix) {
             return "the group daemon (gid " + std::to_string(ks::test::group_of_daemon()) + ") may write the folder " +
                    (prefix / "bin").string() +
                    ", of nobody (uid 65534), where the installer puts its files: its other members can change what "
                    "is written there" +
                    advice;
         }},
        {"a link at the menu entry's name, in a menu folder every user may write", "link-entry",
         [&](const fs::path& prefix) {
             open_menu(prefix);
             leave(prefix / entry, 'l');
         },
         open_to_all},
        {"a pipe at the menu entry's name, in a menu folder every user may write", "pipe-entry",
         [&](const fs::path& prefix) {
             open_menu(prefix);
             leave(prefix / entry, 'p');
         },
         open_to_all},
        {"a folder at the menu entry's name, in a menu folder every user may write", "folder-entry",
         [&](const fs::path& prefix) {
             open_menu(prefix);
             leave(prefix / entry, 'd');
         },
         open_to_all},
        {"a pipe among the menu entries, in a menu folder every user may write", "pipe-among",
         [&](const fs::path& prefix) {
             open_menu(prefix);
             leave(prefix / "share" / "applications" / "zz.desktop", 'p');
         },
         open_to_all},
        {"a link at the bin folder's name, in a prefix a group with another member may write, sticky", "bin-link",
         [&](const fs::path& prefix) {
             folders(prefix, person, ks::test::group_of_daemon(), 01775);
             fs::remove(prefix / "bin");
             leave(prefix / "bin", 'l');
         },
         [&](const fs::path& prefix) {
             return "the link " + (prefix / "bin").string() +
                    " belongs to uid 65533, another user, who can lead it elsewhere" + advice;
         }},
        // The record holds the prefix as it is: a backslash is no escape, and its newline ends it.
        {"a link beside the folders the installer makes, in a prefix with a backslash", "shared\\c \\n",
         [&](const fs::path& prefix) {
             fs::create_directories(prefix);
             ASSERT_EQ(::chown(prefix.c_str(), person, ks::test::group_of_daemon()), 0);
             ASSERT_EQ(::chmod(prefix.c_str(), 01775), 0);
             leave(prefix / "bin.old", 'l');
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(notes) << "the person's notes\n";
        ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);
        ASSERT_EQ(::chown(notes.c_str(), person, person), 0);
        const fs::path prefix = dir / row.prefix;
        row.arrange(prefix);

        const int status = install_as(person, prefix);
        EXPECT_EQ(read_file(notes), "the person's notes\n");
        EXPECT_EQ(mode_of(notes), "0600");
        const fs::path program = prefix / "bin" / "kestrune";
        const fs::path record = prefix / "bin" / ".kestrune.prefix";
        if (row.refusal) {
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(output, "install.sh: " + row.refusal(prefix));
            EXPECT_FALSE(fs::exists(record)) << output;
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(program))) << output;
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(prefix / entry))) << output;
        } else {
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(output, "Kestrune installed in " + prefix.string());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program)));
            EXPECT_EQ(read_file(record), prefix.string() + "\n");
            const std::vector<std::string> values = exec_values(read_file(prefix / entry));
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(exec_arguments(values[0]), std::vector<std::string>{program.string()});
        }
        // The installer's own new files are gone, whether it ended well or not.
        for (const fs::path& folder : {prefix / "bin", prefix / "share" / "applications"}) {
            std::error_code ec;
            for (const auto& file : fs::directory_iterator(folder, ec))
                EXPECT_FALSE(file.path().filename().string().starts_with(".") &&
                             file.path().filename() != ".kestrune.prefix")
                    << file.path();
        }
    }
}

// Before it writes anything, the installer checks every folder on the way to those it writes,
// as the system finds it: each must be the person's or root's, a link on the way too, and one
// that other users may write must be sticky. Otherwise it names the folder, its owner and what
// to do, and installs nothing; the person's folders, where a link would have led it, stay as
// they were. A group that has no member but the person, as Debian gives each user, is theirs.
// Only root can act as two users.
TEST_F(Packages, TheRunInstallsOnlyWhereNoOtherUserCanChangeItsFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "two users can only be made by root";
    constexpr uid_t person = 65534, other = 65533;
    const fs::path home = dir / "home";
    const fs::path autostart = home / ".config" / "autostart";
    const fs::path local = home / ".local";
    fs::create_directories(autostart);
    fs::create_directories(local);
    for (const fs::path& folder : {home, home / ".config", autostart, local})
        ASSERT_EQ(::chown(folder.c_str(), person, person), 0);
    const auto folder = [](const fs::path& path, uid_t owner, gid_t group, mode_t mode) {
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const std::string advice = ". Install where only you can write, for example with --prefix \"$HOME/.local\"";
    const std::string changes = ", another user, who can change what is written there" + advice;
    const gid_t own_group = ks::test::group_without_members();
    const ks::test::ListedMember listed("ks-package");
    ASSERT_TRUE(listed.made());
    const auto acl = [](const std::string& entries, const fs::path& path) {
        ASSERT_EQ(std::system(("setfacl -m " + entries + " " + quote(path.string())).c_str()), 0);
    };
    // The other user's entry of the kind `kind` (p a pipe, s a socket, f a file) at `at`.
    const auto entry_of_other = [&](const fs::path& at, char kind) {
        if (kind == 'p') {
            ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        }
        if (kind == 's') {
            const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(socket, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            at.string().copy(address.sun_path, sizeof address.sun_path - 1);
            EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
            ::close(socket);
        }
        if (kind == 'f') std::ofstream(at) << "theirs\n";
        ASSERT_EQ(::lchown(at.c_str(), other, other), 0);
    };
    const struct {
        const char* name;
        std::string prefix; // below the test's folder
        std::function<void()> arrange;
        std::string refusal;             // after "install.sh: "; none when it installs
        std::optional<gid_t> group = {}; // the person's group, when not their usual one
        std::function<void()> mend = {}; // after which the refused install installs
    } rows[] = {
        {"another user's sticky prefix, its menu folder a link to the person's autostart folder", "theirs",
         [&] {
             folder(dir / "theirs", other, other, 01777);
             folder(dir / "theirs" / "share", other, other, 01777);
             fs::create_directory_symlink(autostart, dir / "theirs" / "share" / "applications");
             ASSERT_EQ(::lchown((dir / "theirs" / "share" / "applications").c_str(), other, other), 0);
         },
         "the folder " + (dir / "theirs").string() + " belongs to uid 65533" + changes},
        {"another user's link in a sticky folder of root's, as the prefix, to a folder in the person's home",
         "sticky/link",
         [&] {
             folder(dir / "sticky", 0, 0, 01777);
             fs::create_directory_symlink(local, dir / "sticky" / "link");
             ASSERT_EQ(::lchown((dir / "sticky" / "link").c_str(), other, other), 0);
         },
         "the link " + (dir / "sticky" / "link").string() +
             " belongs to uid 65533, another user, who can lead it elsewhere" + advice},
        {"a prefix in a folder of root's that every user may write", "open/kestrune",
         [&] { folder(dir / "open", 0, 0, 0777); },
         "every user may write the folder " + (dir / "open").string() +
             ", of root (uid 0), and it is not sticky: any of them can change what is written there" + advice},
        {"a prefix in a folder of root's that every user may write, sticky", "tmp/kestrune",
         [&] { folder(dir / "tmp", 0, 0, 01777); }, ""},
        {"a prefix of the person's that their own group may write", "own",
         [&] {
             folder(dir / "own", person, own_group, 0775);
             folder(dir / "own" / "bin", person, own_group, 0775);
         },
         "", own_group},
        {"a prefix of the person's that a group with another member may write", "team",
         [&] { folder(dir / "team", person, ks::test::group_of_daemon(), 0775); },
         "the group daemon (gid " + std::to_string(ks::test::group_of_daemon()) + ") may write the folder " +
             (dir / "team").string() +
             ", of nobody (uid 65534), and it is not sticky: its other members can change what is written there" +
             advice},
        {"a prefix of the person's that a group listing another user as its member may write", "listed",
         [&] { folder(dir / "listed", person, listed.gid(), 0775); },
         "the group " + listed.group_name() + " (gid " + std::to_string(listed.gid()) + ") may write the folder " +
             (dir / "listed").string() +
             ", of nobody (uid 65534), and it is not sticky: its other members can change what is written there" +
             advice},
        {"a folder of the person's on the way whose access control list lets another user write it", "acl/kestrune",
         [&] {
             folder(dir / "acl", person, own_group, 0755);
             ASSERT_EQ(std::system(("setfacl -m u:65533:rwx " + quote((dir / "acl").string())).c_str()), 0);
         },
         "uid 65533, another user, may write the folder " + (dir / "acl").string() +
             ", of nobody (uid 65534), by its access control list, and it is not sticky: that user can change what "
             "is written there" +
             advice},
        {"a folder of the person's on the way whose access control list lets a group listing another user write it",
         "acl-listed/kestrune",
         [&] {
             folder(dir / "acl-listed", person, own_group, 0755);
             acl("g:" + std::to_string(listed.gid()) + ":rwx", dir / "acl-listed");
         },
         "the group " + listed.group_name() + " (gid " + std::to_string(listed.gid()) + ") may write the folder " +
             (dir / "acl-listed").string() +
             ", of nobody (uid 65534), by its access control list, and it is not sticky: its other members can "
             "change what is written there" +
             advice},
        // A team's folder that a web server may read.
        {"a folder on the way of a group with another member, its own group writing beside a user who only reads",
         "team-acl/kestrune",
         [&] {
             folder(dir / "team-acl", person, ks::test::group_of_daemon(), 0775);
             acl("u:65533:r-x", dir / "team-acl");
         },
         "the group daemon (gid " + std::to_string(ks::test::group_of_daemon()) + ") may write the folder " +
             (dir / "team-acl").string() +
             ", of nobody (uid 65534), and it is not sticky: its other members can change what is written there" +
             advice},
        // A folder made chmod 755 after its list was given: the mask takes the other user's write.
        {"a folder of the person's on the way whose access control list lets another user write it, beyond its mask",
         "masked/kestrune",
         [&] {
             folder(dir / "masked", person, own_group, 0755);
             acl("u:65533:rwx", dir / "masked");
             ASSERT_EQ(::chmod((dir / "masked").c_str(), 0755), 0);
         },
         ""},
        // What mkdir makes takes the default list for its own: the prefix is refused before it is
        // made, and made once the list is gone.
        {"a prefix to be made in a folder of the person's whose default access control list lets another user write",
         "inherits/kestrune",
         [&] {
             folder(dir / "inherits", person, person, 0755);
             acl("d:u:65533:rwx", dir / "inherits");
         },
         "uid 65533, another user, may write the folders made in " + (dir / "inherits").string() +
             ", of nobody (uid 65534), by its default access control list: that user can change what is written "
             "there" +
             advice,
         std::nullopt,
         [&] { ASSERT_EQ(std::system(("setfacl -k " + quote((dir / "inherits").string())).c_str()), 0); }},
        // Only its owner can move it out of a sticky folder.
        {"another user's pipe at the prefix's name, in a sticky folder of root's", "tmp/pipe",
         [&] {
             folder(dir / "tmp", 0, 0, 01777);
             entry_of_other(dir / "tmp" / "pipe", 'p');
         },
         (dir / "tmp" / "pipe").string() +
             " belongs to uid 65533, another user, and is not a folder, where the installer needs one" + advice},
        {"another user's socket at the prefix's name, in a sticky folder of root's", "tmp/socket",
         [&] {
             folder(dir / "tmp", 0, 0, 01777);
             entry_of_other(dir / "tmp" / "socket", 's');
         },
         (dir / "tmp" / "socket").string() +
             " belongs to uid 65533, another user, and is not a folder, where the installer needs one" + advice},
        {"another user's file at the bin folder's name, in a sticky prefix of root's", "tmp/shared",
         [&] {
             folder(dir / "tmp" / "shared", 0, 0, 01777);
             entry_of_other(dir / "tmp" / "shared" / "bin", 'f');
         },
         (dir / "tmp" / "shared" / "bin").string() +
             " belongs to uid 65533, another user, and is not a folder, where the installer needs one" + advice},
        {"the person's own link on the way, by way of .., to a sticky folder of another user's", "mine/way/kestrune",
         [&] {
             folder(dir / "mine", person, person, 0755);
             folder(dir / "others", other, other, 01777);
             fs::create_directory_symlink("../others", dir / "mine" / "way");
             ASSERT_EQ(::lchown((dir / "mine" / "way").c_str(), person, person), 0);
         },
         "the folder " + (dir / "others").string() + " belongs to uid 65533" + changes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        const fs::path prefix = dir / row.prefix;
        const bool had_prefix = fs::exists(fs::symlink_status(prefix));
        const int status = install_as(person, prefix, row.group);
        if (row.refusal.empty()) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(output, "Kestrune installed in " + prefix.string());
            EXPECT_EQ(read_file(prefix / "bin" / ".kestrune.prefix"), prefix.string() + "\n");
            struct stat program {};
            EXPECT_EQ(::lstat((prefix / "bin" / "kestrune").c_str(), &program), 0);
            EXPECT_EQ(program.st_uid, person);
        } else {
            EXPECT_EQ(status, 1) << output;
            EXPECT_EQ(output, "install.sh: " + row.refusal);
            // A refusal makes nothing, not even the prefix.
            EXPECT_EQ(fs::exists(fs::symlink_status(prefix)), had_prefix) << output;
            EXPECT_FALSE(fs::exists(prefix / "bin" / "kestrune")) << output;
            if (fs::exists(dir / "others")) {
                EXPECT_TRUE(fs::is_empty(dir / "others"));
            }
            if (row.mend) {
                row.mend();
                EXPECT_EQ(install_as(person, prefix, row.group), 0) << output;
                EXPECT_EQ(output, "Kestrune installed in " + prefix.string());
            }
        }
        // Emptied again, so that a row's fault shows in that row alone.
        for (const fs::path& own : {autostart, local}) {
            EXPECT_TRUE(fs::is_empty(own)) << own;
            for (const auto& entry : fs::directory_iterator(own)) fs::remove_all(entry.path());
        }
    }
}

// The installer makes each folder it needs itself, one at a time, with mkdir, which makes none
// through a link and fails on a name that is already there, and checks what it made. Another
// user who puts a link into the person's home at the prefix's name, in a sticky folder, just
// before the prefix is made, is named and refused, and nothing is written through the link, also
// when they take it away while the folders are made and put it back before the files are
// written. A refusal that comes once it made folders takes them away again. Stand-ins for mkdir
// and mktemp early on the PATH pause the installer at those moments for the test to act. Only
// root can act as two users.
TEST_F(Packages, TheRunRefusesANameAnotherUserPutsWhereItMakesAFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "two users can only be made by root";
    constexpr uid_t person = 65534, other = 65533;
    const fs::path home = dir / "home";
    const fs::path local = home / ".local";
    fs::create_directories(local);
    for (const fs::path& folder : {home, local}) ASSERT_EQ(::chown(folder.c_str(), person, person), 0);
    const fs::path sticky = dir / "sticky";
    fs::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const fs::path prefix = sticky / "kestrune";

    // Each stand-in, when it works on the prefix, leaves a question in the file "ask" before and
    // after the real command, and waits until the test has taken it away, at most 20 s.
    const fs::path hooks = dir / "hooks";
    fs::create_directories(hooks);
    ASSERT_EQ(::chmod(hooks.c_str(), 0777), 0);
    for (const std::string command : {"mkdir", "mktemp"}) {
        std::ofstream(hooks / command) << "#!/bin/sh\n"
                                          "ask() {\n"
                                          "    case \"$*\" in *\"$KS_PREFIX\"*) ;; *) return 0 ;; esac\n"
                                          "    printf %s \"$1\" > \"$KS_HOOKS/question\"\n"
                                          "    /bin/mv \"$KS_HOOKS/question\" \"$KS_HOOKS/ask\"\n"
                                          "    i=0\n"
                                          "    while [ -e \"$KS_HOOKS/ask\" ] && [ $i -lt 200 ]; do\n"
                                          "        sleep 0.1; i=$((i + 1))\n"
                                          "    done\n"
                                          "}\n"
                                          "ask \"before " +
                                              command +
                                              "\" \"$@\"\n"
                                              "/bin/" +
                                              command +
                                              " \"$@\"\n"
                                              "status=$?\n"
                                              "ask \"after " +
                                              command +
                                              " $status\" \"$@\"\n"
                                              "exit $status\n";
        fs::permissions(hooks / command, fs::perms(0755));
    }
    // Installs into `into`, answering each question about `watched` with `answer`; the questions
    // asked, in order.
    std::vector<std::string> asked;
    const auto install_answering = [&](const fs::path& into, const fs::path& watched,
                                       const std::function<void(const std::string& question)>& answer) {
        std::atomic<bool> done = false;
        asked.clear();
        std::thread answers([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
            while (!done && std::chrono::steady_clock::now() < deadline) {
                if (!fs::exists(hooks / "ask")) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                const std::string question = read_file(hooks / "ask");
                answer(question);
                asked.push_back(question);
                std::error_code ignored;
                fs::remove(hooks / "ask", ignored);
            }
        });
        const int status = install_as(person, into, std::nullopt,
                                      "PATH=" + quote(hooks.string()) + ":\"$PATH\" KS_HOOKS=" + quote(hooks.string()) +
                                          " KS_PREFIX=" + quote(watched.string()));
        done = true;
        answers.join();
        return status;
    };
    const int status = install_answering(prefix, prefix, [&](const std::string& question) {
        std::error_code ignored;
        if (question == "before mkdir" || question == "before mktemp") {
            fs::create_directory_symlink(local, prefix, ignored);
            (void)::lchown(prefix.c_str(), other, other);
        } else if (question == "after mkdir 0" && fs::is_symlink(prefix)) {
            fs::remove(prefix, ignored);
        }
    });
    ASSERT_FALSE(asked.empty()) << output;
    EXPECT_EQ(asked.front(), "before mkdir");
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output, "install.sh: " + prefix.string() +
                          " was put there by uid 65533, another user, before the installer could make it. Install "
                          "where only you can write, for example with --prefix \"$HOME/.local\"");
    EXPECT_TRUE(fs::is_empty(local)) << output;

    // Once the link is gone, the installer makes the prefix, the person's own.
    std::error_code ignored;
    fs::remove(prefix, ignored);
    ASSERT_EQ(install_as(person, prefix), 0) << output;
    struct stat made {};
    ASSERT_EQ(::lstat(prefix.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, person);
    EXPECT_EQ(mode_of(prefix), "0755");
    EXPECT_TRUE(fs::is_empty(local));

    // A refusal that comes once folders were made takes them away again: the bin folder is made
    // in the person's prefix, and then another user puts a folder first where the menu's folders
    // go, through the person's link into the sticky folder.
    const fs::path mine = home / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), person, person), 0);
    fs::create_directory_symlink(sticky / "share", mine / "share");
    ASSERT_EQ(::lchown((mine / "share").c_str(), person, person), 0);
    EXPECT_EQ(install_answering(mine, sticky / "share",
                                [&](const std::string& question) {
                                    if (question != "before mkdir") return;
                                    fs::create_directory(sticky / "share");
                                    (void)::chown((sticky / "share").c_str(), other, other);
                                }),
              1)
        << output;
    EXPECT_EQ(asked, (std::vector<std::string>{"before mkdir", "after mkdir 1"}));
    EXPECT_EQ(output, "install.sh: " + (sticky / "share").string() +
                          " was put there by uid 65533, another user, before the installer could make it. Install "
                          "where only you can write, for example with --prefix \"$HOME/.local\"");
    EXPECT_FALSE(fs::exists(mine / "bin")) << output;
}

// A step that fails once the installer has begun to write (on a full disk, say) ends it with the
// failing command's own error; then the installer says which files are already new and that
// installing again completes it, and leaves no file it was making. A stand-in for mv early on the
// PATH fails as a full disk would at one file's rename.
TEST_F(Packages, TheRunThatStopsPartWaySaysWhatIsNewAndThatInstallingAgainCompletesIt) {
    const fs::path hooks = dir / "hooks";
    fs::create_directories(hooks);
    std::ofstream(hooks / "mv")
        << "#!/bin/sh\n"
           "case \"$4\" in */\"$KS_FAIL\") echo 'mv: No space left on device' >&2; exit 1 ;; esac\n"
           "exec /bin/mv \"$@\"\n";
    fs::permissions(hooks / "mv", fs::perms(0755));
    const std::string entry = "app.kestrune.desktop.desktop";
    const struct {
        std::string file;
        std::string says;
        std::vector<const char*> made; // below the prefix, sorted
    } rows[] = {
        {"kestrune",
         "the installation stopped at the program: nothing is new, the program, its prefix record, the icon and the "
         "menu entry are as they were",
         {}},
        {entry,
         "the installation stopped at the menu entry: the program, its prefix record and the icon are new, the menu "
         "entry is as it was",
         {"bin/.kestrune.prefix", "bin/kestrune", "share/icons/hicolor/256x256/apps/kestrune.png"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const fs::path prefix = dir / ("partly " + row.file);
        EXPECT_EQ(install(prefix, "PATH=" + quote(hooks.string()) + ":\"$PATH\" KS_FAIL=" + quote(row.file) +
                                      " && export PATH KS_FAIL && "),
                  1)
            << output;
        EXPECT_EQ(output, "mv: No space left on device\ninstall.sh: " + row.says + ". Install again to complete it");
        std::vector<std::string> files;
        for (const auto& file : fs::recursive_directory_iterator(prefix))
            if (!file.is_directory()) files.push_back(fs::relative(file.path(), prefix).string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, std::vector<std::string>(row.made.begin(), row.made.end()));

        ASSERT_EQ(install(prefix), 0) << output;
        EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "applications" / entry));
    }
}

// A home folder may hold a space, a quote, a backslash, a % or a $; the menu entry still names the
// program, and the desktop starts it from there.
TEST_F(Packages, TheRunsMenuEntryNamesTheInstalledProgramWhateverThePrefixHolds) {
    const std::string names[] = {
        "Ada's home %u $HOME", "say \"hi\" `now` back\\slash \\s $PATH", "tab\there\nnext line", "key=value 100%",
        "a\\cb \\n",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path prefix = dir / name;
        const fs::path program = prefix / "bin" / "kestrune";
        const fs::path entry = prefix / "share" / "applications" / "app.kestrune.desktop.desktop";
        ASSERT_EQ(install(prefix), 0) << output;
        // Said as it is: sh's echo would take "\c" for the end of its output.
        EXPECT_EQ(output, "Kestrune installed in " + prefix.string());
        const std::vector<std::string> values = exec_values(read_file(entry));
        ASSERT_EQ(values.size(), 1u) << read_file(entry);
        // GLib 2.74 looks for the entry's program before it turns %% back into %: a path holding
        // a % is handed to sh, which starts it as its $0.
        const std::vector<std::string> expected =
            name.find('%') == std::string::npos ? std::vector<std::string>{program.string()}
                                                : std::vector<std::string>{"sh", "-c", "exec \"$0\"", program.string()};
        EXPECT_EQ(exec_arguments(values[0]), expected) << values[0];

        int status = -1;
        const std::string validate = shell_output("desktop-file-validate " + quote(entry.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << validate;
        EXPECT_EQ(validate.find("error:"), std::string::npos) << validate;

        const fs::path launched = dir / "launched";
        fs::remove(launched);
        const fs::path stand_in = prefix / "bin" / ".stand-in";
        std::ofstream(stand_in) << "#!/bin/sh\nprintf %s \"$0\" > \"$KS_LAUNCHED\"\n";
        fs::permissions(stand_in, fs::perms::owner_all);
        fs::rename(stand_in, program);
        const std::string gio = shell_output(
            "KS_LAUNCHED=" + quote(launched.string()) + " gio launch " + quote(entry.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << gio;
        EXPECT_TRUE(eventually([&] { return read_file(launched) == program.string(); })) << gio;
    }

    // No escape can write any other control character in an entry: such a prefix is refused
    // before anything is installed.
    const fs::path bell = dir / "bell\a";
    EXPECT_NE(install(bell), 0);
    EXPECT_NE(output.find("control character"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(bell)) << output;
}

// A program moved out of its installation gets no updates, and the reason ends with the command
// that mends it. Pasted into a shell in the folder of the .run, it installs where the program now
// is, also when that folder's name holds a space, quotes and a $, and then updates install there.
TEST_F(Packages, TheAdviceToAProgramThatLeftItsInstallationIsACommandThatInstallsItWhereItIs) {
    using namespace ks::desktop::update;
    ASSERT_EQ(install(dir / "first"), 0) << output;
    const fs::path moved = dir / "Ada's \"new\" home $HOME";
    const fs::path program = moved / "bin" / "kestrune";
    fs::create_directories(program.parent_path());
    fs::rename(dir / "first" / "bin" / "kestrune", program);
    const auto running = [&] {
        struct stat info {};
        EXPECT_EQ(::stat(program.c_str(), &info), 0);
        return RunningProgram{"run", program, FileId{info.st_dev, info.st_ino}};
    };
    const auto refused = updates_can_install(running());
    ASSERT_FALSE(refused);
    const std::string reason = refused.error().message();
    constexpr std::string_view advice = "; to get updates again, run the .run package again: ";
    const auto at = reason.find(advice);
    ASSERT_NE(at, std::string::npos) << reason;
    const std::string command = reason.substr(at + advice.size());

    int status = -1;
    output = shell_output("cd " + quote(run.parent_path().string()) + " && TMPDIR=" + quote(temp().string()) +
                              " sh -c " + quote(command) + " 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << command << "\n" << output;
    EXPECT_TRUE(output.ends_with("Kestrune installed in " + moved.string())) << output;
    EXPECT_EQ(read_file(moved / "bin" / ".kestrune.prefix"), moved.string() + "\n");
    const auto installed = updates_can_install(running());
    EXPECT_TRUE(installed) << installed.error().message();
}

} // namespace
